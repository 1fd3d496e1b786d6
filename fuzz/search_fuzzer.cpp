// Fuzzes how search text is cut into terms and checked: any text, as UTF-8
// and as Shift-JIS, must give terms Xapian can hold, and a text must always
// be found by itself as a query (every term a query asks for is among the
// terms the same text is indexed under, and its text check passes). And
// the index's own record of each mail read back from any bytes: taken only
// whole, and what is taken is written back the same; any bytes as a mail
// are found by the words of their own text copy, and a word the index
// decides alone (one term) is held by a text copy exactly when the copy is
// indexed under its term.

#include "FuzzCheck.h"

#include "mailstore/MailSearch.h"
#include "mailstore/ShiftJis.h"

#include <algorithm>
#include <set>

using namespace quill;
using quill::fuzz::Check;
using quill::fuzz::ShownText;

namespace {

void CheckText(const QString &text)
{
    const std::vector<std::string> indexed = SearchTerms(text);
    const std::vector<std::string> asked = QueryTerms(text);
    const auto detail = [&]() -> QByteArray { return "text " + ShownText(text); };
    for (const std::vector<std::string> *terms : {&indexed, &asked}) {
        for (const std::string &term : *terms) {
            Check(!term.empty() && term.size() <= 245, "terms are of a length Xapian holds", detail);
            Check(QString::fromUtf8(term.data(), qsizetype(term.size())).toUtf8()
                      == QByteArray::fromStdString(term),
                  "terms are valid UTF-8", detail);
            Check(std::none_of(term.begin(), term.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "no term looks like one of the index's own", detail);
        }
    }
    const std::set<std::string> all(indexed.begin(), indexed.end());
    for (const std::string &term : asked)
        Check(all.count(term) == 1, "a text is proposed for itself", detail);
    const SearchQuery query(text);
    Check(query.empty() || query.matches(FoldForSearch(text)), "a text is found by itself", detail);
    Check(QueryTerms(FoldForSearch(text)) == asked, "folding twice changes nothing", detail);
}

void CheckStored(QByteArrayView bytes)
{
    detail::Stored stored;
    if (!detail::DecodeStored(std::string_view(bytes.data(), size_t(bytes.size())), stored))
        return;
    const std::string again = detail::EncodeStored(stored.folder, stored.file, stored.row);
    detail::Stored back;
    Check(detail::DecodeStored(again, back), "a record read back is written readable",
          [&]() -> QByteArray { return "bytes " + quill::fuzz::Shown(bytes); });
    Check(back.folder == stored.folder && back.file == stored.file && back.row == stored.row,
          "a record read back is written the same", [&]() -> QByteArray { return "bytes " + quill::fuzz::Shown(bytes); });
    Check(stored.row.fileName() == QByteArrayView(stored.file.name.data(), qsizetype(stored.file.name.size())),
          "the row names the file of the record", [&]() -> QByteArray { return "bytes " + quill::fuzz::Shown(bytes); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = quill::fuzz::Bytes(data, size);
    CheckStored(bytes);
    CheckText(QString::fromUtf8(bytes));
    CheckText(DecodeSjis(bytes));
    // A mail is found by the words of its own text.
    const QString copy = MailSearchText(bytes);
    const SearchQuery own(copy);
    Check(own.empty() || own.matches(copy), "a mail is found by its own text",
          [&]() -> QByteArray { return "bytes " + quill::fuzz::Shown(bytes); });
    // Pieces of two and three characters of the bytes read either way,
    // looked for in the copy: where the terms decide, they decide right.
    const std::vector<std::string> copyTerms = SearchTerms(copy);
    const std::set<std::string> held(copyTerms.begin(), copyTerms.end());
    for (const QString &text : {FoldForSearch(QString::fromUtf8(bytes)), FoldForSearch(DecodeSjis(bytes))}) {
        const QList<uint> ucs = text.toUcs4();
        for (qsizetype i = 0; i < std::min<qsizetype>(ucs.size(), 48); ++i) {
            for (const qsizetype length : {2, 3}) {
                if (i + length > ucs.size())
                    continue;
                const QString piece = QString::fromUcs4(reinterpret_cast<const char32_t *>(ucs.constData() + i), length);
                const SearchQuery query(piece);
                if (query.empty() || !query.decidedByTerms())
                    continue;
                const bool indexed = std::all_of(query.terms().begin(), query.terms().end(),
                                                 [&](const std::string &term) { return held.count(term) == 1; });
                Check(indexed == query.matches(copy), "a word of one term is held exactly when its term is",
                      [&]() -> QByteArray { return "bytes " + quill::fuzz::Shown(bytes) + " word " + ShownText(piece); });
            }
        }
    }
    return 0;
}

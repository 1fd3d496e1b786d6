// Fuzzes the composer's command-line splitting against a reference written
// here from the splitting steps, and checks that arguments written in
// double quotes come back whole.

#include "FuzzCheck.h"

#include "mailstore/CommandLine.h"

#include <string>
#include <string_view>

using namespace quill;
using quill::fuzz::Check;
using quill::fuzz::Shown;
using quill::fuzz::ShownList;

namespace {

bool IsSeparator(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x01 && u <= 0x20;
}

// The splitting steps on a standard string. The command line is a C string,
// so it ends at a NUL.
QList<QByteArray> ReferenceSplit(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    QList<QByteArray> tokens;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && IsSeparator(text[i]))
            ++i;
        if (text.substr(i, 2) == "\"\"") {
            i += 2;
            continue;
        }
        if (i >= text.size())
            return tokens;
        std::string token;
        while (i < text.size() && !IsSeparator(text[i])) {
            if (text[i] != '"') {
                token += text[i++];
                continue;
            }
            const size_t close = text.find('"', i + 1);
            const size_t end = close == std::string_view::npos ? text.size() : close;
            token += text.substr(i + 1, end - i - 1);
            i = close == std::string_view::npos ? text.size() : close + 1;
        }
        tokens.append(QByteArray(token.data(), static_cast<qsizetype>(token.size())));
    }
}

// Writes each non-empty piece of the input (cut at LF) as one argument:
// quoted whole, or with its first byte bare and the rest quoted, as a
// caller may quote only where a blank is.
void CheckQuotedArgumentsComeBack(QByteArrayView input)
{
    QByteArray clean = input.toByteArray();
    clean.replace('\0', QByteArray()).replace('"', QByteArray());
    QList<QByteArray> want{"QUB_S"};
    QByteArray line = "QUB_S";
    for (const QByteArray &piece : clean.split('\n')) {
        if (piece.isEmpty())
            continue;
        want.append(piece);
        const bool splitQuote = want.size() % 2 == 0 && piece.size() > 1 && !IsSeparator(piece.at(0));
        if (splitQuote)
            line += ' ' + piece.left(1) + '"' + piece.mid(1) + '"';
        else
            line += " \"" + piece + '"';
    }
    const QList<QByteArray> got = SplitCommandLine(line);
    Check(got == want, "quoted arguments come back whole", [&]() -> QByteArray {
        return "line " + Shown(line) + "\ngot " + ShownList(got) + "\nwant " + ShownList(want);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input = quill::fuzz::Bytes(data, size);
    const QList<QByteArray> got = SplitCommandLine(input);
    const QList<QByteArray> want = ReferenceSplit(std::string_view(input.data(), size));
    Check(got == want, "SplitCommandLine follows the splitting steps",
          [&]() -> QByteArray { return "got " + ShownList(got) + "\nwant " + ShownList(want); });
    CheckQuotedArgumentsComeBack(input);
    return 0;
}

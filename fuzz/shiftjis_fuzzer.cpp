// Fuzzes the Shift-JIS helpers: decoding arbitrary bytes, and encoding
// arbitrary text (lone surrogates included), checked by round trips and by
// what UnencodableCharacters promises.

#include "FuzzCheck.h"

#include "mailstore/ShiftJis.h"

#include <algorithm>
#include <cstring>

using namespace quill;
using quill::fuzz::Check;
using quill::fuzz::Shown;
using quill::fuzz::ShownText;

namespace {

// The characters input methods give as JIS code points and the code page
// 932 bytes the encoder writes for them.
struct Substitution
{
    char16_t from;
    const char *bytes;
};
constexpr Substitution Substitutions[] = {
    {0x301C, "\x81\x60"}, {0x2212, "\x81\x7C"}, {0x2016, "\x81\x61"}, {0x2014, "\x81\x5C"},
    {0x00A2, "\x81\x91"}, {0x00A3, "\x81\x92"}, {0x00AC, "\x81\xCA"},
};

// A text cut into characters: a surrogate pair is one, any other code unit
// (a lone surrogate too) is one.
QList<QString> Characters(const QString &text)
{
    QList<QString> out;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype len =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
        out.append(text.mid(i, len));
        i += len;
    }
    return out;
}

bool IsLoneSurrogate(const QString &character)
{
    return character.size() == 1 && character.at(0).isSurrogate();
}

// What decoding the encoded text must give: the text with the substituted
// characters read back as their code page 932 forms.
QString AfterSubstitution(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        QString replacement(c);
        for (const Substitution &s : Substitutions)
            if (c.unicode() == s.from)
                replacement = DecodeSjis(QByteArrayView(s.bytes, 2));
        out += replacement;
    }
    return out;
}

void CheckEncoding(const QString &text)
{
    const QByteArray encoded = EncodeSjis(text);
    const QString unencodable = UnencodableCharacters(text);
    const QList<QString> characters = Characters(text);
    const QList<QString> bad = Characters(unencodable);
    const auto detail = [&]() -> QByteArray {
        return "text " + ShownText(text) + "\nunencodable " + ShownText(unencodable);
    };
    // A lone surrogate is named as U+FFFD.
    const QString replacement(QChar::ReplacementCharacter);
    const auto nameOf = [&](const QString &c) { return IsLoneSurrogate(c) ? replacement : c; };
    const bool loneSurrogate = std::any_of(characters.begin(), characters.end(), IsLoneSurrogate);
    for (qsizetype i = 0; i < bad.size(); ++i) {
        const bool named = characters.contains(bad.at(i)) || (loneSurrogate && bad.at(i) == replacement);
        Check(named, "UnencodableCharacters names only characters of the text", detail);
        Check(!bad.mid(i + 1).contains(bad.at(i)), "UnencodableCharacters names each character once", detail);
    }
    QString rest;
    for (const QString &c : characters)
        if (!bad.contains(nameOf(c)))
            rest += c;
    Check(UnencodableCharacters(rest).isEmpty(), "UnencodableCharacters names every character that fails",
          detail);

    if (unencodable.isEmpty()) {
        const QString back = DecodeSjis(encoded);
        const QString want = AfterSubstitution(text);
        Check(back == want, "encodable text survives encoding and decoding", [&]() -> QByteArray {
            return "text " + ShownText(text) + "\nback " + ShownText(back) + "\nwant " + ShownText(want);
        });
    }
}

void CheckDecoding(QByteArrayView bytes)
{
    const QString text = DecodeSjis(bytes);
    if (UnencodableCharacters(text).isEmpty()) {
        const QString again = DecodeSjis(EncodeSjis(text));
        Check(again == text, "decoded text encodes to bytes that decode alike", [&]() -> QByteArray {
            return "bytes " + Shown(bytes) + "\ntext " + ShownText(text) + "\nagain " + ShownText(again);
        });
    }
    // Where the bytes end between characters (an ASCII byte after them
    // decodes alone), a lead byte added at the end is dropped.
    const QByteArray withAscii = bytes.toByteArray() + 'A';
    if (DecodeSjis(withAscii) == text + QLatin1Char('A')) {
        const QByteArray withLead = bytes.toByteArray() + '\x88';
        Check(DecodeSjis(withLead) == text, "a lone lead byte at the end is dropped",
              [&]() -> QByteArray {
                  return "bytes " + Shown(withLead) + "\ngot " + ShownText(DecodeSjis(withLead));
              });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = quill::fuzz::Bytes(data, size);
    CheckDecoding(bytes);

    // The same bytes as UTF-16 code units: any text at all.
    QString units(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    std::memcpy(units.data(), data, (size / 2) * 2);
    CheckEncoding(units);

    // The decoded text with the control bytes 0x01 to 0x07 standing for the
    // substituted characters: text as a Japanese writer types it.
    QString typed = DecodeSjis(bytes);
    for (QChar &c : typed)
        if (c.unicode() >= 1 && c.unicode() <= 7)
            c = QChar(Substitutions[c.unicode() - 1].from);
    CheckEncoding(typed);
    return 0;
}

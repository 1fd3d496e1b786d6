#include "mailstore/ShiftJis.h"

#include <QList>
#include <QStringDecoder>
#include <QStringEncoder>

namespace quill {

namespace {

// ICU's "Shift_JIS" is code page 932 for decoding (0x8160 gives U+FF5E),
// but it has no mapping for the JIS code points that input methods produce
// for these marks; a Japanese writer means the code page 932 forms.
char16_t Cp932Substitute(char16_t c)
{
    switch (c) {
    case 0x301C: return 0xFF5E; // WAVE DASH -> FULLWIDTH TILDE (0x8160)
    case 0x2212: return 0xFF0D; // MINUS SIGN -> FULLWIDTH HYPHEN-MINUS (0x817C)
    case 0x2016: return 0x2225; // DOUBLE VERTICAL LINE -> PARALLEL TO (0x8161)
    case 0x2014: return 0x2015; // EM DASH -> HORIZONTAL BAR (0x815C)
    case 0x00A2: return 0xFFE0; // CENT SIGN -> FULLWIDTH CENT (0x8191)
    case 0x00A3: return 0xFFE1; // POUND SIGN -> FULLWIDTH POUND (0x8192)
    case 0x00AC: return 0xFFE2; // NOT SIGN -> FULLWIDTH NOT (0x81CA)
    default: return c;
    }
}

QString Substituted(const QString &text)
{
    QString out = text;
    for (QChar &c : out)
        c = QChar(Cp932Substitute(c.unicode()));
    return out;
}

} // namespace

QString DecodeSjis(QByteArrayView bytes)
{
    // One decoder per thread: making one takes ICU's process-wide lock,
    // which a thread that reads many mails would otherwise hold over and
    // over against the window's. A trailing lone lead byte (half a
    // character) is dropped here, so that nothing is left pending in the
    // decoder for the next call.
    thread_local QStringDecoder decoder("Shift_JIS");
    qsizetype whole = 0;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto b = uchar(bytes[i]);
        const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        // A lead byte with no valid second byte stands alone; the byte after
        // it is no lead byte, so counting both keeps the pairs in step.
        i += lead ? 2 : 1;
        if (i <= bytes.size())
            whole = i;
    }
    return decoder.decode(bytes.first(whole));
}

QByteArray EncodeSjis(const QString &text)
{
    QStringEncoder encoder("Shift_JIS");
    return encoder.encode(Substituted(text));
}

QString UnencodableCharacters(const QString &text)
{
    const QString subst = Substituted(text);
    {
        QStringEncoder encoder("Shift_JIS");
        QByteArray all = encoder.encode(subst);
        // The encoder holds back a high surrogate at the very end, waiting
        // for its other half, and reports no error for it.
        if (!encoder.hasError() && (subst.isEmpty() || !subst.back().isHighSurrogate()))
            return {};
    }
    QString bad;
    QList<QString> named;
    for (qsizetype i = 0; i < subst.size();) {
        qsizetype len = 1;
        if (subst.at(i).isHighSurrogate() && i + 1 < subst.size() && subst.at(i + 1).isLowSurrogate())
            len = 2;
        const QStringView one = QStringView(subst).mid(i, len);
        // A lone surrogate is no character Shift-JIS can hold; alone, a high
        // one would be held back by the encoder as above.
        const bool lone = len == 1 && one.at(0).isSurrogate();
        QStringEncoder encoder("Shift_JIS");
        QByteArray b = encoder.encode(one);
        if (lone || encoder.hasError()) {
            // Characters are compared whole, so that a lone surrogate is not
            // taken for half of a pair already named. A lone surrogate is
            // named as U+FFFD: set beside another one it would forge a pair.
            const QString original = lone ? QString(QChar::ReplacementCharacter) : text.mid(i, len);
            if (!named.contains(original)) {
                named.append(original);
                bad += original;
            }
        }
        i += len;
    }
    return bad;
}

} // namespace quill

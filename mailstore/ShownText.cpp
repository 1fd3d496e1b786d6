#include "mailstore/ShownText.h"

#include <algorithm>

namespace quill {

namespace {

bool BreaksTheLine(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString OneLine(QString text)
{
    // Most text needs nothing: it is given back as it came, not copied.
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) {
        return c.isSurrogate() || BreaksTheLine(c.unicode());
    });
    if (first == text.cend())
        return text;
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A pair of surrogates is one character (format characters lie
        // beyond the first plane too, the tag characters among them).
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t ucs4 = QChar::surrogateToUcs4(c, text[i + 1]);
            if (BreaksTheLine(ucs4)) {
                shown += QChar(QChar::ReplacementCharacter);
            } else {
                shown += c;
                shown += text[i + 1];
            }
            ++i;
            continue;
        }
        shown += BreaksTheLine(c.unicode()) ? QChar(QChar::ReplacementCharacter) : c;
    }
    return shown;
}

QString ListedMailsText(const QString &head, const QStringList &lines)
{
    constexpr qsizetype Listed = 20;
    QString text = head;
    for (qsizetype i = 0; i < std::min(Listed, lines.size()); ++i)
        text += QLatin1Char('\n') + lines[i];
    if (lines.size() > Listed)
        text += QStringLiteral("\nほか %1 通").arg(lines.size() - Listed);
    return text;
}

} // namespace quill

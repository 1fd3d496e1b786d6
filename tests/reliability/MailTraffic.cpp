/*
 * Builds and checks the mails that the stress and crash tests send. TrafficBody derives a body
 * from nothing but a tag and a number. ReadTraffic takes the tag and number from a file's first
 * body line, rebuilds that body and compares it byte for byte with what follows the header.
 * IsMailFormatName checks a file name against a pattern.
 */
#include "MailTraffic.h"

#include "mailstore/MailFile.h"

#include <QRegularExpression>

namespace reliability {

QByteArray TrafficBody(const QByteArray &tag, int number)
{
    const QByteArray id = tag + ' ' + QByteArray::number(number);
    QByteArray body = "mail " + id + "\r\n";
    // 0 to 12 filler lines: copies of different lengths cross block edges.
    for (int line = 0; line < (number * 7 + tag.size()) % 13; ++line)
        body += QByteArray(60, char('a' + (number + line) % 26)) + "\r\n";
    body += "end " + id;
    return body;
}

bool ReadTraffic(const QByteArray &bytes, TrafficId &id)
{
    const QList<QByteArray> lines = quill::MailLines(bytes);
    // Needs the six header lines plus the first body line; the first line must start with "From :
    // " and the sixth must be 46 dashes.
    if (lines.size() < 7 || !lines[0].startsWith("From : ") || lines[5] != QByteArray(46, '-'))
        return false;
    const QList<QByteArray> words = lines[6].split(' ');
    if (words.size() != 3 || words[0] != "mail")
        return false;
    bool ok = false;
    id.tag = words[1];
    id.number = words[2].toInt(&ok);
    if (!ok)
        return false;
    // The header is six lines with CR LF; the body follows it unchanged.
    qsizetype at = 0;
    // Skips exactly six CR LF pairs, so a header cut short, or one with bare LF line ends, fails
    // here.
    for (int line = 0; line < 6; ++line) {
        at = bytes.indexOf("\r\n", at);
        if (at < 0)
            return false;
        at += 2;
    }
    return bytes.mid(at) == TrafficBody(id.tag, id.number);
}

bool IsMailFormatName(const QString &name)
{
    // Between 6 and 8 digits, a dash, 4 to 9 digits in brackets, then a sender with no slash and
    // ".TXT".
    static const QRegularExpression pattern(QStringLiteral("^\\[\\d{6,8}-\\d{4,9}\\][^/]+\\.TXT$"));
    return pattern.match(name).hasMatch();
}

} // namespace reliability

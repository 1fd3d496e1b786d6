#include "mailstore/MailFile.h"

#include "mailstore/MailError.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/MailHead.h"

#include <algorithm>
#include <cstring>

namespace quill {

namespace {

const char Separator[] = "----------------------------------------------"; // 46 hyphens

// Texts of exactly 7 bytes get one blank in front so that the usual date and
// time texts line up 8 bytes wide after their labels.
QByteArray PadSeven(QByteArray text)
{
    if (text.size() == 7)
        text.prepend(' ');
    return text;
}

QByteArray Cut(QByteArrayView line, qsizetype from, qsizetype to)
{
    if (from >= line.size())
        return {};
    return line.sliced(from, std::min(to, line.size()) - from).toByteArray();
}

} // namespace

QByteArray DateText(const QDate &date, const DateTimeFormats &formats)
{
    return PadSeven(EncodeSjis(date.toString(formats.shortDate)));
}

QByteArray TimeText(const QTime &time, const DateTimeFormats &formats)
{
    int hour = time.hour();
    if (formats.twelveHour) {
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    const QString hourText = formats.hourLeadingZero
        ? QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0'))
        : QString::number(hour);
    QString text = hourText + formats.timeSeparator
        + QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) + formats.timeSeparator
        + QStringLiteral("%1").arg(time.second(), 2, 10, QLatin1Char('0'));
    if (formats.twelveHour) {
        const QString &designator = time.hour() < 12 ? formats.amDesignator : formats.pmDesignator;
        // An empty designator adds no stray blank either.
        if (!designator.isEmpty())
            text = formats.designatorFirst ? designator + QLatin1Char(' ') + text
                                           : text + QLatin1Char(' ') + designator;
    }
    return PadSeven(EncodeSjis(text));
}

QString MailStamp(const QDateTime &moment)
{
    const QDate d = moment.date();
    const QTime t = moment.time();
    return QString::number(d.year()) + QString::number(d.month()) + QString::number(d.day())
        + QLatin1Char('-') + QString::number(t.hour()) + QString::number(t.minute())
        + QString::number(t.second()) + QString::number(t.msec());
}

QString MailFileName(const QDateTime &moment, const QString &sender)
{
    return QLatin1Char('[') + MailStamp(moment) + QLatin1Char(']') + sender
        + QLatin1String(".TXT");
}

ComposedMail ComposeMailFile(const QString &sender, const QByteArray &recipients,
                             const QByteArray &subject, const QByteArray &body,
                             const Clock &clock, const DateTimeFormats &formats)
{
    const QDateTime headerMoment = clock();
    ComposedMail mail;
    mail.headerLines = {
        "From : " + EncodeSjis(sender),
        "To : " + recipients,
        "Date : " + DateText(headerMoment.date(), formats),
        "Time : " + TimeText(headerMoment.time(), formats),
        "Subject : " + subject,
        QByteArray(Separator),
    };
    // The stamp comes from a reading of its own, so it may be a little
    // later than the header's date and time.
    mail.fileName = MailFileName(clock(), sender);
    for (const QByteArray &line : std::as_const(mail.headerLines))
        mail.bytes += line + "\r\n";
    mail.bytes += body;
    return mail;
}

QList<QByteArray> MailLines(QByteArrayView text)
{
    const qsizetype nul = text.indexOf('\0');
    if (nul >= 0)
        text = text.first(nul);
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.sliced(start, i - start).toByteArray());
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.sliced(start).toByteArray());
    return lines;
}

QByteArray FromField(QByteArrayView line0)
{
    // Bytes [7, 25) of the line with 22 blanks appended.
    const qsizetype width = std::min<qsizetype>(18, line0.size() + 15);
    QByteArray field(width, ' ');
    if (line0.size() > 7)
        std::memcpy(field.data(), line0.data() + 7, size_t(std::min<qsizetype>(line0.size(), 25) - 7));
    return field;
}

QByteArray SubjectField(QByteArrayView line4)
{
    return line4.size() > 10 ? line4.sliced(10).toByteArray() : QByteArray();
}

MailSummary ReadMailSummary(QByteArrayView bytes)
{
    // Only lines 0 to 4 are looked at: a summary is cut for every row of a
    // listing, and the rest of the text does not matter.
    const HeaderLines lines = MailHeaderLines(bytes);
    MailSummary summary;
    summary.date = Cut(lines.line[2], 7, 15);
    summary.time = Cut(lines.line[3], 7, 15);
    summary.from = FromField(lines.line[0]);
    summary.subject = SubjectField(lines.line[4]);
    return summary;
}

MailBody ReadMailBody(QByteArrayView bytes)
{
    QList<QByteArray> lines = MailLines(bytes);
    if (lines.size() < 5)
        throw MailError::indexOutOfRange(4);
    MailBody body;
    body.subject = SubjectField(lines.at(4));
    // Lines 0 to 5 are removed one after another: with only five lines the
    // sixth removal finds line 0 gone.
    if (lines.size() == 5)
        throw MailError::indexOutOfRange(0);
    body.lines = lines.mid(6);
    return body;
}

QByteArray NormalizeLineBreaks(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 16);
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < n && bytes[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace quill

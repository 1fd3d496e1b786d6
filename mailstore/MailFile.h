#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace quill {

// The regional date and time formats that the mail header uses. The
// defaults are the ones used where the system gives no regional settings.
struct DateTimeFormats
{
    QString shortDate = QStringLiteral("M/d/yy"); // QDate::toString pattern
    bool twelveHour = false;
    bool hourLeadingZero = false;
    QString timeSeparator = QStringLiteral(":");
    QString amDesignator = QStringLiteral("am");
    QString pmDesignator = QStringLiteral("pm");
    bool designatorFirst = false; // designator before the time, else after

    friend bool operator==(const DateTimeFormats &, const DateTimeFormats &) = default;
};

// Header date and time texts as Shift-JIS bytes, with one blank put in
// front of a text of exactly 7 bytes.
QByteArray DateText(const QDate &date, const DateTimeFormats &formats);
QByteArray TimeText(const QTime &time, const DateTimeFormats &formats);

// Year, month, day, "-", hour, minute, second, millisecond, no leading zeros.
QString MailStamp(const QDateTime &moment);
// "[" + stamp + "]" + sender + ".TXT"
QString MailFileName(const QDateTime &moment, const QString &sender);

using Clock = std::function<QDateTime()>;

struct ComposedMail
{
    QString fileName;
    QByteArray bytes;
    QList<QByteArray> headerLines; // the six header lines, without line ends
};

// Builds a mail: the header texts from one reading of the clock, the stamp
// from a second one. recipients, subject and body are Shift-JIS bytes; the
// body is taken unchanged (its line breaks are already CR LF).
ComposedMail ComposeMailFile(const QString &sender, const QByteArray &recipients,
                             const QByteArray &subject, const QByteArray &body,
                             const Clock &clock, const DateTimeFormats &formats);

// The line rule shared by every reader: the text ends at its first NUL; a
// line ends at CR LF, a lone CR or a lone LF; a break at the very end of the
// text starts no further line.
QList<QByteArray> MailLines(QByteArrayView text);

struct MailSummary
{
    QByteArray date;    // line 2, bytes [7, 15)
    QByteArray time;    // line 3, bytes [7, 15)
    QByteArray from;    // line 0 + 22 blanks, bytes [7, 25)
    QByteArray subject; // line 4, bytes [10, end)

    friend bool operator==(const MailSummary &, const MailSummary &) = default;
};

// Never fails: missing lines read as empty.
MailSummary ReadMailSummary(QByteArrayView bytes);

// The From cut of one line 0: the 18 bytes after "From : ", blank-filled.
QByteArray FromField(QByteArrayView line0);
// The Subject cut of one line 4.
QByteArray SubjectField(QByteArrayView line4);

struct MailBody
{
    QByteArray subject;
    QList<QByteArray> lines; // the lines after the six header lines
};

// Throws MailError::indexOutOfRange(4) for fewer than five lines and (0)
// for exactly five.
MailBody ReadMailBody(QByteArrayView bytes);

// Every line break (CR LF, lone CR, lone LF) written as CR LF; every other
// byte kept, including NUL and what follows it. Used when archiving.
QByteArray NormalizeLineBreaks(QByteArrayView bytes);

} // namespace quill

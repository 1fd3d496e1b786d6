#include "mailstore/MailName.h"

#include <QRegularExpression>

#include <algorithm>

namespace quill {

namespace {

// A component of the stamp: digits without a leading zero (0 itself is "0").
std::optional<int> Component(QStringView digits)
{
    if (digits.isEmpty() || (digits.size() > 1 && digits.front() == QLatin1Char('0')))
        return std::nullopt;
    return digits.toInt();
}

std::optional<QDate> ReadStampDate(QStringView digits)
{
    if (digits.size() < 6 || digits.size() > 8 || digits.front() == QLatin1Char('0'))
        return std::nullopt;
    const int year = digits.first(4).toInt();
    const QStringView rest = digits.sliced(4);
    for (qsizetype monthLen = 1; monthLen <= 2 && monthLen < rest.size(); ++monthLen) {
        const auto month = Component(rest.first(monthLen));
        const auto day = Component(rest.sliced(monthLen));
        if (month && day && rest.size() - monthLen <= 2 && QDate::isValid(year, *month, *day))
            return QDate(year, *month, *day);
    }
    return std::nullopt;
}

std::optional<QTime> ReadStampTime(QStringView digits)
{
    for (qsizetype h = 1; h <= 2; ++h)
        for (qsizetype m = 1; m <= 2; ++m)
            for (qsizetype s = 1; s <= 2; ++s) {
                const qsizetype msLen = digits.size() - h - m - s;
                if (msLen < 1 || msLen > 3)
                    continue;
                const auto hour = Component(digits.first(h));
                const auto minute = Component(digits.sliced(h, m));
                const auto second = Component(digits.sliced(h + m, s));
                const auto msec = Component(digits.sliced(h + m + s));
                if (hour && minute && second && msec && QTime::isValid(*hour, *minute, *second, *msec))
                    return QTime(*hour, *minute, *second, *msec);
            }
    return std::nullopt;
}

QString NameWithCounter(const QString &fileName)
{
    // Not a mail name: "notes.txt" -> "notes(2).txt" -> "notes(3).txt".
    static const QRegularExpression pattern(QStringLiteral("^(.*?)(?:\\((\\d{1,9})\\))?(\\.[^.]*)?$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = pattern.match(fileName);
    const int counter = m.captured(2).isEmpty() ? 2 : m.captured(2).toInt() + 1;
    return m.captured(1) + QLatin1Char('(') + QString::number(counter) + QLatin1Char(')')
        + m.captured(3);
}

} // namespace

bool IsPlainName(QByteArrayView fileName)
{
    return !fileName.isEmpty() && fileName != "." && fileName != ".." && !fileName.contains('/')
        && !fileName.contains('\0');
}

// NextMailName on a name's bytes, whatever their encoding: every byte it
// looks at (digits, brackets, parentheses, the dot) is ASCII, which the
// one-byte view keeps, and every other byte comes back unchanged.
QByteArray NextMailNameBytes(const QByteArray &fileName)
{
    return NextMailName(QString::fromLatin1(fileName)).toLatin1();
}

// A name that fits where the folder's volume allows fewer bytes than the
// name holds: its beginning and its extension, with room left for the
// counter a collision adds. Cut before a UTF-8 continuation byte, so that
// a name in that encoding keeps whole characters.
QByteArray FittedName(const QByteArray &fileName, long nameMax)
{
    constexpr qsizetype CounterRoom = 12;
    const qsizetype dot = fileName.lastIndexOf('.');
    const QByteArray extension = dot > 0 && fileName.size() - dot <= 8 ? fileName.mid(dot) : QByteArray();
    qsizetype keep = std::max<qsizetype>(1, qsizetype(nameMax) - CounterRoom - extension.size());
    keep = std::min(keep, fileName.size() - extension.size() - 1);
    while (keep > 1 && (static_cast<unsigned char>(fileName[keep]) & 0xC0) == 0x80)
        --keep;
    return fileName.left(std::max<qsizetype>(keep, 1)) + extension;
}

std::optional<QDateTime> MailNameMoment(const QString &fileName, QString *sender)
{
    static const QRegularExpression pattern(QStringLiteral("^\\[(\\d+)-(\\d+)\\](.*)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = pattern.match(fileName);
    if (!m.hasMatch())
        return std::nullopt;
    const auto date = ReadStampDate(m.capturedView(1));
    const auto time = ReadStampTime(m.capturedView(2));
    if (!date || !time)
        return std::nullopt;
    if (sender) {
        QString rest = m.captured(3);
        if (rest.endsWith(QLatin1String(".TXT"), Qt::CaseInsensitive))
            rest.chop(4);
        *sender = rest;
    }
    // UTC: a clock that simply counts on, with no daylight-saving gap.
    return QDateTime(*date, *time, Qt::UTC);
}

QString NextMailName(const QString &fileName)
{
    if (const auto moment = MailNameMoment(fileName, nullptr)) {
        const QDateTime next = moment->addMSecs(1);
        const QString stamp = QString::number(next.date().year())
            + QString::number(next.date().month()) + QString::number(next.date().day())
            + QLatin1Char('-') + QString::number(next.time().hour())
            + QString::number(next.time().minute()) + QString::number(next.time().second())
            + QString::number(next.time().msec());
        return QLatin1Char('[') + stamp + fileName.mid(fileName.indexOf(QLatin1Char(']')));
    }
    return NameWithCounter(fileName);
}

} // namespace quill

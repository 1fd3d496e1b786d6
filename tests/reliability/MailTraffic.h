#pragma once
// The mails that the stress and crash helpers send and that the tests check:
// each body names its sender tag and number and can be rebuilt from them,
// so that a copy can be proved complete and byte-exact.

#include <QByteArray>
#include <QList>
#include <QString>

namespace reliability {

// "mail <tag> <n>" on the first line, filler that varies in length, and
// "end <tag> <n>" on the last line, lines joined by CR LF.
QByteArray TrafficBody(const QByteArray &tag, int number);

struct TrafficId
{
    QByteArray tag;
    int number = -1;
};

// The identity a mail's bytes claim (from the first body line), and
// whether the bytes after the six header lines are exactly its body and the
// header lines are whole. A partial or foreign file is not complete.
bool ReadTraffic(const QByteArray &bytes, TrafficId &id);

// Whether a name has the mail format "[<digits>-<digits>]<sender>.TXT".
bool IsMailFormatName(const QString &name);

} // namespace reliability

#pragma once

// The rules of mail file names: the stamp of "[stamp]sender.TXT"
// names, the name that follows one that is taken, and the checks and
// shortening a name goes through before it is written.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace quill {

// The name that follows fileName when it is taken: for a name of the mail
// format the stamp one millisecond later (carried into the second and
// beyond as a clock would), the rest kept. Any other name gets a counter in
// parentheses before its extension: "notes.txt", "notes(2).txt", ...
QString NextMailName(const QString &fileName);

// The moment of a name of the mail format "[stamp]sender.TXT" (as a UTC
// clock reading, the stamp's fields unchanged) and, when asked, its sender;
// nothing for any other name.
std::optional<QDateTime> MailNameMoment(const QString &fileName, QString *sender);

// A single name a folder can hold: not empty, ".", "..", nor with '/' or NUL.
// The one such check of the store, the programs and root's setup.
bool IsPlainName(QByteArrayView fileName);

// NextMailName on a name's bytes, whatever their encoding.
QByteArray NextMailNameBytes(const QByteArray &fileName);

// The name cut to fit a volume that takes at most nameMax bytes in a name.
QByteArray FittedName(const QByteArray &fileName, long nameMax);

} // namespace quill

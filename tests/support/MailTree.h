#pragma once

#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace quill::test {

// Helpers for tests that plant files in a mail tree and read errors back.

// "<programDir>/UserMail/<user>/<folder>", as the programs form it.
inline QString UserFolderPath(const QString &programDir, const QString &user, MailFolder folder)
{
    return programDir + QStringLiteral("/UserMail/") + user + QLatin1Char('/')
        + MailFolderName(folder);
}

// Writes bytes as the file `name` of folderPath, making the folders on the
// way. Gives the file's path, or an empty text when it could not be written.
inline QString PutFile(const QString &folderPath, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(folderPath);
    const QString path = folderPath + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// Sets the umask for its lifetime, then restores the one before.
struct UmaskGuard
{
    mode_t old;
    explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old); }
};

// The message of the MailError that f raises, or "<no error>".
template<typename F>
QString ErrorOf(F &&f)
{
    try {
        f();
    } catch (const MailError &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace quill::test

#include "mailstore/MailStore.h"

#include "mailstore/MailError.h"
#include "mailstore/SummaryCache.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// Folder modes, set explicitly after creation so that the umask does not
// decide who can deliver mail. Other accounts' composers create the shared
// levels and deliver into Received, so:
// - UserMail is shared by everyone: 01777, sticky so that no account can
//   remove or rename another account's folder.
// - A user's own folder and own Received: 01733. Others may enter and create
//   (deliver) but not list; sticky, so a sender cannot delete what others
//   delivered. The owner has full access.
// - Own Saved and Sended: 0700, nobody else has business there.
// - Any folder created on behalf of another account (a composer delivering
//   to a user who never ran a program) belongs to the creating account, so
//   it must stay usable by its real user: 01777.
constexpr mode_t SharedFolderMode = 01777;
constexpr mode_t DropFolderMode = 01733;
constexpr mode_t PrivateFolderMode = 0700;

QByteArray Encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// A real folder, not a link to one and not a plain file.
bool IsFolder(const QString &path)
{
    struct stat st {};
    return ::lstat(Encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ChangeDirectory(const QString &path)
{
    // Failures are ignored: they surface at the next operation in the folder.
    QDir::setCurrent(path);
}

void CreateFolder(const QString &path, mode_t mode)
{
    const QByteArray name = Encoded(path);
    if (::mkdir(name.constData(), 0700) != 0)
        return; // ignored; an existing folder is never changed
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, mode);
        ::close(fd);
    }
}

QString EffectiveAccountName()
{
    struct passwd pw {};
    struct passwd *result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &result) != 0 || !result)
        return {};
    return QString::fromLocal8Bit(result->pw_name);
}

bool IsOwnUser(const QString &userName)
{
    return QString::compare(userName, EffectiveAccountName(), Qt::CaseInsensitive) == 0;
}

bool IsDirectoryEntry(int dirFd, const struct dirent *entry)
{
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false;
    struct stat st {};
    return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularEntry(int dirFd, const struct dirent *entry)
{
    if (entry->d_type == DT_REG)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false;
    struct stat st {};
    return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

QString UserMailPath(const QString &programDir)
{
    return programDir + QLatin1String("UserMail");
}

} // namespace

QString MailFolderName(MailFolder folder)
{
    switch (folder) {
    case MailFolder::Received: return QStringLiteral("Received");
    case MailFolder::Saved: return QStringLiteral("Saved");
    case MailFolder::Sended: return QStringLiteral("Sended");
    }
    return {};
}

QString MailFolderSuffix(MailFolder folder)
{
    return QLatin1Char('\\') + MailFolderName(folder);
}

bool IsValidUserName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // A NUL could never reach the file system as part of one folder name.
    for (const QChar c : name)
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':') || c.isNull())
            return false;
    return true;
}

QString UserFolderName(const QString &programDir, const QString &userName)
{
    if (!IsValidUserName(userName))
        return userName;
    const QString userMail = UserMailPath(programDir);
    if (IsFolder(userMail + QLatin1Char('/') + userName))
        return userName;
    DIR *dir = ::opendir(Encoded(userMail).constData());
    if (!dir)
        return userName;
    QStringList matches;
    while (const struct dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (QString::compare(name, userName, Qt::CaseInsensitive) == 0
            && IsDirectoryEntry(::dirfd(dir), entry))
            matches.append(name);
    }
    ::closedir(dir);
    if (matches.isEmpty())
        return userName;
    // Several spellings can coexist on Linux; take one fixed choice.
    SortLikeMailFolder(matches);
    return matches.first();
}

QString MailFolderPath(const QString &programDir, const QString &userName, MailFolder folder)
{
    if (!IsValidUserName(userName))
        return {};
    return UserMailPath(programDir) + QLatin1Char('/') + UserFolderName(programDir, userName)
        + QLatin1Char('/') + MailFolderName(folder);
}

QString EnsureUserFolder(const QString &programDir, const QString &userName, MailFolder folder)
{
    if (!IsValidUserName(userName))
        return {};
    const bool own = IsOwnUser(userName);

    ChangeDirectory(programDir);
    const QString userMail = UserMailPath(programDir);
    if (!IsFolder(userMail))
        CreateFolder(userMail, SharedFolderMode);
    ChangeDirectory(userMail);

    const QString userFolder = userMail + QLatin1Char('/') + UserFolderName(programDir, userName);
    if (!IsFolder(userFolder))
        CreateFolder(userFolder, own ? DropFolderMode : SharedFolderMode);
    ChangeDirectory(userFolder);

    const QString mailFolder = userFolder + QLatin1Char('/') + MailFolderName(folder);
    if (!IsFolder(mailFolder)) {
        mode_t mode = SharedFolderMode;
        if (own)
            mode = folder == MailFolder::Received ? DropFolderMode : PrivateFolderMode;
        CreateFolder(mailFolder, mode);
    }
    ChangeDirectory(mailFolder);
    return mailFolder;
}

QStringList ListMailFolder(const QString &folderPath)
{
    const QByteArray path = Encoded(folderPath);
    if (folderPath.isEmpty() || ::chdir(path.constData()) != 0)
        throw MailError::ioError(folderPath.isEmpty() ? ENOENT : errno);
    // Read the folder just entered, so a rename of the path in between
    // cannot make us list another one.
    DIR *dir = ::opendir(".");
    if (!dir)
        throw MailError::ioError(errno);
    QStringList names;
    errno = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && IsRegularEntry(::dirfd(dir), entry))
            names.append(QFile::decodeName(entry->d_name));
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        throw MailError::ioError(readError);
    SortLikeMailFolder(names);
    return names;
}

void SortLikeMailFolder(QStringList &names)
{
    if (names.size() < 2)
        return;
    QStringList sorted;
    sorted.reserve(names.size());
    for (const qsizetype i : MailFolderOrder(names))
        sorted.append(names.at(i));
    names = std::move(sorted);
}

} // namespace quill

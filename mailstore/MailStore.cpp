#include "mailstore/MailStore.h"

#include "mailstore/FileIo.h"
#include "mailstore/FolderEntry.h"
#include "mailstore/MailError.h"
#include "mailstore/SummaryCache.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// Folder modes, set explicitly after creation (chmod after mkdir) so that
// the umask never decides who can deliver mail. Several accounts write the
// tree at once and a folder belongs to whoever created it, so:
// - UserMail is shared by everyone: 01777, sticky so that no account can
//   remove or rename another account's folder.
// - A user's own folder: 0711. Others may pass through to deliver, but can
//   neither list it nor plant a Saved or Sended there before she has one.
//   Her programs create her Received whenever they prepare one of her
//   folders, so senders never need to create anything inside it.
// - Her own Received: 01733. Others may create (deliver) but not list;
//   sticky, so a sender cannot remove what others delivered, while she, the
//   owner, can remove and archive every mail in it.
// - Saved and Sended: 0700, always created by their owner's own programs.
// - A folder created on behalf of another account (a composer delivering to
//   a user who never ran a program) belongs to the sender, who alone could
//   change its mode. It is made 0777 and not sticky, so that its real user
//   can rename inside it: on her first start her programs put that foreign
//   Received aside, create a Received of her own and move the waiting mail
//   into it (renames within one folder tree), so that mail which arrived
//   before her first start is hers to archive and delete like any other.
//   Her user folder itself stays the sender's; her Saved and Sended inside
//   it are still hers, 0700, and checked before every use.
constexpr mode_t SharedFolderMode = 01777;
constexpr mode_t OwnUserFolderMode = 0711;
constexpr mode_t DropFolderMode = 01733;
constexpr mode_t PrivateFolderMode = 0700;
constexpr mode_t OnBehalfFolderMode = 0777;

// Received folders put aside by an adoption carry this prefix until the
// mail in them has moved.
constexpr char AsidePrefix[] = ".Received-old-";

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

bool IsLink(const QString &path)
{
    struct stat st {};
    return ::lstat(Encoded(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The packaged install makes UserMail a link to a folder of the system: the
// one link that is followed, and only when root made it in a folder of root.
bool IsTrustedUserMailLink(const QString &programDir)
{
    struct stat link {};
    struct stat folder {};
    struct stat target {};
    const QString userMail = programDir + QLatin1String("UserMail");
    return ::lstat(Encoded(userMail).constData(), &link) == 0 && S_ISLNK(link.st_mode)
        && link.st_uid == 0 && ::stat(Encoded(programDir).constData(), &folder) == 0
        && folder.st_uid == 0 && ::stat(Encoded(userMail).constData(), &target) == 0
        && S_ISDIR(target.st_mode);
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

QString UserMailPath(const QString &programDir)
{
    return programDir + QLatin1String("UserMail");
}

// A file descriptor closed when it goes out of scope.
class FolderFd
{
public:
    explicit FolderFd(int fd) : m_fd(fd) {}
    FolderFd(const FolderFd &) = delete;
    FolderFd &operator=(const FolderFd &) = delete;
    ~FolderFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

int OpenFolderAt(int dirFd, const char *name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names of the entries of one type (DT_REG, DT_DIR) in an open folder
// that `wanted` accepts; the folder's own descriptor stays open.
template<typename Wanted>
QList<QByteArray> EntryNamesAt(int folderFd, unsigned char type, Wanted wanted)
{
    QList<QByteArray> names;
    DIR *dir = ::fdopendir(::dup(folderFd));
    if (!dir)
        return names;
    while (const struct dirent *entry = ::readdir(dir)) {
        if (wanted(entry->d_name) && detail::EntryIs(::dirfd(dir), entry, type))
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

// Moves the plain files of a put-aside Received into the user's own one,
// never replacing a mail there (a taken name gets the next mail name), then
// removes the emptied folder. What cannot move stays for the next start.
void DrainAside(int userFd, const char *asideName, int receivedFd)
{
    const FolderFd aside(OpenFolderAt(userFd, asideName));
    if (aside.get() < 0)
        return;
    const QList<QByteArray> names =
        EntryNamesAt(aside.get(), DT_REG, [](const char *name) { return name[0] != '.'; });
    for (const QByteArray &name : names) {
        QByteArray target = name;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (::renameat2(aside.get(), name.constData(), receivedFd, target.constData(),
                            RENAME_NOREPLACE) == 0 || errno != EEXIST)
                break;
            target = QFile::encodeName(NextMailName(QFile::decodeName(target)));
        }
    }
    ::unlinkat(userFd, asideName, AT_REMOVEDIR); // fails while anything is left
}

// Whether a Received that is not the user's own may be put aside: mail in
// it must be movable, so a sticky folder of another account (where only its
// owner may move others' files) is left in place and used as it is.
bool MayPutAside(const struct stat &st)
{
    return !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0;
}

// Makes sure the effective user's Received in her folder is a real folder
// she owns: created if missing; a link, a file or a folder of another
// account is put aside under a hidden name, a fresh folder is made, and
// the waiting mail moves into it. Leftovers of an earlier, interrupted
// adoption (or mail a sender wrote into the old folder meanwhile) move too.
void PrepareOwnReceived(const QString &userFolder)
{
    const FolderFd user(::open(Encoded(userFolder).constData(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (user.get() < 0)
        return;
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::fstatat(user.get(), "Received", &st, AT_SYMLINK_NOFOLLOW) == 0
        && !(S_ISDIR(st.st_mode) && st.st_uid == me) && MayPutAside(st)) {
        const QByteArray aside = QByteArray(AsidePrefix) + QByteArray::number(::getpid()) + '-'
            + QByteArray::number(qint64(st.st_ino));
        if (S_ISLNK(st.st_mode)) {
            ::unlinkat(user.get(), "Received", 0); // a planted link is never followed
        } else {
            ::renameat2(user.get(), "Received", user.get(), aside.constData(), RENAME_NOREPLACE);
        }
    }
    if (::fstatat(user.get(), "Received", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::mkdirat(user.get(), "Received", 0700) == 0) {
            const FolderFd fresh(OpenFolderAt(user.get(), "Received"));
            if (fresh.get() >= 0)
                ::fchmod(fresh.get(), DropFolderMode);
        }
    }
    const FolderFd received(OpenFolderAt(user.get(), "Received"));
    if (received.get() < 0 || ::fstat(received.get(), &st) != 0 || st.st_uid != me)
        return;

    const QList<QByteArray> asides = EntryNamesAt(user.get(), DT_DIR, [](const char *name) {
        return std::strncmp(name, AsidePrefix, sizeof AsidePrefix - 1) == 0;
    });
    for (const QByteArray &name : asides)
        DrainAside(user.get(), name.constData(), received.get());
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
            && detail::EntryIs(::dirfd(dir), entry, DT_DIR))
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
    const QString userMail = UserMailPath(programDir);
    if (IsLink(userMail) && !IsTrustedUserMailLink(programDir))
        return {};
    const QString userFolder = userMail + QLatin1Char('/') + UserFolderName(programDir, userName);
    if (IsLink(userFolder))
        return {};
    return userFolder + QLatin1Char('/') + MailFolderName(folder);
}

QString EnsureUserFolder(const QString &programDir, const QString &userName, MailFolder folder)
{
    if (!IsValidUserName(userName))
        return {};
    const bool own = IsOwnUser(userName);

    ChangeDirectory(programDir);
    const QString userMail = UserMailPath(programDir);
    if (!IsFolder(userMail) && !IsLink(userMail))
        CreateFolder(userMail, SharedFolderMode);
    if (IsLink(userMail) && !IsTrustedUserMailLink(programDir))
        return {};
    ChangeDirectory(userMail);

    const QString userFolder = userMail + QLatin1Char('/') + UserFolderName(programDir, userName);
    if (!IsFolder(userFolder))
        CreateFolder(userFolder, own ? OwnUserFolderMode : OnBehalfFolderMode);
    if (IsLink(userFolder))
        return {};
    ChangeDirectory(userFolder);
    if (own)
        PrepareOwnReceived(userFolder);

    const QString mailFolder = userFolder + QLatin1Char('/') + MailFolderName(folder);
    if (!IsFolder(mailFolder)) {
        // Saved and Sended are only ever prepared by their owner's programs.
        CreateFolder(mailFolder,
                     folder != MailFolder::Received ? PrivateFolderMode : OnBehalfFolderMode);
    }
    if (IsLink(mailFolder))
        return {};
    ChangeDirectory(mailFolder);
    return mailFolder;
}

QString PrivateFolderProblem(const QString &programDir, const QString &userName, MailFolder folder)
{
    if (!IsValidUserName(userName))
        return QStringLiteral("ユーザー名が正しくありません");
    const QString userMail = UserMailPath(programDir);
    if (IsLink(userMail) && !IsTrustedUserMailLink(programDir))
        return QStringLiteral("UserMail がシンボリックリンクです");
    const QString userFolder = userMail + QLatin1Char('/') + UserFolderName(programDir, userName);
    if (IsLink(userFolder))
        return QStringLiteral("ユーザーのフォルダがシンボリックリンクです");
    struct stat st {};
    const QByteArray path = Encoded(userFolder + QLatin1Char('/') + MailFolderName(folder));
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("フォルダがありません");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("シンボリックリンクです");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("フォルダではありません");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("ほかのユーザーのフォルダです");
    if ((st.st_mode & 077) != 0) {
        // Her own folder with a loose mode (an older version, a manual
        // change): narrowing it takes nothing from anyone it belongs to.
        const FolderFd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || now.st_uid != ::geteuid()
            || ::fchmod(fd.get(), PrivateFolderMode) != 0)
            return QStringLiteral("ほかのユーザーもアクセスできます");
    }
    return {};
}

void CheckPrivateFolder(const QString &programDir, const QString &userName, MailFolder folder)
{
    const QString problem = PrivateFolderProblem(programDir, userName, folder);
    if (problem.isEmpty())
        return;
    const QString shown = IsValidUserName(userName)
        ? UserMailPath(programDir) + QLatin1Char('/') + UserFolderName(programDir, userName)
            + QLatin1Char('/') + MailFolderName(folder)
        : MailFolderName(folder);
    throw MailError(QStringLiteral("フォルダ %1 は安全ではありません (%2)").arg(shown, problem));
}

QStringList ListMailFolder(const QString &folderPath)
{
    const QByteArray path = Encoded(folderPath);
    if (folderPath.isEmpty())
        throw MailError::ioError(ENOENT);
    // A link in the folder's place is never followed. The folder is entered
    // and read through one descriptor, so a rename of the path in between
    // cannot make us list another one.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw MailError::ioError(errno);
    if (::fchdir(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw MailError::ioError(error);
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        throw MailError::ioError(error);
    }
    QStringList names;
    errno = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && detail::EntryIs(::dirfd(dir), entry, DT_REG))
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

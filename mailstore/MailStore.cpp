#include "mailstore/MailStore.h"

#include "mailstore/Accounts.h"
#include "mailstore/Acl.h"
#include "mailstore/FileIo.h"
#include "mailstore/FolderModes.h"
#include "mailstore/FolderReader.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFolderOrder.h"
#include "mailstore/MailName.h"
#include "mailstore/ShownText.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether a folder of hers is made where it is missing (EnsureUserFolder)
// or must exist already (OpenUserFolder).
enum class FolderUse { Existing, Create };

// Received folders put aside by an adoption carry this prefix until the
// mail in them has moved.
constexpr char AsidePrefix[] = ".Received-old-";

QByteArray Encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool IsOwnUser(const QString &userName)
{
    const std::optional<QByteArray> me = SystemAccountName(::geteuid());
    return me && QString::compare(userName, QString::fromLocal8Bit(*me), Qt::CaseInsensitive) == 0;
}

MailError Unsafe(const QString &shownPath, const QString &reason)
{
    return MailError(QStringLiteral("フォルダ %1 は安全ではありません (%2)").arg(shownPath, reason));
}

// Opens a folder below an open one without following a link: for reading
// where that is allowed, else only to pass through (a folder of another
// account that lets others deliver but not look).
Fd OpenFolderAt(int dirFd, const char *name)
{
    int fd = ::openat(dirFd, name, FolderFlags);
    if (fd < 0 && errno == EACCES)
        fd = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return Fd(fd);
}

// Whether a failed open tells what stands under the name (nothing, a link,
// a file, a folder closed to us) rather than that the file system could
// not be reached at all (a network volume away: ENOTCONN, EIO, ESTALE),
// which is an input/output error and no sign of an unsafe folder.
bool SaysWhatIsThere(int error)
{
    return error == ENOENT || error == ELOOP || error == ENOTDIR || error == EACCES || error == EPERM;
}

// Why a level could not be opened as a folder, for the message.
QString OpenProblem(int dirFd, const char *name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return QStringLiteral("フォルダがありません");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("シンボリックリンクです");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("フォルダではありません");
    return QStringLiteral("開けません");
}

// Creates a folder below an open one with its mode set whatever the umask.
// False when it already existed or could not be made.
bool CreateFolderAt(int dirFd, const char *name, mode_t mode)
{
    if (MakeFolderAt(dirFd, name) != FolderMade::Created)
        return false;
    const Fd fd(::openat(dirFd, name, FolderFlags));
    return fd.valid() && ::fchmod(fd.get(), mode) == 0;
}

// UserMail, opened from the program folder. The one link that is followed
// is the package's: made by root in a program folder of root's, which only
// root can change. managed tells which it was.
Fd OpenUserMail(const QString &programDir, bool create, bool &managed)
{
    managed = false;
    const QString shown = programDir + QLatin1String("UserMail");
    // The program folder is where the programs themselves lie: as trusted
    // as they are, so its own path is resolved as given.
    Fd program(::open(Encoded(programDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program.valid())
        program.reset(::open(Encoded(programDir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!program.valid())
        throw MailError::ioError(errno);
    struct stat programInfo {};
    struct stat st {};
    if (::fstat(program.get(), &programInfo) != 0)
        throw MailError::ioError(errno);
    const bool found = ::fstatat(program.get(), "UserMail", &st, AT_SYMLINK_NOFOLLOW) == 0;
    // What cannot be looked at is not taken for missing (and made anew).
    if (!found && !SaysWhatIsThere(errno))
        throw MailError::ioError(errno);
    if (found && S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0 || programInfo.st_uid != 0)
            throw Unsafe(shown, QStringLiteral("シンボリックリンクです"));
        managed = true;
        Fd fd(::openat(program.get(), "UserMail", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            fd.reset(::openat(program.get(), "UserMail", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            throw MailError::ioError(errno);
        return fd;
    }
    if (create)
        CreateFolderAt(program.get(), "UserMail", SharedFolderMode);
    Fd fd = OpenFolderAt(program.get(), "UserMail");
    if (!fd.valid()) {
        if (errno == ENOENT || !SaysWhatIsThere(errno))
            throw MailError::ioError(errno);
        throw Unsafe(shown, OpenProblem(program.get(), "UserMail"));
    }
    return fd;
}

// The names of the entries of one type (DT_REG, DT_DIR) in an open folder
// that `wanted` accepts; the folder's own descriptor stays open. False when
// the folder cannot be listed.
template<typename Wanted>
bool EntryNamesAt(int folderFd, unsigned char type, Wanted wanted, QList<QByteArray> &names)
{
    FolderReader folder(folderFd);
    while (const dirent *entry = folder.next()) {
        if (wanted(entry->d_name) && folder.is(entry, type))
            names.append(QByteArray(entry->d_name));
    }
    errno = folder.error();
    return errno == 0;
}

// The user folder's name on disk, looked up in an open UserMail. In the
// package's tree (managed) only the exact account name counts: a folder
// another account made in another spelling is never taken for hers.
QByteArray UserFolderNameAt(int userMailFd, const QString &userName, bool managed)
{
    const QByteArray exact = Encoded(userName);
    if (managed)
        return exact;
    struct stat st {};
    if (::fstatat(userMailFd, exact.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return exact;
    QList<QByteArray> folders;
    EntryNamesAt(userMailFd, DT_DIR, [](const char *name) { return name[0] != '.'; }, folders);
    QStringList matches;
    for (const QByteArray &name : folders) {
        const QString decoded = QFile::decodeName(name);
        if (QString::compare(decoded, userName, Qt::CaseInsensitive) == 0 && Encoded(decoded) == name)
            matches.append(decoded);
    }
    if (matches.isEmpty())
        return exact;
    // Several spellings can coexist on Linux; take one fixed choice.
    SortLikeMailFolder(matches);
    return Encoded(matches.first());
}

// Moves the plain files of a put-aside Received into the user's own one by
// renaming them, never replacing a mail there (a taken name gets the next
// mail name). A mail is never copied: a copy would be her own file holding
// another account's words, which the writer check could no longer tell
// from her own. What cannot be renamed (a sticky folder of its maker's)
// stays where it lies, untouched, and so does the folder; it is added to
// left, so that she can be told.
void DrainAside(int asideFd, const QByteArray &asideName, int receivedFd, QList<LeftAsideMail> &left)
{
    QList<QByteArray> names;
    EntryNamesAt(asideFd, DT_REG, [](const char *name) { return name[0] != '.'; }, names);
    for (const QByteArray &name : names) {
        QByteArray target = name;
        int error = EEXIST;
        for (int attempt = 0; attempt < 1000 && error == EEXIST; ++attempt) {
            error = RenameFileNoReplaceAt(asideFd, name.constData(), receivedFd, target.constData());
            if (error == EEXIST)
                target = Encoded(NextMailName(QFile::decodeName(target)));
        }
        struct stat st {};
        if (error != 0 && error != ENOENT
            && ::fstatat(asideFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            left.append({asideName, name, st.st_dev, st.st_ino, error});
    }
}

// Makes sure the effective user's Received in her open folder is a real
// folder she owns: created if missing; anything else in its place is put
// aside under a hidden name (a link is simply removed), a fresh folder is
// made, and the waiting mail of every put-aside folder that is not hers
// moves into it. A folder of hers under such a name (her Saved, renamed by
// someone who could rename in her folder) is never touched. Returns the
// mail that could not be moved.
QList<LeftAsideMail> PrepareOwnReceived(int userFd)
{
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::fstatat(userFd, "Received", &st, AT_SYMLINK_NOFOLLOW) == 0
        && !(S_ISDIR(st.st_mode) && st.st_uid == me)) {
        if (S_ISLNK(st.st_mode)) {
            ::unlinkat(userFd, "Received", 0); // a planted link is never followed
        } else {
            const QByteArray aside = QByteArray(AsidePrefix) + QByteArray::number(::getpid()) + '-'
                + QByteArray::number(quint64(st.st_ino));
            // The hidden name holds this process and the folder's inode.
            RenameAsideAt(userFd, "Received", aside.constData());
        }
    }
    if (CreateFolderAt(userFd, "Received", DropFolderMode)) {
        const Fd fresh(::openat(userFd, "Received", FolderFlags));
        if (fresh.valid())
            SetReceivedDefaultAcl(fresh.get(), me);
    }
    const Fd received = OpenOwnedFolderAt(userFd, "Received", me);
    QList<LeftAsideMail> left;
    if (!received.valid())
        return left;

    QList<QByteArray> asides;
    EntryNamesAt(userFd, DT_DIR, [](const char *name) {
        return std::strncmp(name, AsidePrefix, sizeof AsidePrefix - 1) == 0;
    }, asides);
    for (const QByteArray &name : asides) {
        const Fd aside(::openat(userFd, name.constData(), FolderFlags));
        if (!aside.valid() || ::fstat(aside.get(), &st) != 0 || st.st_uid == me)
            continue;
        DrainAside(aside.get(), name, received.get(), left);
        ::unlinkat(userFd, name.constData(), AT_REMOVEDIR); // fails while anything is left
    }
    return left;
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
    if (name.trimmed().isEmpty() || !IsPlainName(Encoded(name)))
        return false;
    // No account's name holds a control character.
    for (const QChar c : name)
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c.category() == QChar::Other_Control)
            return false;
    return true;
}

QString RefusedRecipientText(const QString &recipient, const QString &reason)
{
    return QStringLiteral("送信先 %1 のメールフォルダに配達できません (%2)").arg(recipient, reason);
}

QString InvalidRecipientText(const QString &recipient)
{
    // Quoted, so that an empty or blank name still shows where it stands.
    return RefusedRecipientText(QLatin1Char('"') + OneLine(recipient) + QLatin1Char('"'),
                                QStringLiteral("ユーザー名が正しくありません"));
}

QString UserFolderName(const QString &programDir, const QString &userName)
{
    if (!IsValidUserName(userName))
        return userName;
    try {
        bool managed = false;
        const Fd userMail = OpenUserMail(programDir, false, managed);
        return QFile::decodeName(UserFolderNameAt(userMail.get(), userName, managed));
    } catch (const MailError &) {
        return userName;
    }
}

QString MailFolderPath(const QString &programDir, const QString &userName, MailFolder folder)
{
    if (!IsValidUserName(userName))
        return {};
    return programDir + QLatin1String("UserMail/") + UserFolderName(programDir, userName)
        + QLatin1Char('/') + MailFolderName(folder);
}

bool IsManagedTree(const QString &programDir)
{
    try {
        bool managed = false;
        OpenUserMail(programDir, false, managed);
        return managed;
    } catch (const MailError &) {
        return false;
    }
}

namespace {

// The effective user's own folder, opened as EnsureUserFolder says; its
// path for messages in userPath.
Fd OpenOwnUserFolder(const QString &programDir, const QString &userName, bool create, QString &userPath)
{
    const uid_t me = ::geteuid();
    bool managed = false;
    const Fd userMail = OpenUserMail(programDir, create, managed);
    const QByteArray userName8 = UserFolderNameAt(userMail.get(), userName, managed);
    userPath = programDir + QLatin1String("UserMail/") + QFile::decodeName(userName8);

    if (create)
        CreateFolderAt(userMail.get(), userName8.constData(), OwnUserFolderMode);
    Fd user = OpenFolderAt(userMail.get(), userName8.constData());
    if (!user.valid()) {
        if (errno == ENOENT || !SaysWhatIsThere(errno))
            throw MailError::ioError(errno);
        throw Unsafe(userPath, OpenProblem(userMail.get(), userName8.constData()));
    }
    struct stat st {};
    if (::fstat(user.get(), &st) != 0)
        throw MailError::ioError(errno);
    // In the package's tree every account owns its folder from the start;
    // one made by anyone else could let that account rename inside it.
    if (managed && st.st_uid != me)
        throw Unsafe(userPath, QStringLiteral("ほかのユーザーのフォルダです"));
    return user;
}

// Her Received (privateFolder false) or one of her private folders, by its
// name in her own folder: see EnsureUserFolder. shownPath receives its path.
Fd OpenOwnFolderNamed(const QString &programDir, const QString &userName, const QString &folderName,
                      bool privateFolder, FolderUse use, QString *shownPath = nullptr)
{
    if (!IsValidUserName(userName))
        throw Unsafe(folderName, QStringLiteral("ユーザー名が正しくありません"));
    const bool create = use == FolderUse::Create;
    const uid_t me = ::geteuid();
    QString userPath;
    const Fd user = OpenOwnUserFolder(programDir, userName, create, userPath);
    if (create)
        PrepareOwnReceived(user.get());

    const QString shown = userPath + QLatin1Char('/') + folderName;
    if (shownPath)
        *shownPath = shown;
    const QByteArray name = Encoded(folderName);
    if (create && privateFolder)
        CreateFolderAt(user.get(), name.constData(), PrivateFolderMode);
    Fd fd(::openat(user.get(), name.constData(), FolderFlags));
    if (!fd.valid()) {
        if ((errno == ENOENT && !privateFolder) || !SaysWhatIsThere(errno))
            throw MailError::ioError(errno);
        throw Unsafe(shown, OpenProblem(user.get(), name.constData()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw MailError::ioError(errno);
    if (st.st_uid != me)
        throw Unsafe(shown, QStringLiteral("ほかのユーザーのフォルダです"));
    if (privateFolder && (st.st_mode & 077) != 0) {
        // Her own folder with a loose mode (an older version, a manual
        // change): narrowing it takes nothing from anyone it belongs to.
        if (::fchmod(fd.get(), PrivateFolderMode) != 0)
            throw Unsafe(shown, QStringLiteral("ほかのユーザーもアクセスできます"));
    }
    if (!privateFolder && create && !HasReceivedDefaultAcl(fd.get()))
        SetReceivedDefaultAcl(fd.get(), me); // a Received from before the ACLs
    return fd;
}

} // namespace

QList<LeftAsideMail> DrainPutAsideMail(const QString &programDir, const QString &userName)
{
    if (!IsValidUserName(userName))
        return {};
    QString userPath;
    return PrepareOwnReceived(OpenOwnUserFolder(programDir, userName, false, userPath).get());
}

namespace {

UserFolder OpenOwnMailFolder(const QString &programDir, const QString &userName, MailFolder folder,
                             FolderUse use)
{
    UserFolder opened;
    opened.folder = folder;
    opened.fd = OpenOwnFolderNamed(programDir, userName, MailFolderName(folder), folder != MailFolder::Received,
                                   use, &opened.path);
    return opened;
}

} // namespace

UserFolder EnsureUserFolder(const QString &programDir, const QString &userName, MailFolder folder)
{
    return OpenOwnMailFolder(programDir, userName, folder, FolderUse::Create);
}

UserFolder OpenUserFolder(const QString &programDir, const QString &userName, MailFolder folder)
{
    return OpenOwnMailFolder(programDir, userName, folder, FolderUse::Existing);
}

QString TrashFolderName()
{
    return QStringLiteral("Trash");
}

Fd EnsureTrashFolder(const QString &programDir, const QString &userName)
{
    return OpenOwnFolderNamed(programDir, userName, TrashFolderName(), true, FolderUse::Create);
}

Fd OpenTrashFolder(const QString &programDir, const QString &userName)
{
    return OpenOwnFolderNamed(programDir, userName, TrashFolderName(), true, FolderUse::Existing);
}

Fd OpenDeliveryFolder(const QString &programDir, const QString &recipient)
{
    if (IsOwnUser(recipient))
        return EnsureUserFolder(programDir, recipient, MailFolder::Received).fd;
    const auto refused = [&](const QString &reason) { return MailError(RefusedRecipientText(recipient, reason)); };
    if (!IsValidUserName(recipient))
        throw MailError(InvalidRecipientText(recipient));
    bool managed = false;
    const Fd userMail = OpenUserMail(programDir, true, managed);
    const QByteArray userName8 = UserFolderNameAt(userMail.get(), recipient, managed);
    // In a managed tree both levels must be the recipient account's own.
    const std::optional<uid_t> owner = managed ? SystemAccountUid(userName8) : std::nullopt;
    if (managed && !owner)
        throw refused(QStringLiteral("ほかのユーザーのフォルダです"));
    const char *folderNames[] = {userName8.constData(), "Received"};
    Fd level;
    int parent = userMail.get();
    for (const char *name : folderNames) {
        // Outside a managed tree, mail for a user who never ran a program
        // gets folders made on her behalf.
        if (!managed)
            CreateFolderAt(parent, name, OnBehalfFolderMode);
        Fd next = OpenFolderAt(parent, name);
        if (!next.valid()) {
            if (errno == ENOENT)
                throw refused(QStringLiteral("フォルダがありません。管理者に連絡してください"));
            if (!SaysWhatIsThere(errno))
                throw MailError::ioError(errno);
            throw refused(OpenProblem(parent, name));
        }
        level = std::move(next);
        parent = level.get();
        if (!managed)
            continue;
        // The administrator's setup made both levels the recipient's: a
        // folder of anyone else there could hand her mail to that account.
        struct stat st {};
        if (::fstat(level.get(), &st) != 0 || st.st_uid != *owner)
            throw refused(QStringLiteral("ほかのユーザーのフォルダです"));
    }
    return level;
}

QList<QByteArray> MailFileNamesAt(int folderFd)
{
    QList<QByteArray> names;
    if (!EntryNamesAt(folderFd, DT_REG, [](const char *name) { return name[0] != '.'; }, names))
        throw MailError::ioError(errno);
    return names;
}

QList<QByteArray> ListMailFolder(int folderFd)
{
    return SortedLikeMailFolder(MailFileNamesAt(folderFd));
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

QList<QByteArray> SortedLikeMailFolder(const QList<QByteArray> &names)
{
    QStringList decoded;
    decoded.reserve(names.size());
    for (const QByteArray &name : names)
        decoded.append(QFile::decodeName(name));
    QList<QByteArray> sorted;
    sorted.reserve(names.size());
    for (const qsizetype i : MailFolderOrder(decoded))
        sorted.append(names.at(i));
    return sorted;
}

} // namespace quill

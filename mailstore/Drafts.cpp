/*
 * Keeps each composer's draft as a JSON file in an open state folder, and tells live drafts from
 * abandoned ones by a flock on a companion lock file. DraftBytes and ParseDraft turn a Draft into
 * JSON and back. WriteDraftAt replaces the file in one step, and DraftsAt reads and checks every
 * draft file. DraftsLeftBehindAt and PurgeDraftsAt filter that list by the closed flag and by
 * whether InUseAt finds the lock held. A running composer holds DraftLock::claim's exclusive lock,
 * which InUseAt probes with a non-blocking shared try.
 */
#include "mailstore/Drafts.h"

#include "mailstore/FolderReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr qint64 DayMs = 24LL * 60 * 60 * 1000;
// A draft is what one person types: anything bigger is no draft of ours.
constexpr qint64 DraftSizeLimit = 64LL * 1024 * 1024;
constexpr char Prefix[] = "draft-";
constexpr char Suffix[] = ".json";
constexpr char LockSuffix[] = ".lock";

// Only digits and '-', as NewDraftId makes them, so an id can never carry '/' or '.' into a file
// name.
bool IsPlainId(const QByteArray &id)
{
    if (id.isEmpty())
        return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

QByteArray FileName(const QByteArray &id)
{
    return Prefix + id + Suffix;
}

QByteArray LockName(const QByteArray &id)
{
    return Prefix + id + LockSuffix;
}

// The whole of a regular file of hers, never through a link, never
// blocking on a FIFO.
std::optional<QByteArray> ReadOwnFileAt(int folderFd, const QByteArray &name)
{
    // O_NONBLOCK keeps a FIFO planted at the name from hanging the open; type, owner and size are
    // checked on the open descriptor before anything is read.
    const Fd fd(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || st.st_size > DraftSizeLimit)
        return std::nullopt;
    QByteArray bytes;
    // Reads up to the size fstat gave: a file that shrank meanwhile is truncated to what was read,
    // and growth past that size is not read.
    bytes.resize(qsizetype(st.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

// Whether a running composer holds the lock of id.
bool InUseAt(int folderFd, const QByteArray &id)
{
    const Fd fd(::openat(folderFd, LockName(id).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return false;
    // No lock file means not in use. The shared try fails with EWOULDBLOCK only while someone
    // holds the exclusive lock DraftLock::claim takes; any other failure also counts as not in
    // use.
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace

QByteArray DraftBytes(const Draft &draft)
{
    QJsonArray arguments;
    // Arguments are raw bytes, which a JSON string cannot carry as they are, so each goes as
    // Base64 and ParseDraft decodes it back.
    for (const QByteArray &argument : draft.arguments)
        arguments.append(QString::fromLatin1(argument.toBase64()));
    // savedMs goes as a decimal string, which ParseDraft reads with toLongLong.
    QJsonObject object{
        {QStringLiteral("id"), QString::fromLatin1(draft.id)},
        {QStringLiteral("arguments"), arguments},
        {QStringLiteral("replyPending"), draft.replyPending},
        {QStringLiteral("chosen"), QJsonArray::fromStringList(draft.chosen)},
        {QStringLiteral("recipients"), draft.recipients},
        {QStringLiteral("subject"), draft.subject},
        {QStringLiteral("body"), draft.body},
        {QStringLiteral("saved"), QString::number(draft.savedMs)},
        {QStringLiteral("closed"), draft.closed},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<Draft> ParseDraft(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Draft draft;
    // Only a plain id is required. Any other field that is missing or of the wrong type falls back
    // to an empty or false value; a missing saved, for example, gives savedMs 0.
    draft.id = object.value(QStringLiteral("id")).toString().toLatin1();
    if (!IsPlainId(draft.id))
        return std::nullopt;
    for (const QJsonValue &argument : object.value(QStringLiteral("arguments")).toArray())
        draft.arguments.append(QByteArray::fromBase64(argument.toString().toLatin1()));
    draft.replyPending = object.value(QStringLiteral("replyPending")).toBool();
    for (const QJsonValue &entry : object.value(QStringLiteral("chosen")).toArray())
        draft.chosen.append(entry.toString());
    draft.recipients = object.value(QStringLiteral("recipients")).toString();
    draft.subject = object.value(QStringLiteral("subject")).toString();
    draft.body = object.value(QStringLiteral("body")).toString();
    draft.savedMs = object.value(QStringLiteral("saved")).toString().toLongLong();
    draft.closed = object.value(QStringLiteral("closed")).toBool();
    return draft;
}

QByteArray NewDraftId(const QDateTime &now)
{
    // The counter tells apart ids made by one process in the same millisecond: the same moment and
    // pid give ...-0, then ...-1.
    static int made = 0;
    return QByteArray::number(now.toMSecsSinceEpoch()) + '-' + QByteArray::number(::getpid()) + '-'
        + QByteArray::number(made++);
}

bool WriteDraftAt(int folderFd, const Draft &draft)
{
    if (folderFd < 0 || !IsPlainId(draft.id))
        return false;
    // QSaveFile would write through a link standing at the name: none is
    // ever followed.
    struct stat st {};
    if (::fstatat(folderFd, FileName(draft.id).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
        && ::unlinkat(folderFd, FileName(draft.id).constData(), 0) != 0)
        return false;
    // Through the open folder itself, so that the folder checked is the
    // folder written, whatever is renamed meanwhile.
    QSaveFile file(QStringLiteral("/proc/self/fd/%1/").arg(folderFd) + QString::fromLatin1(FileName(draft.id)));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = DraftBytes(draft);
    // Setting the mode on the temporary file means the committed file is 0600 whatever the umask.
    // A failed chmod or a short write cancels, and the earlier version stays in place.
    if (::fchmod(file.handle(), 0600) != 0 || file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void RemoveDraftAt(int folderFd, const QByteArray &id)
{
    // An id that is not plain is ignored, so nothing outside the draft- names can be unlinked. A
    // file that is already missing or cannot be unlinked is passed over.
    if (!IsPlainId(id))
        return;
    ::unlinkat(folderFd, FileName(id).constData(), 0);
    ::unlinkat(folderFd, LockName(id).constData(), 0);
}

QList<Draft> DraftsAt(int folderFd)
{
    QList<Draft> drafts;
    FolderReader folder(folderFd);
    while (const dirent *entry = folder.next()) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(Prefix) || !name.endsWith(Suffix))
            continue;
        const std::optional<QByteArray> bytes = ReadOwnFileAt(folder.fd(), name);
        // Unreadable, foreign, oversized or unparsable files give no draft and are skipped.
        std::optional<Draft> draft = bytes ? ParseDraft(*bytes) : std::nullopt;
        // The name and the contents must agree: a copied file is no second draft.
        if (draft && FileName(draft->id) == name)
            drafts.append(std::move(*draft));
    }
    std::sort(drafts.begin(), drafts.end(), [](const Draft &a, const Draft &b) {
        // Newest savedMs first; equal times fall back to the id in descending byte order, so
        // repeated calls give one order.
        return a.savedMs != b.savedMs ? a.savedMs > b.savedMs : a.id > b.id;
    });
    return drafts;
}

QList<Draft> DraftsLeftBehindAt(int folderFd)
{
    QList<Draft> left;
    for (Draft &draft : DraftsAt(folderFd))
        if (!draft.closed && !InUseAt(folderFd, draft.id))
            left.append(std::move(draft));
    return left;
}

int PurgeDraftsAt(int folderFd, const QDateTime &now, int keepDays)
{
    int removed = 0;
    for (const Draft &draft : DraftsAt(folderFd)) {
        // Purged only when older than keepDays whole days, for example saved 31 days ago with
        // keepDays 30. A draft whose lock is held stays however old it is. DayMs is qint64, so the
        // product cannot overflow int.
        if (now.toMSecsSinceEpoch() - draft.savedMs > keepDays * DayMs && !InUseAt(folderFd, draft.id)) {
            RemoveDraftAt(folderFd, draft.id);
            ++removed;
        }
    }
    // The lock files of killed composers that never kept a draft.
    QList<QByteArray> locks;
    // The folder is read again after the removals above, so the locks of drafts just purged are
    // already gone.
    FolderReader folder(folderFd);
    while (const dirent *entry = folder.next()) {
        const QByteArray name(entry->d_name);
        if (name.startsWith(Prefix) && name.endsWith(LockSuffix))
            locks.append(name.mid(sizeof Prefix - 1, name.size() - (sizeof Prefix - 1) - (sizeof LockSuffix - 1)));
    }
    struct stat st {};
    // A lock goes only when its draft is surely absent (ENOENT, not some other stat failure) and
    // no composer holds it.
    for (const QByteArray &id : locks)
        if (IsPlainId(id) && ::fstatat(folderFd, FileName(id).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            && errno == ENOENT && !InUseAt(folderFd, id))
            ::unlinkat(folderFd, LockName(id).constData(), 0);
    return removed;
}

QList<QByteArray> DraftArguments(const QByteArray &id)
{
    return {QByteArrayLiteral("--draft"), id};
}

std::optional<QByteArray> DraftIdArgument(const QList<QByteArray> &arguments)
{
    // Exactly two arguments, so a mail reference with more tokens never resumes a draft.
    if (arguments.size() != 2 || arguments.at(0) != "--draft" || !IsPlainId(arguments.at(1)))
        return std::nullopt;
    return arguments.at(1);
}

bool DraftLock::claim(int folderFd, const QByteArray &id)
{
    // Any lock held before is dropped first, so a failed claim leaves none held.
    m_fd.reset();
    if (folderFd < 0 || !IsPlainId(id))
        return false;
    // Without O_EXCL, a leftover lock file is reused; O_NOFOLLOW refuses a link at the name. The
    // file must be a regular file of ours before the flock, and LOCK_NB makes a held lock fail at
    // once instead of waiting.
    Fd fd(::openat(folderFd, LockName(id).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // The lock lasts as long as m_fd stays open.
    m_fd = std::move(fd);
    return true;
}

} // namespace quill

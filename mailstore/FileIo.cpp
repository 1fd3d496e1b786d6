#include "mailstore/FileIo.h"

#include "mailstore/Fd.h"
#include "mailstore/FolderReader.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailHead.h"
#include "mailstore/MailName.h"
#include "mailstore/MailWriter.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

// Inode numbers on a network volume use all 64 bits (GlusterFS's are often
// above 2^63): they must never be narrowed or held signed.
static_assert(sizeof(ino_t) == 8 && std::is_unsigned_v<ino_t>, "inode numbers need 64 unsigned bits");

namespace {

constexpr int MaxNameAttempts = 1000;

// Opens a file for reading without following a link and without blocking
// on a FIFO or device; only a regular file is accepted.
int OpenRegularAt(int dirFd, const QByteArray &name)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Reads up to maxBytes more (all when negative); false on a read error.
bool ReadInto(int fd, QByteArray &out, qsizetype maxBytes)
{
    char buffer[65536];
    qsizetype left = maxBytes;
    while (maxBytes < 0 || left > 0) {
        const size_t want = maxBytes < 0 ? sizeof buffer : std::min<size_t>(sizeof buffer, left);
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        out.append(buffer, got);
        left -= got;
    }
    return true;
}

bool WriteAll(int fd, QByteArrayView bytes)
{
    const char *p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, p, static_cast<size_t>(left));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (put == 0)
            return false;
        p += put;
        left -= put;
    }
    return true;
}

// True when the file of that name in the folder is a regular file holding
// exactly what the (readable) temporary file holds; compared in chunks.
bool HoldsSameContent(int dirFd, const QByteArray &name, int tempFd)
{
    struct stat tempInfo {};
    if (::fstat(tempFd, &tempInfo) != 0)
        return false;
    Fd fd(OpenRegularAt(dirFd, name));
    if (!fd.valid())
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size != tempInfo.st_size)
        return false;
    constexpr size_t chunk = 65536;
    std::string a(chunk, '\0');
    std::string b(chunk, '\0');
    for (off_t at = 0; at < st.st_size;) {
        const size_t want = std::min<off_t>(chunk, st.st_size - at);
        const ssize_t gotA = ::pread(fd.get(), a.data(), want, at);
        const ssize_t gotB = ::pread(tempFd, b.data(), want, at);
        if (gotA <= 0 || gotA != gotB || std::memcmp(a.data(), b.data(), size_t(gotA)) != 0)
            return false;
        at += gotA;
    }
    return true;
}

constexpr const char TempPrefix[] = ".quill-tmp-";

} // namespace

// A folder that cannot be listed is left alone.
int SweepStaleTemporariesAt(int dirFd, int maxAgeSeconds)
{
    FolderReader folder(dirFd);
    const time_t limit = ::time(nullptr) - maxAgeSeconds;
    const uid_t me = ::geteuid();
    int removed = 0;
    while (const dirent *entry = folder.next()) {
        if (std::strncmp(entry->d_name, TempPrefix, sizeof TempPrefix - 1) != 0)
            continue;
        struct stat st {};
        if (::fstatat(folder.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only our own, only plain files, only when nobody wrote to them for long.
        if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_mtime >= limit)
            continue;
        if (::unlinkat(folder.fd(), entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

namespace {

// The temporary file that holds the bytes until they are complete: an
// unnamed O_TMPFILE where the file system offers it, else a hidden name
// that no listing shows.
struct TempFile
{
    Fd fd;
    QByteArray name; // empty for an unnamed file
    int dirFd = -1;

    ~TempFile()
    {
        if (!name.isEmpty())
            ::unlinkat(dirFd, name.constData(), 0);
    }

    bool open(int folderFd)
    {
        dirFd = folderFd;
        // Readable as well, so that it can be compared with a file found
        // under the name.
        fd.reset(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd.valid())
            return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
        return openNamed(folderFd);
    }

    bool openNamed(int folderFd)
    {
        dirFd = folderFd;
        // Named temporaries outlive a killed writer: clear out old ones.
        SweepStaleTemporariesAt(dirFd, 3600);
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray candidate = ".quill-tmp-"
                + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            fd.reset(::openat(dirFd, candidate.constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.valid()) {
                name = candidate;
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    // Gives the complete file its name; never replaces (EEXIST).
    int linkAs(const QByteArray &target)
    {
        if (!name.isEmpty())
            return ::linkat(dirFd, name.constData(), dirFd, target.constData(), 0) == 0 ? 0 : errno;
        if (::linkat(fd.get(), "", dirFd, target.constData(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno == EEXIST)
            return errno;
        // AT_EMPTY_PATH needs a privilege; the /proc link does not.
        const QByteArray proc = "/proc/self/fd/" + QByteArray::number(fd.get());
        return ::linkat(AT_FDCWD, proc.constData(), dirFd, target.constData(), AT_SYMLINK_FOLLOW) == 0
            ? 0
            : errno;
    }
};

} // namespace

QByteArray ReadMailHeadAt(int folderFd, const QByteArray &name, const QString &nameForError)
{
    std::string head;
    struct stat st {};
    if (!ReadMailHeadAt(folderFd, name.constData(), head, st))
        throw MailError::cannotOpen(nameForError);
    return QByteArray(head.data(), qsizetype(head.size()));
}

namespace {

// Stopped: the filler gave up without an error (the source held more than
// it may copy); nothing is written.
enum class Fill { Ok, WriteFailed, ReadFailed, Stopped };
struct StoppedFill
{
};

// A full disk or quota is a write error wherever it shows: at the
// temporary's creation, its bytes, its flush or the folder entry.
bool IsWriteFailure(int error)
{
    // A volume that went away in the middle (a network file system) fails
    // the write just as a full one does.
    return error == ENOSPC || error == EDQUOT || IsVolumeAway(error);
}

// The one write path: the filler puts the bytes into the temporary file,
// which is flushed and then linked under the first free name (or dropped
// when the name already holds the same bytes). Names are bytes as the
// folder holds them; shown names the message of an error.
QByteArray WriteThroughTemp(int folderFd, const QByteArray &fileName, const QString &shownName, int fileMode,
                            const std::function<Fill(int)> &fill, const QString &readErrorName)
{
    if (!IsPlainName(fileName))
        throw MailError::cannotCreate(shownName);
    // Another user's Received lets a sender create files but not list it:
    // such a folder is held for passing through only (O_PATH) and cannot be
    // flushed itself.
    const int dirFlags = ::fcntl(folderFd, F_GETFL);
    const bool canSyncFolder = dirFlags >= 0 && (dirFlags & O_PATH) == 0;
    TempFile temp;
    if (!temp.open(folderFd)) {
        const int code = errno;
        throw (IsWriteFailure(code) ? MailError::writeFailed() : MailError::cannotCreate(shownName)).withCode(code);
    }
    // Set explicitly: the umask must not decide whether the recipient can
    // read a copy another account delivered. Nobody but the writer may ever
    // change a mail: its owner is the one who wrote it.
    if (::fchmod(temp.fd.get(), static_cast<mode_t>(fileMode) & 0644) != 0)
        throw MailError::cannotCreate(shownName).withCode(errno);
    switch (fill(temp.fd.get())) {
    case Fill::Ok:
        break;
    case Fill::WriteFailed:
        throw MailError::writeFailed().withCode(errno);
    case Fill::ReadFailed:
        throw MailError::cannotOpen(readErrorName).withCode(errno);
    case Fill::Stopped:
        throw StoppedFill{};
    }
    // ENOSPC and EDQUOT may show only here, when the blocks are allocated.
    if (::fsync(temp.fd.get()) != 0)
        throw MailError::writeFailed().withCode(errno);

    QByteArray name = fileName;
    for (int attempt = 0; attempt < MaxNameAttempts; ++attempt) {
        const int error = temp.linkAs(name);
        if (error == 0) {
            if (canSyncFolder)
                ::fsync(folderFd);
            return name;
        }
        if (IsWriteFailure(error))
            throw MailError::writeFailed().withCode(error);
        if (error == ENAMETOOLONG) {
            // Longer than this volume takes (a copy from a volume that
            // allows more, or a counter added to a name at the limit).
            const long nameMax = ::fpathconf(folderFd, _PC_NAME_MAX);
            const QByteArray fitted = FittedName(name, nameMax > 0 ? nameMax : 255);
            if (fitted.size() >= name.size())
                break;
            name = fitted;
            continue;
        }
        if (error != EEXIST)
            throw MailError::cannotCreate(shownName).withCode(error);
        if (HoldsSameContent(folderFd, name, temp.fd.get()))
            return name; // this copy was delivered already
        name = NextMailNameBytes(name);
        if (!IsPlainName(name))
            break;
    }
    throw MailError::cannotCreate(shownName);
}

} // namespace

QString WriteMailFileAt(int folderFd, const QString &fileName, const QByteArray &bytes, int fileMode)
{
    return QFile::decodeName(WriteThroughTemp(
        folderFd, QFile::encodeName(fileName), fileName, fileMode,
        [&](int fd) { return WriteAll(fd, bytes) ? Fill::Ok : Fill::WriteFailed; }, fileName));
}

QByteArray ReadFileStartAt(int folderFd, const QByteArray &name, qsizetype maxBytes, bool *truncated,
                           const QString &nameForError, uid_t *writer)
{
    Fd fd(OpenRegularAt(folderFd, name));
    if (!fd.valid())
        throw MailError::cannotOpen(nameForError);
    struct stat info {};
    if (writer) {
        if (::fstat(fd.get(), &info) != 0)
            throw MailError::cannotOpen(nameForError);
        *writer = MailWriterOf(fd.get(), info, WriterPlaceOf(folderFd));
    }
    QByteArray bytes;
    // One byte more than wanted tells whether there is more.
    if (!ReadInto(fd.get(), bytes, maxBytes + 1))
        throw MailError::cannotOpen(nameForError);
    const bool more = bytes.size() > maxBytes;
    if (more)
        bytes.truncate(maxBytes);
    if (truncated)
        *truncated = more;
    return bytes;
}

QByteArray LineBreakNormalizer::feed(QByteArrayView chunk)
{
    QByteArray out;
    out.reserve(chunk.size() + chunk.size() / 8 + 2);
    qsizetype i = 0;
    if (m_pendingCr) {
        out.append("\r\n", 2);
        m_pendingCr = false;
        if (!chunk.isEmpty() && chunk[0] == '\n')
            i = 1; // the LF of a CR LF cut at the edge
    }
    const char *data = chunk.data();
    while (i < chunk.size()) {
        // Runs without a line break are copied whole.
        qsizetype end = i;
        while (end < chunk.size() && data[end] != '\r' && data[end] != '\n')
            ++end;
        out.append(data + i, end - i);
        if (end == chunk.size())
            break;
        if (data[end] == '\r' && end + 1 == chunk.size()) {
            m_pendingCr = true;
            break;
        }
        out.append("\r\n", 2);
        i = end + ((data[end] == '\r' && data[end + 1] == '\n') ? 2 : 1);
    }
    return out;
}

QByteArray LineBreakNormalizer::finish()
{
    if (!m_pendingCr)
        return {};
    m_pendingCr = false;
    return QByteArray("\r\n", 2);
}

namespace {

// The one copy loop: the source read in 1 MiB pieces, each passed through
// `transform` (the line-break normalizer, or as it is), at most maxSourceBytes
// of it (any amount when negative): a source that holds more stops the fill.
template<typename Transform, typename Finish>
QByteArray CopyThroughTemp(int sourceFd, const QString &nameForError, int folderFd, const QByteArray &fileName,
                           int fileMode, qint64 maxSourceBytes, Transform &&transform,
                           Finish &&finish)
{
    return WriteThroughTemp(
        folderFd, fileName, QFile::decodeName(fileName), fileMode,
        [&](int fd) {
            std::string buffer(1 << 20, '\0');
            qint64 total = 0;
            for (;;) {
                const ssize_t got = ::read(sourceFd, buffer.data(), buffer.size());
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    return Fill::ReadFailed;
                }
                if (got == 0)
                    break;
                total += got;
                if (maxSourceBytes >= 0 && total > maxSourceBytes)
                    return Fill::Stopped;
                if (!WriteAll(fd, transform(QByteArrayView(buffer.data(), got))))
                    return Fill::WriteFailed;
            }
            return WriteAll(fd, finish()) ? Fill::Ok : Fill::WriteFailed;
        },
        nameForError);
}

} // namespace

std::optional<QByteArray> CopyMailFileNormalizedAt(int sourceFd, const QString &nameForError, int folderFd,
                                                   const QByteArray &fileName, int fileMode,
                                                   qint64 maxSourceBytes)
{
    LineBreakNormalizer normalizer;
    try {
        return CopyThroughTemp(
            sourceFd, nameForError, folderFd, fileName, fileMode, maxSourceBytes,
            [&](QByteArrayView piece) { return normalizer.feed(piece); }, [&] { return normalizer.finish(); });
    } catch (const StoppedFill &) {
        return std::nullopt;
    }
}

int RenameAsideAt(int dirFd, const char *from, const char *to)
{
    if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat taken {};
    if (::fstatat(dirFd, to, &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(dirFd, from, dirFd, to) == 0 ? 0 : errno;
}

int RenameFileNoReplaceAt(int fromDirFd, const char *from, int toDirFd, const char *to)
{
    if (::renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat source {};
    if (::fstatat(fromDirFd, from, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(source.st_mode))
        return EINVAL;
    if (::linkat(fromDirFd, from, toDirFd, to, 0) != 0) {
        const int error = errno;
        // Both names already standing for this file are what a move cut
        // short between its link and its unlink leaves: finish it. (One
        // file system, so the inode number alone tells the file.)
        struct stat target {};
        if (error != EEXIST || ::fstatat(toDirFd, to, &target, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(target.st_mode) || target.st_ino != source.st_ino)
            return error;
    }
    return ::unlinkat(fromDirFd, from, 0) == 0 ? 0 : errno;
}

FolderMade MakeFolderAt(int dirFd, const char *name)
{
    constexpr int Attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (::mkdirat(dirFd, name, 0700) == 0)
            return FolderMade::Created;
        if (errno != EEXIST)
            return FolderMade::Failed;
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return FolderMade::Existed;
        if (errno != ENOENT || attempt == Attempts) {
            errno = EEXIST;
            return FolderMade::Failed;
        }
        // A spurious EEXIST: another client created the name at the same
        // moment and neither creation took. Wait a little, by a random
        // amount so that the two do not meet again in step.
        const long ms = long(QRandomGenerator::global()->bounded(1, 10 * attempt + 1));
        const timespec pause{0, ms * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

bool IsVolumeAway(int error)
{
    return error == EIO || error == ENOTCONN || error == ESTALE;
}

int ReplaceFileAt(int folderFd, const char *name,
                  const std::function<bool(const std::function<bool(QByteArrayView)> &put)> &fill)
{
    TempFile temp;
    if (!temp.openNamed(folderFd))
        return errno;
    errno = 0;
    if (!fill([&temp](QByteArrayView piece) {
            return WriteAll(temp.fd.get(), piece);
        })) {
        return errno != 0 ? errno : EIO;
    }
    if (::renameat(folderFd, temp.name.constData(), folderFd, name) != 0)
        return errno;
    temp.name.clear(); // it is the file now
    return 0;
}

MailTextRead ReadMailText(int folderFd, const QByteArray &name, const QString &nameForError)
{
    MailTextRead text;
    text.lines = MailLines(ReadFileStartAt(folderFd, name, MailTextLimit, &text.cut, nameForError, &text.writer));
    return text;
}

Fd OpenOwnedFolderAt(int dirFd, const char *name, uid_t owner)
{
    Fd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != owner)
        return Fd();
    return fd;
}

Fd OpenMailFileAt(int folderFd, const QByteArray &name)
{
    return Fd(OpenRegularAt(folderFd, name));
}

} // namespace quill

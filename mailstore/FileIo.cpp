#include "mailstore/FileIo.h"

#include "mailstore/MailError.h"
#include "mailstore/SummaryCache.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr int DefaultMailMode = 0644;
constexpr int MaxNameAttempts = 1000;

// Closes a descriptor on every way out.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Opens a file for reading without following a link and without blocking
// on a FIFO or device; only a regular file is accepted.
int OpenRegularAt(int dirFd, const QByteArray &name)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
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

bool WriteAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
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
// exactly these bytes. Links, FIFOs and unreadable files never match.
bool HoldsSameBytes(int dirFd, const QByteArray &name, const QByteArray &bytes)
{
    Fd fd(OpenRegularAt(dirFd, name));
    if (!fd.valid())
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size != bytes.size())
        return false;
    QByteArray existing;
    if (!ReadInto(fd.get(), existing, bytes.size() + 1))
        return false;
    return existing == bytes;
}

struct StampReading
{
    QDate date;
    QTime time;
};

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

bool IsPlainName(const QString &fileName)
{
    return !fileName.isEmpty() && fileName != QLatin1String(".") && fileName != QLatin1String("..")
        && !fileName.contains(QLatin1Char('/')) && !fileName.contains(QChar(0));
}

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
        fd.reset(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (fd.valid())
            return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray candidate = ".quill-tmp-"
                + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            fd.reset(::openat(dirFd, candidate.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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

QByteArray ReadWholeFile(const QString &path, const QString &nameForError)
{
    const QString shown = nameForError.isEmpty() ? path : nameForError;
    Fd fd(OpenRegularAt(AT_FDCWD, QFile::encodeName(path)));
    if (!fd.valid())
        throw MailError::cannotOpen(shown);
    QByteArray bytes;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<qsizetype>(st.st_size));
    if (!ReadInto(fd.get(), bytes, -1))
        throw MailError::cannotOpen(shown);
    return bytes;
}

QByteArray ReadMailHead(const QString &path, const QString &nameForError)
{
    std::string head;
    struct stat st {};
    if (!ReadMailHeadAt(AT_FDCWD, QFile::encodeName(path).constData(), head, st))
        throw MailError::cannotOpen(nameForError.isEmpty() ? path : nameForError);
    return QByteArray(head.data(), qsizetype(head.size()));
}

QString NextMailName(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\[(\\d+)-(\\d+)\\](.*)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = pattern.match(fileName);
    if (m.hasMatch()) {
        const auto date = ReadStampDate(m.capturedView(1));
        const auto time = ReadStampTime(m.capturedView(2));
        if (date && time) {
            // UTC: a clock that simply counts on, with no daylight-saving gap.
            const QDateTime next = QDateTime(*date, *time, Qt::UTC).addMSecs(1);
            const QString stamp = QString::number(next.date().year())
                + QString::number(next.date().month()) + QString::number(next.date().day())
                + QLatin1Char('-') + QString::number(next.time().hour())
                + QString::number(next.time().minute()) + QString::number(next.time().second())
                + QString::number(next.time().msec());
            return QLatin1Char('[') + stamp + QLatin1Char(']') + m.captured(3);
        }
    }
    return NameWithCounter(fileName);
}

QString WriteMailFile(const QString &folderPath, const QString &fileName, const QByteArray &bytes)
{
    return WriteMailFile(folderPath, fileName, bytes, DefaultMailMode);
}

QString WriteMailFile(const QString &folderPath, const QString &fileName, const QByteArray &bytes,
                      int fileMode)
{
    if (!IsPlainName(fileName))
        throw MailError::cannotCreate(fileName);
    const QByteArray folder = QFile::encodeName(folderPath);
    Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Another user's Received lets a sender create files but not list it:
    // such a folder can only be held by path, and cannot be flushed itself.
    const bool canSyncFolder = dir.valid();
    if (!dir.valid() && errno == EACCES)
        dir.reset(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        throw MailError::cannotCreate(fileName);

    TempFile temp;
    if (!temp.open(dir.get()))
        throw MailError::cannotCreate(fileName);
    // Set explicitly: the umask must not decide whether the recipient can
    // read a copy another account delivered.
    if (::fchmod(temp.fd.get(), static_cast<mode_t>(fileMode)) != 0)
        throw MailError::cannotCreate(fileName);
    if (!WriteAll(temp.fd.get(), bytes) || ::fsync(temp.fd.get()) != 0)
        throw MailError::writeFailed();

    QString name = fileName;
    for (int attempt = 0; attempt < MaxNameAttempts; ++attempt) {
        const QByteArray target = QFile::encodeName(name);
        const int error = temp.linkAs(target);
        if (error == 0) {
            if (canSyncFolder)
                ::fsync(dir.get());
            return name;
        }
        if (error != EEXIST)
            throw MailError::cannotCreate(fileName);
        if (HoldsSameBytes(dir.get(), target, bytes))
            return name; // this copy was delivered already
        name = NextMailName(name);
        if (!IsPlainName(name))
            break;
    }
    throw MailError::cannotCreate(fileName);
}

} // namespace quill

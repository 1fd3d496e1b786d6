#include "mailstore/SummaryCache.h"

#include "mailstore/FileIo.h"
#include "mailstore/SummaryIndex.h"

#include "mailstore/FolderEntry.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

#include <QCollator>
#include <QCryptographicHash>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quill {

using detail::CachedFolder;
using detail::Identity;
using detail::NameList;

namespace {

// Most headers fit in one small read; a longer one is read on in bigger steps.
constexpr size_t FirstHeadRead = 512;
constexpr size_t FurtherHeadRead = 4096;

// Counts line ends under the line rule to see when lines 0 to 4 are whole.
class HeadScanner
{
public:
    // True once the head holds lines 0 to 4 whole (or the text has ended).
    bool feed(const char *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\0')
                return true;
            if (c == '\r' || (c == '\n' && !m_afterCr))
                ++m_lineEnds;
            m_afterCr = c == '\r';
            if (m_lineEnds >= 5)
                return true;
        }
        return false;
    }

private:
    int m_lineEnds = 0;
    bool m_afterCr = false;
};

bool Before(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

timespec CoarseNow()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// An open folder's entries, read through a descriptor of its own so that the
// caller's descriptor stays as it is.
class OpenFolder
{
public:
    explicit OpenFolder(int folderFd)
    {
        const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!m_dir) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            throw MailError::ioError(error);
        }
    }
    ~OpenFolder() { ::closedir(m_dir); }
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;

    int fd() const { return ::dirfd(m_dir); }

    // The plain files whose names do not begin with ".", as MailFileNamesAt
    // takes them.
    NameList names() const
    {
        NameList list;
        errno = 0;
        while (const struct dirent *entry = ::readdir(m_dir)) {
            if (entry->d_name[0] != '.' && detail::EntryIs(fd(), entry, DT_REG))
                list.add(entry->d_name);
            errno = 0;
        }
        if (errno != 0)
            throw MailError::ioError(errno);
        return list;
    }

private:
    DIR *m_dir = nullptr;
};

QString DecodedName(const char *name, size_t length)
{
    return QFile::decodeName(QByteArray::fromRawData(name, qsizetype(length)));
}

} // namespace

HeaderLines MailHeaderLines(QByteArrayView text)
{
    HeaderLines lines;
    int count = 0;
    const char *p = text.data();
    qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n && count < 5; ++i) {
        const char c = p[i];
        if (c == '\0') {
            n = i; // the text ends at its first NUL
            break;
        }
        if (c != '\r' && c != '\n')
            continue;
        lines.line[count++] = text.sliced(start, i - start);
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (count < 5 && start < n)
        lines.line[count++] = text.sliced(start, n - start);
    lines.count = count;
    return lines;
}

MailSummary MailRow::summary() const
{
    return {date().toByteArray(), time().toByteArray(), from().toByteArray(), subject().toByteArray()};
}

QString MailRow::name() const
{
    return QFile::decodeName(m_fileName);
}

bool MailRow::setStoredFields(QByteArray fields, const unsigned char ends[3], bool isMail)
{
    if (ends[0] > ends[1] || ends[1] > ends[2] || ends[2] > fields.size())
        return false;
    m_fields = std::move(fields);
    std::memcpy(m_ends, ends, sizeof m_ends);
    mail = isMail;
    return true;
}

void MailRow::clearFields()
{
    mail = false;
    m_fields = {};
    m_ends[0] = m_ends[1] = m_ends[2] = 0;
}

void MailRow::cut(QByteArrayView text)
{
    // The cuts of ReadMailSummary, written straight into the one buffer.
    const HeaderLines lines = MailHeaderLines(text);
    mail = lines.count == 5;
    const auto part = [](QByteArrayView line, qsizetype from, qsizetype to) {
        return from < line.size() ? line.sliced(from, std::min(to, line.size()) - from) : QByteArrayView();
    };
    const QByteArrayView date = part(lines.line[2], 7, 15);
    const QByteArrayView time = part(lines.line[3], 7, 15);
    const QByteArrayView fromBytes = part(lines.line[0], 7, 25);
    const qsizetype fromWidth = std::min<qsizetype>(18, lines.line[0].size() + 15); // blank-filled
    const QByteArrayView subject = part(lines.line[4], 10, lines.line[4].size());

    m_fields.resize(date.size() + time.size() + fromWidth + subject.size());
    char *out = m_fields.data();
    const auto put = [&out](QByteArrayView bytes) {
        if (!bytes.isEmpty())
            std::memcpy(out, bytes.data(), size_t(bytes.size()));
        out += bytes.size();
    };
    put(date);
    m_ends[0] = static_cast<unsigned char>(date.size());
    put(time);
    m_ends[1] = static_cast<unsigned char>(m_ends[0] + time.size());
    put(fromBytes);
    std::memset(out, ' ', size_t(fromWidth - fromBytes.size()));
    out += fromWidth - fromBytes.size();
    m_ends[2] = static_cast<unsigned char>(m_ends[1] + fromWidth);
    put(subject);
}

bool ReadMailHeadAt(int dirFd, const char *name, std::string &head, struct stat &info)
{
    head.clear();
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    HeadScanner scanner;
    size_t step = FirstHeadRead;
    while (ok) {
        const size_t before = head.size();
        head.resize(before + step);
        const ssize_t got = ::read(fd, head.data() + before, step);
        head.resize(before + size_t(std::max<ssize_t>(got, 0)));
        if (got < 0) {
            ok = errno == EINTR;
            continue;
        }
        if (got == 0 || scanner.feed(head.data() + before, size_t(got)) || head.size() >= MailHeadLimit)
            break;
        step = std::min(FurtherHeadRead, MailHeadLimit - head.size());
    }
    ::close(fd);
    return ok;
}

std::vector<qsizetype> MailFolderOrder(const QStringList &names)
{
    std::vector<qsizetype> order(size_t(names.size()));
    std::iota(order.begin(), order.end(), 0);
    if (names.size() < 2)
        return order;

    // Names that the comparison holds equal (such as those differing only in
    // case) still get one fixed order from their bytes. Such ties are rare,
    // so the bytes are made only when one is met.
    const auto sortBy = [&](auto compare) {
        std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
            const int c = compare(a, b);
            return c != 0 ? c < 0 : QFile::encodeName(names.at(a)) < QFile::encodeName(names.at(b));
        });
    };

    QCollator collator;
    if (collator.locale().language() == QLocale::C) {
        // The C collation compares code units and would keep the letter
        // case; fold the case here instead.
        std::vector<QString> folded;
        folded.reserve(size_t(names.size()));
        for (const QString &name : names)
            folded.push_back(name.toCaseFolded());
        sortBy([&](qsizetype a, qsizetype b) { return folded[size_t(a)].compare(folded[size_t(b)]); });
    } else {
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        // Comparing directly costs less than making a sort key per name and
        // gives the same order.
        sortBy([&](qsizetype a, qsizetype b) { return collator.compare(names.at(a), names.at(b)); });
    }
    return order;
}

namespace {

// Reads one listed file afresh into its row.
void ReadRow(int dirFd, const char *openName, std::string &head, MailRow &row,
             SummaryCache::Counts &counts, const timespec &settledBefore, Identity &identity,
             bool &settled)
{
    ++counts.read;
    struct stat st {};
    settled = false;
    if (!ReadMailHeadAt(dirFd, openName, head, st)) {
        row.clearFields();
        row.readable = false;
        return;
    }
    row.cut(QByteArrayView(head.data(), qsizetype(head.size())));
    row.readable = true;
    identity = Identity(st);
    settled = Before(st.st_mtim, settledBefore) && Before(st.st_ctim, settledBefore);
}

// True when a file read before is, by its identity, still what was read.
bool Unchanged(int dirFd, const char *openName, const Identity &identity)
{
    struct stat st {};
    return ::fstatat(dirFd, openName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && Identity(st) == identity;
}

} // namespace

SummaryCache::SummaryCache() : SummaryCache(CoarseNow) {}

SummaryCache::SummaryCache(Clock now) : m_now(std::move(now)) {}

SummaryCache::~SummaryCache() = default;

void SummaryCache::clear()
{
    m_folders.clear();
    m_counts = {};
}

QList<MailRow> SummaryCache::list(const QString &folderPath)
{
    return list(OpenFolderPath(folderPath).get());
}

QList<MailRow> SummaryCache::list(int folderFd)
{
    return listFolder(folderFd, nullptr);
}

QList<MailRow> SummaryCache::list(int folderFd, const QByteArray &indexName)
{
    return listFolder(folderFd, &indexName);
}

void SummaryCache::setIndexFolder(Fd folder)
{
    m_indexFolder = std::move(folder);
}

QByteArray SummaryCache::IndexName(const QString &folderPath)
{
    return QCryptographicHash::hash(QFile::encodeName(folderPath), QCryptographicHash::Sha256).toHex().left(40)
        + ".index";
}

namespace {

// An index is read whole; a file larger than any folder's would be is no
// index of ours.
constexpr off_t IndexLimit = off_t(1) << 30;

std::unique_ptr<CachedFolder> LoadIndex(int indexFolder, const QByteArray &name, uint64_t folderIno)
{
    // Only the user's own plain file counts, whatever else stands there.
    const Fd fd(::openat(indexFolder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || st.st_size > IndexLimit) {
        return nullptr;
    }
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        got += n;
    }
    return detail::DecodeIndex(bytes, folderIno, detail::OrderKey());
}

} // namespace

QList<MailRow> SummaryCache::listFolder(int folderFd, const QByteArray *indexName)
{
    m_counts = {};
    const OpenFolder dir(folderFd);
    struct stat folderInfo {};
    if (::fstat(dir.fd(), &folderInfo) != 0)
        throw MailError::ioError(errno);
    const bool indexed = indexName && m_indexFolder.valid();
    std::unique_ptr<CachedFolder> &slot = m_folders[folderInfo.st_ino];
    if (!slot && indexed) {
        slot = LoadIndex(m_indexFolder.get(), *indexName, folderInfo.st_ino);
        m_counts.indexLoaded = slot != nullptr;
    }
    if (!slot)
        slot = std::make_unique<CachedFolder>();

    NameList names = dir.names();
    const qsizetype n = names.size();

    // Only a file read before a moment its last change is clearly older than
    // can be taken from memory later.
    timespec settledBefore = m_now();
    settledBefore.tv_sec -= SettleSeconds;
    std::string head;
    // Set when a file was read that can be kept: the index is then worth
    // writing anew.
    bool learned = false;

    if (names == slot->names) {
        // The same names: their order stands, and only the files whose
        // identity changed (or that had not settled) are read again.
        CachedFolder &folder = *slot;
        for (const qsizetype i : folder.order) {
            CachedFolder::File &file = folder.files[size_t(i)];
            const MailRow &before = folder.rows.at(file.shownAt);
            const char *openName = names.at(i);
            if (file.settled && Unchanged(dir.fd(), openName, file.identity)) {
                ++m_counts.reused;
                continue;
            }
            MailRow row;
            row.setFileName(before.fileName());
            ReadRow(dir.fd(), openName, head, row, m_counts, settledBefore, file.identity, file.settled);
            learned |= file.settled;
            if (!(row == folder.rows.at(file.shownAt)))
                folder.rows[file.shownAt] = std::move(row);
        }
    } else {
        CachedFolder &old = *slot;
        QHash<QByteArrayView, qsizetype> oldPositions;
        oldPositions.reserve(old.names.size());
        for (qsizetype i = 0; i < old.names.size(); ++i)
            oldPositions.insert(QByteArrayView(old.names.at(i), qsizetype(old.names.length(i))), i);

        // The rows keep names as bytes; the decoded form lives only for the sort.
        std::vector<const CachedFolder::File *> known(size_t(n), nullptr);
        QStringList decoded;
        decoded.reserve(n);
        for (qsizetype i = 0; i < n; ++i) {
            const auto found = oldPositions.constFind(QByteArrayView(names.at(i), qsizetype(names.length(i))));
            if (found != oldPositions.cend())
                known[size_t(i)] = &old.files[size_t(found.value())];
            decoded.append(DecodedName(names.at(i), names.length(i)));
        }

        auto fresh = std::make_unique<CachedFolder>();
        fresh->files.resize(size_t(n));
        fresh->rows.resize(n);
        fresh->order = MailFolderOrder(decoded);
        decoded = QStringList(); // gone before the rows fill, so the two never add up
        for (qsizetype k = 0; k < n; ++k)
            fresh->files[size_t(fresh->order[size_t(k)])].shownAt = uint32_t(k);

        // The files are visited in the order shown, not in the folder's own
        // (hashed) order: names made one after another sit close together on
        // disk and in the kernel's tables, which makes a large folder markedly
        // cheaper to go through.
        for (const qsizetype i : fresh->order) {
            CachedFolder::File &file = fresh->files[size_t(i)];
            MailRow &row = fresh->rows[file.shownAt];
            const char *openName = names.at(i);
            const CachedFolder::File *before = known[size_t(i)];
            // A name met before shares its bytes with the row that had it.
            row.setFileName(before ? old.rows.at(before->shownAt).fileName()
                                   : QByteArray(openName, qsizetype(names.length(i))));
            if (before && before->settled && Unchanged(dir.fd(), openName, before->identity)) {
                row = old.rows.at(before->shownAt); // the name is the same bytes too
                file.identity = before->identity;
                file.settled = true;
                ++m_counts.reused;
                continue;
            }
            ReadRow(dir.fd(), openName, head, row, m_counts, settledBefore, file.identity, file.settled);
            learned |= file.settled;
        }
        fresh->names = std::move(names);
        slot = std::move(fresh);
    }

    // Written whole under a temporary name and renamed over the old one: a
    // crash leaves one or the other, and of two writers at once the later
    // one's stands. Not flushed to the disk: a file lost to a power cut is
    // only a cache rebuilt on the next view.
    if (indexed && learned) {
        m_counts.indexWritten = ReplaceFileAt(m_indexFolder.get(), indexName->constData(),
                                              detail::EncodeIndex(*slot, folderInfo.st_ino, detail::OrderKey()))
            == 0;
    }
    return slot->rows;
}

QList<MailRow> ListMailFolderSummaries(const QString &folderPath)
{
    // A cache that starts empty reads every file and stats none.
    SummaryCache once;
    return once.list(folderPath);
}

} // namespace quill

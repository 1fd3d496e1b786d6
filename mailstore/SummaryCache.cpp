#include "mailstore/SummaryCache.h"

#include "mailstore/FileIo.h"
#include "mailstore/FolderReader.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFolderOrder.h"
#include "mailstore/MailHead.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"
#include "mailstore/SummaryIndex.h"

#include <QCollator>
#include <QCryptographicHash>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quill {

using detail::CachedFolder;
using detail::Identity;
using detail::NameList;

namespace {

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

// The plain files of an open folder whose names do not begin with ".", as
// MailFileNamesAt takes them.
NameList MailFileNames(FolderReader &folder)
{
    NameList list;
    while (const dirent *entry = folder.next()) {
        if (folder.isMailFile(entry))
            list.add(entry->d_name);
    }
    if (folder.error() != 0)
        throw MailError::ioError(folder.error());
    return list;
}

QString DecodedName(const char *name, size_t length)
{
    return QFile::decodeName(QByteArray::fromRawData(name, qsizetype(length)));
}

// A mail folder's order: names compared as text, without regard to
// case, in the language of the run; names the text holds equal (such as
// those differing only in case) ordered by their bytes.
class NameOrder
{
public:
    NameOrder()
    {
        // The C collation compares code units and would keep the letter
        // case; the case is folded beforehand instead.
        m_fold = m_collator.locale().language() == QLocale::C;
        if (!m_fold)
            m_collator.setCaseSensitivity(Qt::CaseInsensitive);
    }

    // The form of a name that compare() takes.
    QString prepared(QStringView name) const
    {
        return m_fold ? name.toString().toCaseFolded() : name.toString();
    }
    // a before b, of two prepared names; bytesLess() decides between names
    // the text holds equal. Such ties are rare, so their bytes are only
    // looked at when one is met.
    template <typename BytesLess>
    bool less(QStringView a, QStringView b, BytesLess bytesLess) const
    {
        // Comparing directly costs less than making a sort key per name and
        // gives the same order.
        const int c = m_fold ? a.compare(b) : m_collator.compare(a, b);
        return c != 0 ? c < 0 : bytesLess();
    }

private:
    QCollator m_collator;
    bool m_fold = false;
};

// Names prepared for comparing, in one buffer: sorting 100,000 names makes
// no allocation per name.
class PreparedNames
{
public:
    void add(const NameOrder &order, QStringView name)
    {
        m_starts.push_back(m_text.size());
        m_text += order.prepared(name);
    }
    QStringView at(qsizetype i) const
    {
        const qsizetype end = size_t(i) + 1 < m_starts.size() ? m_starts[size_t(i) + 1] : m_text.size();
        return QStringView(m_text).sliced(m_starts[size_t(i)], end - m_starts[size_t(i)]);
    }
    void reserve(qsizetype count) { m_starts.reserve(size_t(count)); }

private:
    QString m_text;
    std::vector<qsizetype> m_starts;
};

// Sorts positions by their names; nameAt gives a name's text, bytesAt the
// bytes the folder holds.
template <typename NameAt, typename BytesAt>
void SortNames(const NameOrder &order, std::vector<qsizetype> &positions, NameAt nameAt, BytesAt bytesAt)
{
    if (positions.size() < 2)
        return;
    PreparedNames prepared;
    prepared.reserve(qsizetype(positions.size()));
    std::vector<qsizetype> slot(positions.size());
    for (size_t j = 0; j < positions.size(); ++j)
        prepared.add(order, nameAt(positions[j]));
    std::iota(slot.begin(), slot.end(), 0);
    std::sort(slot.begin(), slot.end(), [&](qsizetype a, qsizetype b) {
        return order.less(prepared.at(a), prepared.at(b),
                          [&] { return bytesAt(positions[size_t(a)]) < bytesAt(positions[size_t(b)]); });
    });
    std::vector<qsizetype> sorted(positions.size());
    for (size_t j = 0; j < slot.size(); ++j)
        sorted[j] = positions[size_t(slot[j])];
    positions = std::move(sorted);
}

QByteArrayView NameBytes(const NameList &names, qsizetype i)
{
    return QByteArrayView(names.at(i), qsizetype(names.length(i)));
}

} // namespace

std::vector<qsizetype> MailFolderOrder(const QStringList &names)
{
    std::vector<qsizetype> order(static_cast<size_t>(names.size()));
    std::iota(order.begin(), order.end(), 0);
    SortNames(
        NameOrder(), order, [&](qsizetype i) { return QStringView(names.at(i)); },
        [&](qsizetype i) { return QFile::encodeName(names.at(i)); });
    return order;
}

qsizetype MailFolderPlace(const QList<MailRow> &rows, QByteArrayView fileName)
{
    const NameOrder order;
    const QString name = order.prepared(DecodedName(fileName.data(), size_t(fileName.size())));
    const auto place = std::partition_point(rows.cbegin(), rows.cend(), [&](const MailRow &row) {
        const QByteArrayView listed = row.fileName();
        return order.less(order.prepared(DecodedName(listed.data(), size_t(listed.size()))), name,
                          [&] { return listed < fileName; });
    });
    return qsizetype(place - rows.cbegin());
}

namespace {

// A file she may not read is still told by its owner: another account's
// mail planted in her Received is marked as his.
uid_t OwnerOfUnreadable(int dirFd, const char *openName)
{
    struct stat st {};
    return ::fstatat(dirFd, openName, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_uid : 0;
}

} // namespace

MailRow ReadMailRowAt(int dirFd, const WriterPlace &place, QByteArrayView fileName)
{
    MailRow row;
    row.setFileName(fileName);
    std::string head;
    struct stat st {};
    uid_t writer = 0;
    const QByteArray openName = fileName.toByteArray();
    if (!ReadMailHeadAt(dirFd, openName.constData(), head, st, &place, &writer)) {
        row.readable = false;
        row.writer = OwnerOfUnreadable(dirFd, openName.constData());
        return row;
    }
    row.cut(QByteArrayView(head.data(), qsizetype(head.size())));
    row.writer = writer;
    return row;
}

namespace {

// Reads one listed file afresh into its row.
void ReadRow(int dirFd, const WriterPlace &place, const char *openName, std::string &head, MailRow &row,
             SummaryCache::Counts &counts, const timespec &settledBefore, Identity &identity, uint8_t &settled)
{
    ++counts.read;
    struct stat st {};
    settled = false;
    uid_t writer = 0;
    if (!ReadMailHeadAt(dirFd, openName, head, st, &place, &writer)) {
        row.clearFields();
        row.readable = false;
        row.writer = OwnerOfUnreadable(dirFd, openName);
        return;
    }
    row.cut(QByteArrayView(head.data(), qsizetype(head.size())));
    row.writer = writer;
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

// The display order of a listing (positions in names) whose names stood
// before at known (-1 for new ones) in the cached folder: the names kept
// keep their order, and only the new ones are sorted, then each put in its
// place. A folder that gained a few mails costs a few comparisons, not a
// sort of all its names.
std::vector<qsizetype> MergedOrder(const NameList &names, const std::vector<qsizetype> &known,
                                   const CachedFolder &old)
{
    std::vector<qsizetype> kept(old.size(), -1); // by old display position
    std::vector<qsizetype> added;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (known[size_t(i)] >= 0)
            kept[size_t(known[size_t(i)])] = i;
        else
            added.push_back(i);
    }
    std::erase(kept, -1);
    const NameOrder order;
    const auto decoded = [&](qsizetype i) { return DecodedName(names.at(i), names.length(i)); };
    SortNames(order, added, decoded, [&](qsizetype i) { return NameBytes(names, i); });
    if (kept.empty())
        return added;

    std::vector<qsizetype> merged;
    merged.reserve(size_t(names.size()));
    auto from = kept.cbegin();
    for (const qsizetype i : added) {
        const QString name = order.prepared(decoded(i));
        const auto place = std::lower_bound(from, kept.cend(), i, [&](qsizetype k, qsizetype) {
            return order.less(order.prepared(decoded(k)), name,
                              [&] { return NameBytes(names, k) < NameBytes(names, i); });
        });
        merged.insert(merged.end(), from, place);
        merged.push_back(i);
        from = place;
    }
    merged.insert(merged.end(), from, kept.cend());
    return merged;
}

// True when the folder lists the very names of the cached listing, in the
// same order: the display order then stands as it is.
bool SameListing(const NameList &names, const CachedFolder &folder)
{
    if (names.size() != folder.size())
        return false;
    for (qsizetype k = 0; k < folder.size(); ++k) {
        const uint32_t i = folder.listedAt[size_t(k)];
        if (QByteArrayView(names.at(i), qsizetype(names.length(i))) != folder.rows.at(k).fileName())
            return false;
    }
    return true;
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
    return detail::DecodeIndexFile(fd.get(), uint64_t(st.st_size), folderIno, detail::OrderKey());
}

} // namespace

QList<MailRow> SummaryCache::listFolder(int folderFd, const QByteArray *indexName)
{
    m_counts = {};
    FolderReader dir(folderFd);
    struct stat folderInfo {};
    if (!dir.valid() || ::fstat(dir.fd(), &folderInfo) != 0)
        throw MailError::ioError(dir.valid() ? errno : dir.error());
    // Who reads, and whether records count here: once for the whole folder.
    const WriterPlace place = WriterPlaceOf(folderInfo);
    const bool indexed = indexName && m_indexFolder.valid();
    std::unique_ptr<CachedFolder> &slot = m_folders[folderInfo.st_ino];
    if (!slot && indexed) {
        slot = LoadIndex(m_indexFolder.get(), *indexName, folderInfo.st_ino);
        m_counts.indexLoaded = slot != nullptr;
    }
    if (!slot)
        slot = std::make_unique<CachedFolder>();

    const NameList names = MailFileNames(dir);
    const qsizetype n = names.size();

    // Only a file read before a moment its last change is clearly older than
    // can be taken from memory later.
    timespec settledBefore = m_now();
    settledBefore.tv_sec -= SettleSeconds;
    std::string head;
    // Set when a file was read that can be kept: the index is then worth
    // writing anew.
    bool learned = false;

    if (SameListing(names, *slot)) {
        // The same names: their order stands, and only the files whose
        // identity changed (or that had not settled) are read again.
        CachedFolder &folder = *slot;
        for (qsizetype k = 0; k < n; ++k) {
            const char *openName = names.at(folder.listedAt[size_t(k)]);
            Identity &identity = folder.identities[size_t(k)];
            uint8_t &settled = folder.settled[size_t(k)];
            if (settled && Unchanged(dir.fd(), openName, identity)) {
                ++m_counts.reused;
                continue;
            }
            MailRow row = folder.rows.at(k); // its name; the rest is read afresh
            ReadRow(dir.fd(), place, openName, head, row, m_counts, settledBefore, identity, settled);
            learned |= bool(settled);
            if (!(row == folder.rows.at(k)))
                folder.rows[k] = std::move(row);
        }
    } else {
        CachedFolder &old = *slot;
        QHash<QByteArrayView, qsizetype> oldPositions;
        oldPositions.reserve(old.size());
        for (qsizetype k = 0; k < old.size(); ++k)
            oldPositions.insert(old.rows.at(k).fileName(), k);
        // Where each listed name stood before (-1 for a new one).
        std::vector<qsizetype> known(static_cast<size_t>(n), -1);
        for (qsizetype i = 0; i < n; ++i)
            known[size_t(i)] = oldPositions.value(NameBytes(names, i), -1);
        oldPositions = {};
        const std::vector<qsizetype> order = MergedOrder(names, known, old);
        auto fresh = std::make_unique<CachedFolder>();
        fresh->resize(n);
        // The files are visited in the order shown, not in the folder's own
        // (hashed) order: names made one after another sit close together on
        // disk and in the kernel's tables, which makes a large folder markedly
        // cheaper to go through.
        for (qsizetype k = 0; k < n; ++k) {
            const qsizetype i = order[size_t(k)];
            fresh->listedAt[size_t(k)] = uint32_t(i);
            const char *openName = names.at(i);
            const qsizetype before = known[size_t(i)];
            if (before >= 0) {
                if (old.settled[size_t(before)] && Unchanged(dir.fd(), openName, old.identities[size_t(before)])) {
                    fresh->rows[k] = old.rows.at(before); // shared, nothing copied
                    fresh->identities[size_t(k)] = old.identities[size_t(before)];
                    fresh->settled[size_t(k)] = true;
                    ++m_counts.reused;
                    continue;
                }
            }
            MailRow &row = fresh->rows[k];
            row.setFileName(NameBytes(names, i));
            ReadRow(dir.fd(), place, openName, head, row, m_counts, settledBefore, fresh->identities[size_t(k)],
                    fresh->settled[size_t(k)]);
            learned |= bool(fresh->settled[size_t(k)]);
        }
        slot = std::move(fresh);
    }

    // Written whole under a temporary name and renamed over the old one: a
    // crash leaves one or the other, and of two writers at once the later
    // one's stands. Not flushed to the disk: a file lost to a power cut is
    // only a cache rebuilt on the next view.
    if (indexed && learned) {
        const QByteArray key = detail::OrderKey();
        m_counts.indexWritten = ReplaceFileAt(m_indexFolder.get(), indexName->constData(), [&](const auto &put) {
                                    return detail::EncodeIndex(*slot, folderInfo.st_ino, key, put);
                                }) == 0;
    }
    return slot->rows;
}

} // namespace quill

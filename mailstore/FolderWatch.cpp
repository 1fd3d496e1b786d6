/*
 * Watches one open mail folder for entries that are made, removed or renamed, and brings a sorted
 * listing of mail rows up to date with what it saw. The constructor first tries a fanotify mark on
 * the descriptor, then an inotify watch through the process's own /proc descriptor link. If both
 * fail, only polling is left. m_method records which way was taken, and takeEvents uses it to pick
 * a reader. Each reader empties the nonblocking queue into names or a rescan flag.
 * ApplyFolderEvents then checks every name against the folder itself.
 */
#include "mailstore/FolderWatch.h"

#include "mailstore/MailFolderOrder.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quill {

namespace {

// Only changes to entries inside the folder are asked for; a lost queue or an unknown layout is
// handled in readFanotify.
constexpr uint64_t FanotifyMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO;
// The two self events make readInotify ask for a rescan; IN_EXCL_UNLINK drops events for children
// that are already unlinked.
constexpr uint32_t InotifyMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_EXCL_UNLINK;

bool Differ(const timespec &a, const timespec &b)
{
    // Both fields are compared, so a change within the same second still counts.
    return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec;
}

// File systems only this computer writes to: their events tell everything.
bool IsLocalDisk(int folderFd)
{
    struct statfs fs {};
    // A file system that cannot be queried counts as not local, so the caller keeps polling.
    if (::fstatfs(folderFd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

FolderWatch::FolderWatch(int folderFd, Kernel kernel)
    : m_folder(folderFd)
{
    // Stores the folder's current times so the first poll reports only later changes; the result
    // is discarded here.
    changedSincePoll();
    // Names of the folder's entries come with each event, given with the
    // folder's own handle; the mark is on the descriptor itself.
    Fd fan(kernel == Kernel::Best ? ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_NONBLOCK
                                                        | FAN_CLOEXEC,
                                                    O_RDONLY | O_CLOEXEC)
                                  : -1);
    // With a null path, the mark goes on the object folderFd refers to; on any failure, fan closes
    // at scope end and inotify is tried.
    if (fan.valid() && ::fanotify_mark(fan.get(), FAN_MARK_ADD, FanotifyMask, folderFd, nullptr) == 0) {
        m_events = std::move(fan);
        m_method = "fanotify";
        // Even with a kernel watch, a network volume still needs polling.
        m_needsPoll = !IsLocalDisk(folderFd);
        return;
    }
    Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // For folderFd 7 this is "/proc/self/fd/7".
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(folderFd);
    struct stat watched {};
    struct stat opened {};
    // The link leads to the opened folder itself; a stat through the same
    // link, checked against the descriptor, makes sure it did.
    if (in.valid() && ::inotify_add_watch(in.get(), self.constData(), InotifyMask) >= 0
        && ::stat(self.constData(), &watched) == 0 && ::fstat(folderFd, &opened) == 0
        && watched.st_ino == opened.st_ino && watched.st_dev == opened.st_dev) {
        // When this test fails, the defaults stand: no events descriptor, method "poll" and
        // m_needsPoll true.
        m_events = std::move(in);
        m_method = "inotify";
        m_needsPoll = !IsLocalDisk(folderFd);
    }
}

FolderEvents FolderWatch::takeEvents()
{
    FolderEvents events;
    if (!m_events.valid())
        return events;
    // The text is compared, not the pointer, so the literal set in the constructor picks the
    // reader.
    if (std::strcmp(m_method, "fanotify") == 0)
        readFanotify(events);
    else
        readInotify(events);
    // Sorting first lets unique drop every repeat. A file made and then removed leaves one name,
    // and ApplyFolderEvents asks the folder which case holds now.
    std::sort(events.names.begin(), events.names.end());
    events.names.erase(std::unique(events.names.begin(), events.names.end()), events.names.end());
    return events;
}

void FolderWatch::readFanotify(FolderEvents &events)
{
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(m_events.get(), buffer, sizeof buffer);
        // On the nonblocking descriptor, end of data or EAGAIN ends the drain; only EINTR retries.
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return;
        }
        // An event carrying a name has any length, so the next one may
        // stand unaligned: each header is copied out, never read in place.
        for (ssize_t offset = 0; offset + ssize_t(sizeof(fanotify_event_metadata)) <= got;) {
            fanotify_event_metadata event;
            std::memcpy(&event, buffer + offset, sizeof event);
            // A length shorter than the header or running past the bytes read ends this buffer, so
            // event_len 0 cannot loop forever.
            if (event.event_len < sizeof event || offset + ssize_t(event.event_len) > got)
                break;
            const char *start = buffer + offset;
            offset += ssize_t(event.event_len);
            // Names may be missing here, so the whole folder is compared instead.
            if (event.vers != FANOTIFY_METADATA_VERSION || (event.mask & FAN_Q_OVERFLOW)) {
                events.rescan = true;
                continue;
            }
            // The records after the header: the folder's handle, then the
            // entry's name.
            const char *at = start + event.metadata_len;
            const char *end = start + event.event_len;
            while (at + sizeof(fanotify_event_info_header) <= end) {
                fanotify_event_info_header header;
                std::memcpy(&header, at, sizeof header);
                if (header.len < sizeof header || at + header.len > end)
                    break;
                if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
                    // A DFID_NAME record holds the info header and fsid, then a struct file_handle
                    // beginning with handle_bytes, then the entry's name.
                    const char *handle = at + sizeof(fanotify_event_info_fid);
                    unsigned int handleBytes = 0;
                    std::memcpy(&handleBytes, handle, sizeof handleBytes);
                    // The name follows the handle's fixed part and its handle_bytes bytes. A
                    // handle of 8 bytes puts the name sizeof(file_handle) + 8 bytes past handle.
                    const char *name = handle + sizeof(file_handle) + handleBytes;
                    const char *recordEnd = at + header.len;
                    if (name < recordEnd) {
                        // Bounded by the record's end, so a name without a NUL stops there.
                        const size_t length = ::strnlen(name, size_t(recordEnd - name));
                        events.names.emplace_back(name, qsizetype(length));
                    }
                }
                at += header.len;
            }
        }
    }
}

void FolderWatch::readInotify(FolderEvents &events)
{
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(m_events.get(), buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char *name = buffer + at + sizeof(inotify_event);
            // The cursor moves before the event is judged. len counts the name with its padding
            // NULs, which strnlen trims below.
            at += ssize_t(sizeof(inotify_event) + event.len);
            // IN_IGNORED arrives when the watch ends, such as when the folder is removed.
            if (event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                events.rescan = true;
            else if (event.len > 0)
                events.names.emplace_back(name, qsizetype(::strnlen(name, event.len)));
        }
    }
}

bool FolderWatch::changedSincePoll()
{
    struct stat st {};
    if (::fstat(m_folder, &st) != 0)
        return false;
    // Either time moving counts; both are stored even when unchanged.
    const bool changed = Differ(st.st_ctim, m_ctime) || Differ(st.st_mtim, m_mtime);
    m_ctime = st.st_ctim;
    m_mtime = st.st_mtim;
    return changed;
}

bool IsMailFileAt(int folderFd, const QByteArray &name)
{
    struct stat st {};
    // The empty-name and '/' checks come before fstatat, keeping the lookup inside the folder;
    // with AT_SYMLINK_NOFOLLOW, a link fails S_ISREG.
    return !name.isEmpty() && name[0] != '.' && !name.contains('/')
        && ::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

qsizetype FindListedName(const QList<MailRow> &rows, QByteArrayView name)
{
    const qsizetype place = MailFolderPlace(rows, name);
    // MailFolderPlace gives the first row not before name, so it is a match only if that row's
    // name is equal. For rows a and c and the name b, the place is 1, c differs, and the result is
    // -1.
    return place < rows.size() && rows.at(place).fileName() == name ? place : -1;
}

bool ApplyFolderEvents(int folderFd, const FolderEvents &events, QList<MailRow> &rows,
                       const std::function<MailRow(const MailRow &)> &shown)
{
    std::vector<QByteArray> arrived;
    bool changed = false;
    if (events.rescan) {
        const QList<QByteArray> names = MailFileNamesAt(folderFd);
        QSet<QByteArray> present(names.cbegin(), names.cend());
        QSet<QByteArray> listed;
        listed.reserve(rows.size());
        const qsizetype before = rows.size();
        // Rows whose files are no longer mail files of the folder are dropped; changed counts
        // them.
        rows.removeIf([&](const MailRow &row) { return !present.contains(row.fileName().toByteArray()); });
        changed = rows.size() != before;
        for (const MailRow &row : std::as_const(rows))
            listed.insert(row.fileName().toByteArray());
        // Each folder name not still listed is read below, and no listed file is read again.
        for (const QByteArray &name : names) {
            if (!listed.contains(name))
                arrived.push_back(name);
        }
    } else {
        // The folder decides, not the event kind. A listed name that is no longer a mail file
        // leaves, an unlisted mail file arrives, and the other cases change nothing.
        for (const QByteArray &name : events.names) {
            const qsizetype at = FindListedName(rows, name);
            const bool mail = IsMailFileAt(folderFd, name);
            if (at >= 0 && !mail) {
                rows.removeAt(at);
                changed = true;
            } else if (at < 0 && mail) {
                arrived.push_back(name);
            }
        }
    }
    // The writer place is looked up only when some file must be read.
    const WriterPlace place = arrived.empty() ? WriterPlace{} : WriterPlaceOf(folderFd);
    for (const QByteArray &name : arrived) {
        MailRow row = ReadMailRowAt(folderFd, place, name);
        // Each insert searches rows that already hold earlier arrivals, so the order holds; shown,
        // when set, makes the row that is listed.
        rows.insert(MailFolderPlace(rows, name), shown ? shown(row) : std::move(row));
        changed = true;
    }
    return changed;
}

} // namespace quill

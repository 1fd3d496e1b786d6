#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailRow.h"

#include <QByteArray>
#include <QList>

#include <ctime>
#include <functional>
#include <vector>

namespace quill {

// What a folder watch saw since it was last asked: the names of entries
// that came or went (a name may stand for either; the folder tells which),
// or that the names could not all be told (a full queue, a poll that only
// knows the folder changed), when the folder must be read again.
struct FolderEvents
{
    std::vector<QByteArray> names;
    bool rescan = false;

    bool empty() const { return names.empty() && !rescan; }
};

// Follows one open folder: the mailbox's list, the watcher's Received.
//
// The folder itself is watched, through the descriptor the caller opened
// and checked: a fanotify mark on that descriptor (no path is looked up at
// all). Where fanotify is not offered, an inotify watch on
// /proc/self/fd/N: the only path looked up is this process's own
// descriptor table, which no other account can change, and it leads to the
// opened folder whatever is renamed in the tree. Either way the kernel
// reports entries as they are made and removed on this computer, with no
// CPU spent while nothing happens.
//
// Another computer's writes to a network volume raise no event there: the
// caller also polls (changedSincePoll) every PollSeconds, one fstat of the
// same descriptor comparing the folder's change and modification times.
class FolderWatch
{
public:
    // How the kernel is asked: the best it offers, or inotify alone (the
    // way taken where fanotify is refused).
    enum class Kernel { Best, InotifyOnly };

    // folderFd stays the caller's and must outlive the watch.
    explicit FolderWatch(int folderFd, Kernel kernel = Kernel::Best);

    // The descriptor that becomes readable when events wait (for a socket
    // notifier or poll()); -1 when the kernel watches nothing (poll only).
    int eventFd() const { return m_events.get(); }
    // How the folder is watched, for messages and tests: "fanotify",
    // "inotify" or "poll".
    const char *method() const { return m_method; }
    // Whether the caller must poll too: no kernel watch, or a file system
    // other than a local disk's (where another computer may write).
    bool needsPoll() const { return m_needsPoll; }

    // Hands over the kernel watch's descriptor (for CloseAside: closing it
    // waits for the kernel); the watch sees nothing more.
    Fd releaseEvents() { return std::move(m_events); }

    // The events waiting, without blocking.
    FolderEvents takeEvents();

    // True when the folder's times moved since the last call (or since the
    // watch began); a folder that cannot be looked at counts as unchanged.
    bool changedSincePoll();

    static constexpr int PollSeconds = 5;

private:
    void readFanotify(FolderEvents &events);
    void readInotify(FolderEvents &events);

    int m_folder;
    Fd m_events;
    const char *m_method = "poll";
    bool m_needsPoll = true;
    timespec m_ctime{};
    timespec m_mtime{};
};

// A listing (rows in a mail folder's order, as SummaryCache::list gives
// them) brought up to date with what a watch saw, without listing the
// folder again: each named entry that is now a mail file of the folder
// (a plain file, not hidden) and not listed is read and put in its place;
// each listed name that is no longer one leaves. A rescan compares the
// folder's names with the listing instead (no file already listed is
// read). Returns true when the rows changed.
// shown makes the row listed for a file read (by default the row itself).
bool ApplyFolderEvents(int folderFd, const FolderEvents &events, QList<MailRow> &rows,
                       const std::function<MailRow(const MailRow &)> &shown = {});

// Whether a name of an open folder is a mail file there: a plain file
// (never a link), its name not hidden.
bool IsMailFileAt(int folderFd, const QByteArray &name);

// The position of a name in a listing, or -1.
qsizetype FindListedName(const QList<MailRow> &rows, QByteArrayView name);

} // namespace quill

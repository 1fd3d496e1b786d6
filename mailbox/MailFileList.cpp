#include "MailFileList.h"

#include "MailList.h"

#include "mailstore/CloseAside.h"
#include "mailstore/FolderWatch.h"
#include "mailstore/MailError.h"
#include "platform/Platform.h"

#include <QSocketNotifier>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailbox {

MailFileList::MailFileList(QObject *parent)
    : QObject(parent)
{
    // The summaries outlive the run there, so that the first view of a big
    // folder reads only what is new.
    m_cache.setIndexFolder(quill::platform().openCacheFolder());
    // A delivery names a mail only when it is whole, so a short pause only
    // gathers what arrives together.
    m_gather.setSingleShot(true);
    m_gather.setInterval(150);
    connect(&m_gather, &QTimer::timeout, this, [this] { follow(); });
    m_poll.setInterval(quill::FolderWatch::PollSeconds * 1000);
    connect(&m_poll, &QTimer::timeout, this, [this] { follow(true); });
}

MailFileList::~MailFileList() = default;

void MailFileList::watchFolder()
{
    m_events.reset();
    // Its descriptor is closed on another thread: closing waits for the
    // kernel to retire the watch, longer than the window may stall.
    if (m_watch)
        quill::CloseAside(m_watch->releaseEvents());
    m_watch.reset();
    m_gather.stop();
    m_poll.stop();
    if (!m_folder.valid())
        return;
    m_watch = std::make_unique<quill::FolderWatch>(m_folder.get());
    if (m_watch->eventFd() >= 0) {
        m_events = std::make_unique<QSocketNotifier>(m_watch->eventFd(), QSocketNotifier::Read);
        connect(m_events.get(), &QSocketNotifier::activated, this, [this] {
            if (!m_gather.isActive())
                m_gather.start();
        });
    }
    if (m_watch->needsPoll())
        m_poll.start();
}

bool MailFileList::follow(bool poll)
{
    if (!m_watch)
        return false;
    quill::FolderEvents events = m_watch->takeEvents();
    if (poll && m_watch->changedSincePoll())
        events.rescan = true;
    if (events.empty())
        return false;
    const QList<quill::MailRow> before = m_rows;
    try {
        if (!quill::ApplyFolderEvents(m_folder.get(), events, m_rows,
                                      [this](const quill::MailRow &row) { return shownRow(row); }))
            return false;
    } catch (const quill::MailError &) {
        // The folder cannot be read just now (a volume away): the list
        // stays as it was, and the next poll tries again.
        m_rows = before;
        return false;
    }
    emit followed(before);
    return true;
}

quill::MailRow MailFileList::shownRow(const quill::MailRow &row) const
{
    // A file another account planted may be unreadable or no mail at all:
    // it gets a row of its own that says so, and hides nothing after it.
    if (row.readable && row.mail)
        return row;
    return PlaceholderRow(row, quill::platform().dateTimeFormats());
}

void MailFileList::list(quill::UserFolder folder)
{
    m_showsResults = false;
    m_resultFolders.clear();
    m_resultFolderFds = {};
    m_folder = std::move(folder.fd);
    m_directory = std::move(folder.path);
    m_indexName = quill::SummaryCache::IndexName(m_directory);
    // Watched before it is read: nothing that arrives meanwhile is missed.
    watchFolder();
    try {
        reread();
    } catch (...) {
        m_folder.reset();
        watchFolder();
        throw;
    }
}

void MailFileList::showResults(const QList<quill::SearchHit> &hits, std::array<quill::Fd, 3> folders)
{
    m_showsResults = true;
    m_folder.reset();
    watchFolder();
    m_directory.clear();
    m_resultFolderFds = std::move(folders);
    m_rows.clear();
    m_resultFolders.clear();
    m_rows.reserve(hits.size());
    m_resultFolders.reserve(size_t(hits.size()));
    for (const quill::SearchHit &hit : hits) {
        m_rows.append(hit.row);
        m_resultFolders.push_back(hit.folder);
    }
}

int MailFileList::folderFd(int position) const
{
    if (!m_showsResults)
        return m_folder.get();
    if (position < 0 || size_t(position) >= m_resultFolders.size())
        return -1;
    return m_resultFolderFds[size_t(m_resultFolders[size_t(position)])].get();
}

void MailFileList::reread()
{
    if (m_showsResults) {
        // A result whose file left its folder (deleted, archived) leaves
        // the list; nothing new comes in until the next search.
        QList<quill::MailRow> rows;
        std::vector<quill::MailFolder> folders;
        for (qsizetype i = 0; i < m_rows.size(); ++i) {
            struct stat st {};
            if (::fstatat(folderFd(int(i)), m_rows.at(i).fileName().toByteArray().constData(), &st,
                          AT_SYMLINK_NOFOLLOW) == 0) {
                rows.append(m_rows.at(i));
                folders.push_back(m_resultFolders[size_t(i)]);
            }
        }
        m_rows = std::move(rows);
        m_resultFolders = std::move(folders);
        return;
    }
    // Dropped first, so that a listing that fails leaves no stale rows.
    m_rows.clear();
    m_rows = m_cache.list(m_folder.get(), m_indexName);
    // A file another account planted may be unreadable or no mail at all:
    // it gets a row of its own that says so, and hides nothing after it.
    std::optional<quill::DateTimeFormats> formats;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const quill::MailRow &row = m_rows.at(i);
        if (row.readable && row.mail)
            continue;
        if (!formats)
            formats = quill::platform().dateTimeFormats();
        m_rows[i] = PlaceholderRow(row, *formats);
    }
}

QString MailFileList::name(int position) const
{
    if (position < 0 || position >= m_rows.size())
        return {};
    return m_rows.at(position).name();
}

QByteArray MailFileList::fileName(int position) const
{
    if (position < 0 || position >= m_rows.size())
        return {};
    return m_rows.at(position).fileName().toByteArray();
}

quill::MailSummary MailFileList::summary(int position) const
{
    return m_rows.at(position).summary();
}

} // namespace mailbox

#include "MailFileList.h"

#include "MailList.h"

#include "mailstore/MailError.h"
#include "mailstore/Trash.h"
#include "platform/Platform.h"

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailbox {

MailFileList::MailFileList(QWidget *parent)
    : QWidget(parent)
{
    setVisible(false);
    setFocusPolicy(Qt::NoFocus);
    // The summaries outlive the run there, so that the first view of a big
    // folder reads only what is new.
    m_cache.setIndexFolder(quill::platform().openCacheFolder());
}

void MailFileList::list(quill::Fd folder, const QString &shownPath)
{
    m_showsResults = false;
    m_resultFolders.clear();
    m_resultFolderFds = {};
    m_folder = std::move(folder);
    m_directory = shownPath;
    m_indexName = quill::SummaryCache::IndexName(shownPath);
    reread();
}

void MailFileList::showResults(const QList<quill::SearchHit> &hits, std::array<quill::Fd, 3> folders)
{
    m_showsResults = true;
    m_folder.reset();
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

std::optional<QByteArray> MailFileList::moveToTrash(int position, quill::MailFolder origin, int trashFd,
                                                   const QDateTime &now) const
{
    const QByteArray name = fileName(position);
    if (name.isEmpty())
        return std::nullopt;
    try {
        return quill::MoveToTrashAt(folderFd(position), origin, name, trashFd, now);
    } catch (const quill::MailError &) {
        return std::nullopt;
    }
}

quill::MailSummary MailFileList::summary(int position) const
{
    return m_rows.at(position).summary();
}

} // namespace mailbox

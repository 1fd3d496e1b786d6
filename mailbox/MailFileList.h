#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <array>
#include <memory>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

namespace quill {
class FolderWatch;
}

namespace mailbox {

// The hidden file list of the main window, held by the mailbox session:
// the last listing of a mail folder, the reference for every position in
// the list. It holds the folder it listed open, so that showing and
// deleting reach the files of that very folder, whatever is renamed in the
// tree meanwhile.
//
// A listing brings the header fields of every listed file with it, cut in
// the same pass; a file left unchanged since an earlier listing in this
// run is not read again. The rows are shared with that memory, so holding
// them here costs nothing more.
class MailFileList : public QObject
{
    Q_OBJECT

public:
    explicit MailFileList(QObject *parent = nullptr);
    ~MailFileList() override;

    // Lists an open folder afresh and keeps it (throws MailError when it
    // cannot); its path names it in messages.
    void list(quill::UserFolder folder);
    // Lists the same folder again (search results: keeps those whose
    // files are still there).
    void reread();

    // Holds search results instead of a listing: mails of the three
    // folders, each reached through its own folder's descriptor (folders:
    // by MailFolder, invalid for one that could not be opened).
    void showResults(const QList<quill::SearchHit> &hits, std::array<quill::Fd, 3> folders);
    bool showsResults() const { return m_showsResults; }
    // The folder of the mail at position among search results.
    quill::MailFolder resultFolder(int position) const { return m_resultFolders.at(size_t(position)); }

    QString directory() const { return m_directory; }
    // The folder listed, or the folder of a result.
    int folderFd() const { return m_folder.get(); }
    int folderFd(int position) const;
    int count() const { return int(m_rows.size()); }
    QString name(int position) const;
    // The file's name as the folder holds it.
    QByteArray fileName(int position) const;

    // The listed rows, in listing order.
    const QList<quill::MailRow> &rows() const { return m_rows; }
    // The summary of the file at position, as cut when it was listed (for a
    // file that cannot be read or is no mail, the fields its row shows).
    quill::MailSummary summary(int position) const;
    // How many files the last listing read afresh and took from memory.
    quill::SummaryCache::Counts cacheCounts() const { return m_cache.lastCounts(); }

    // Takes in at once what the folder's watch saw (the window's thread
    // otherwise does so a moment after the kernel tells, or at the poll of
    // a network volume); true when the rows changed, and followed() was
    // emitted.
    bool follow(bool poll = false);

signals:
    // The folder listed gained or lost mails while it was shown: the rows
    // are up to date; before holds those that were listed until now.
    void followed(const QList<quill::MailRow> &before);

private:
    void watchFolder();
    quill::MailRow shownRow(const quill::MailRow &row) const;

    quill::Fd m_folder;
    bool m_showsResults = false;
    std::array<quill::Fd, 3> m_resultFolderFds;
    std::vector<quill::MailFolder> m_resultFolders; // by position
    QString m_directory;
    QByteArray m_indexName;
    QList<quill::MailRow> m_rows;
    quill::SummaryCache m_cache;
    // While a folder (not search results) is listed: its watch, the
    // notifier of its kernel events, the pause that takes a burst of
    // arrivals as one, and the poll of a network volume.
    std::unique_ptr<quill::FolderWatch> m_watch;
    std::unique_ptr<QSocketNotifier> m_events;
    QTimer m_gather;
    QTimer m_poll;
};

} // namespace mailbox

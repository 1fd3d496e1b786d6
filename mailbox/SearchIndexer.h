#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <array>
#include <deque>
#include <memory>
#include <optional>

namespace mailbox {

// Keeps the user's search index in step with her three folders. The files
// a view finds new are read and indexed on a thread of its own at the
// lowest priority (CPU and disk), so that building the index for years of
// mail never holds up the window; a search runs on the caller's thread
// and sees what is indexed so far.
class SearchIndexer : public QThread
{
    Q_OBJECT

public:
    // cacheFolder: the user's own cache folder (checked to be hers);
    // userFolderPath names her mail, and so the index.
    SearchIndexer(quill::Fd cacheFolder, const QString &userFolderPath, QObject *parent = nullptr);
    ~SearchIndexer() override;

    // A view listed the folder: the files new since are indexed in the
    // background. The descriptor is duplicated.
    void folderViewed(quill::MailFolder folder, int folderFd);

    struct Result
    {
        bool available = false; // false: there is no index to search
        QList<quill::SearchHit> hits; // the newest found
        qsizetype total = 0;          // all found
        int percent = 100;      // of the listed mails that are indexed
    };
    // Brings the index in step with the folders (descriptors by folder, -1
    // for one that is missing) and searches it. A handful of new mails is
    // indexed here and now, so that a mail that just arrived is found; more
    // are left to the background.
    Result search(const QString &query, const std::array<int, 3> &folderFds);

protected:
    void run() override;

private:
    struct Work
    {
        quill::MailFolder folder;
        std::shared_ptr<quill::Fd> folderFd;
        quill::ListedFile file;
    };

    // Under m_lock.
    void queue(quill::MailFolder folder, const std::shared_ptr<quill::Fd> &folderFd,
               std::vector<quill::ListedFile> files);
    std::shared_ptr<quill::Fd> takeViewed(quill::MailFolder &folder);

    // Held around every use of the index and the work queue. A view only
    // takes m_viewedLock, so that it never waits for the index.
    QMutex m_lock;
    QMutex m_viewedLock;
    QWaitCondition m_wake;
    quill::Fd m_cacheFolder;
    QString m_userFolderPath;
    std::unique_ptr<quill::MailSearchIndex> m_index;
    std::array<std::shared_ptr<quill::Fd>, 3> m_viewed; // listed by a view, not yet applied (m_viewedLock)
    bool m_opening = false; // the thread is opening the index (it reads every document's name)
    std::deque<Work> m_work;
    bool m_stop = false;
};

} // namespace mailbox

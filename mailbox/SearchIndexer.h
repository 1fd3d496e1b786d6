#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace mailbox {

// Keeps the user's search index in step with her three folders. The files
// a view finds new are read and indexed on a thread of its own at the
// lowest priority (CPU and disk), newest first, so that building the index
// for years of mail never holds up the window. A search (on a thread of the
// caller's, never the window's) asks the index and reads itself what is not
// indexed yet, so that it is complete from the first moment.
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
        bool cancelled = false;
        QList<quill::SearchHit> hits; // the newest found
        qsizetype total = 0;          // all found
        int percent = 100;      // of the listed mails that are indexed
    };
    // Brings the index in step with the folders (descriptors by folder, -1
    // for one that is missing), searches it and reads the mails it does not
    // hold yet. Stops early when cancel turns true; progress is told the
    // share done (0 to 100) now and then, and foundSoFar what is found so far
    // (newest first, as the result will be) once the index has answered and
    // then every so often while the rest is read. Safe to call from any
    // thread.
    Result search(const QString &query, const std::array<int, 3> &folderFds,
                  const std::atomic<bool> *cancel = nullptr, const std::function<void(int)> &progress = {},
                  const std::function<void(const Result &)> &foundSoFar = {});

    // A function called on the indexer's thread (under its lock) each time
    // indexed() is emitted: for a listener on another thread that must not
    // be sent a queued call, whose event would be made on this thread's
    // heap and freed on the other's. Empty: none.
    void setOnIndexed(std::function<void()> onIndexed);

signals:
    // Every mail listed is in the index now (told from the indexer's
    // thread, each time the background runs out of work).
    void indexed();

protected:
    void run() override;

private:
    struct Work
    {
        quill::MailFolder folder;
        std::shared_ptr<quill::Fd> folderFd;
        quill::ListedFile file;
        int64_t moment = 0;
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
    std::array<quill::Fd, 3> m_viewed; // listed by a view, not yet applied (m_viewedLock)
    bool m_opening = false; // the thread is opening the index (it reads every document's name)
    // A list, whose every block is made by the thread that queues: an empty
    // deque already holds blocks, of the thread that made the indexer.
    std::list<Work> m_work;
    bool m_stop = false;
    std::function<void()> m_onIndexed; // (m_lock)
};

} // namespace mailbox

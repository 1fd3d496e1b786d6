#pragma once

#include "SearchIndexer.h"

#include "mailstore/Fd.h"

#include <QObject>
#include <QString>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mailbox {

// One search of the three folders at a time, run off the caller's thread,
// for a view that only shows what it tells: what is found so far as it is
// found (once the index has answered, then as the mails it does not hold
// yet are read), the share done, and the whole answer. A new search or
// stop() ends the one that runs, and nothing more of it is told. While its
// answer is shown and the index was not complete, the search runs again
// once the index is, so that the view follows.
class SearchRun : public QObject
{
    Q_OBJECT

public:
    // The indexer outlives this.
    explicit SearchRun(SearchIndexer &indexer, QObject *parent = nullptr);
    ~SearchRun() override;
    SearchRun(const SearchRun &) = delete;
    SearchRun &operator=(const SearchRun &) = delete;

    // Searches the folders (by MailFolder; invalid where one cannot be
    // opened), stopping the search that runs.
    void start(const QString &query, std::array<quill::Fd, 3> folders);
    // Stops the search that runs, and the following of an answer shown.
    void stop();
    bool running() const { return m_current != nullptr; }
    // The query of the search that runs or was last told.
    QString query() const { return m_query; }
    // The folders searched, opened again for a view of the answer.
    std::array<quill::Fd, 3> folders() const;

signals:
    void runningChanged(bool running);
    // The share of the mails not yet indexed that were read (0 to 100).
    void progress(int percent);
    // What is found so far (newest first); complete when done. A result
    // that is not available means there is no index to search.
    void found(const mailbox::SearchIndexer::Result &result, bool done);

private:
    struct Run;
    void launch();
    // Takes in what the search thread made: the view is shown a copy made
    // here, and the original goes back to be freed there.
    void told(const std::shared_ptr<Run> &run, SearchIndexer::Result &&made, bool done);
    void giveBack(SearchIndexer::Result &&made);
    // Runs the search again once the index is complete.
    void indexComplete();
    // The thread that searches: one search after another, the latest asked.
    void work();
    // On the search thread: frees what the view gave back.
    void freeGivenBack();

    SearchIndexer &m_indexer;
    QString m_query;
    std::array<quill::Fd, 3> m_folders;
    std::shared_ptr<Run> m_current;
    // The answer shown was made before the index was complete.
    bool m_follow = false;
    // The index was completed while the search ran.
    bool m_completedMeanwhile = false;
    // One thread for every search, so that the window's thread never waits
    // for one to end (joining a thread waits for it to be given a core).
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<Run> m_next; // asked, not yet taken (m_mutex)
    bool m_quit = false;         // (m_mutex)
    // Answers the view is done with, freed by the thread that made them:
    // freeing another thread's memory takes the lock of that thread's heap,
    // which the search thread, below the window's priority, may hold while
    // it waits for a core. (m_mutex)
    std::vector<SearchIndexer::Result> m_givenBack;
    std::thread m_worker;
};

} // namespace mailbox

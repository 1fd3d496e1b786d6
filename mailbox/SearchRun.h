#pragma once

#include "SearchIndexer.h"

#include "mailstore/Fd.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

namespace mailbox {

// One search of the three folders at a time, run off the caller's thread,
// for a view that only shows what it tells: what is found so far as it is
// found (once the index has answered, then as the mails it does not hold
// yet are read), the share done, and the whole answer. A new search or
// stop() ends the one that runs, and nothing more of it is told. While its
// answer is shown and the index was not complete, the search runs again
// once the index is, so that the view follows.
//
// No memory crosses between the caller's thread and the search's: each
// copies what the other leaves in a slot they share and frees only what it
// made. Freeing (or growing) a block another thread made takes the lock of
// that thread's heap, which the search and the build, below the caller's
// priority, may hold while they wait for a core; and glibc hands a block
// freed on this thread out again here, so one such block goes on taking
// that lock long after (a queued call's event alone did).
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
    bool running() const { return m_running; }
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
    struct Asked
    {
        uint64_t serial = 0;
        QString query;
        std::array<quill::Fd, 3> folders;
    };

    void launch();
    // Hands the search's thread what to do next (serial 0: nothing).
    void ask(Asked asked);
    // The search's thread or the indexer left something in the slot.
    void take();
    void told(const SearchIndexer::Result &result, bool done);
    // Runs the search again once the index is complete.
    void indexComplete();
    // The thread that searches: one search after another, the latest asked.
    void work();
    // On the search's thread: leaves what it found (or how far it got) for
    // the caller's thread and wakes it. Nothing is allocated or freed under
    // the lock here, where it is taken most often; the caller's thread only
    // tries it, and never waits for a thread that holds it while it waits
    // for a core.
    void tell(int percent, const SearchIndexer::Result *found, bool done);
    void wake();

    SearchIndexer &m_indexer;
    QString m_query;
    std::array<quill::Fd, 3> m_folders;
    // The search asked last (numbered from 1), and whether it still runs.
    uint64_t m_serial = 0;
    bool m_running = false;
    // The answer shown was made before the index was complete.
    bool m_follow = false;
    // The index was completed while the search ran.
    bool m_completedMeanwhile = false;

    // Written by the other threads to wake this one (an eventfd: posting a
    // queued call would make an event on their heap for this thread to free).
    quill::Fd m_wakeFd;
    std::unique_ptr<QSocketNotifier> m_woken;
    // Set by the indexer's thread when the index is complete.
    std::atomic<bool> m_indexed {false};

    // One thread for every search, so that the caller's thread never waits
    // for one to end (joining a thread waits for it to be given a core).
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false; // (m_mutex)
    // The search asked and not yet taken (serial 0: none); the caller's
    // memory, which the search's thread copies. (m_mutex)
    Asked m_asked;
    // Stops the search that runs; written under m_mutex.
    std::atomic<bool> m_cancel {false};
    // What the search's thread told, of which search: its memory, freed by
    // it once the caller's thread has copied it. (m_mutex)
    struct Told
    {
        uint64_t serial = 0;
        int percent = -1; // -1: nothing new
        // In the order told, the last the whole answer once done; the first
        // copied of them already.
        std::list<SearchIndexer::Result> found;
        size_t copied = 0;
        bool done = false;
    };
    Told m_told;
    std::thread m_worker;
};

} // namespace mailbox

#include "SearchRun.h"

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mailbox {

namespace {

std::array<quill::Fd, 3> Duplicates(const std::array<quill::Fd, 3> &folders)
{
    std::array<quill::Fd, 3> copies;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].valid())
            copies[i] = quill::Fd(::fcntl(folders[i].get(), F_DUPFD_CLOEXEC, 0));
    }
    return copies;
}

// A share of the CPU below the window's (nice steps above the thread that
// made the search run). The window's thread hands the filling of tall
// areas to Qt's pool threads and waits for them: were this thread their
// equal, they could wait for a core behind it for tens of milliseconds,
// and the window with them.
constexpr int NiceBelowWindow = 5;

// The same answer in rows made on the calling thread.
SearchIndexer::Result Copied(const SearchIndexer::Result &made)
{
    SearchIndexer::Result copy = made;
    copy.hits = {};
    copy.hits.reserve(made.hits.size());
    for (const quill::SearchHit &hit : made.hits) {
        copy.hits.append(hit);
        copy.hits.back().row.copyBuffer();
    }
    return copy;
}

} // namespace

// What one search shares with its thread.
struct SearchRun::Run
{
    QString query;
    std::array<quill::Fd, 3> folders;
    std::atomic<bool> cancel {false};
};

SearchRun::SearchRun(SearchIndexer &indexer, QObject *parent)
    : QObject(parent), m_indexer(indexer), m_worker([this] { work(); })
{
    connect(&m_indexer, &SearchIndexer::indexed, this, &SearchRun::indexComplete);
}

SearchRun::~SearchRun()
{
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
        if (m_current)
            m_current->cancel = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

std::array<quill::Fd, 3> SearchRun::folders() const
{
    return Duplicates(m_folders);
}

void SearchRun::start(const QString &query, std::array<quill::Fd, 3> folders)
{
    m_query = query;
    m_folders = std::move(folders);
    launch();
}

void SearchRun::stop()
{
    m_follow = false;
    if (!m_current)
        return;
    m_current->cancel = true;
    m_current.reset();
    emit runningChanged(false);
}

void SearchRun::launch()
{
    const bool wasRunning = running();
    if (m_current)
        m_current->cancel = true;
    m_follow = false;
    m_completedMeanwhile = false;
    auto run = std::make_shared<Run>();
    run->query = m_query;
    run->folders = Duplicates(m_folders);
    m_current = run;
    {
        // A search asked before and not yet taken is never made.
        const std::lock_guard lock(m_mutex);
        m_next = run;
    }
    m_wake.notify_all();
    if (!wasRunning)
        emit runningChanged(true);
}

void SearchRun::work()
{
    // A new thread starts at the nice value of the one that made it.
    const auto self = id_t(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, self, std::min(::getpriority(PRIO_PROCESS, self) + NiceBelowWindow, 19));
    for (;;) {
        std::shared_ptr<Run> run;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || m_next || !m_givenBack.empty(); });
            if (m_quit)
                return;
            run = std::exchange(m_next, nullptr);
        }
        freeGivenBack();
        if (!run)
            continue;
        // What this thread tells is queued to this object's thread, and
        // dropped there once the run is no longer the current one.
        // A share told once: each event posted takes the window's event
        // queue lock, which a poster below the window's priority may hold
        // while it waits for a core.
        auto tellProgress = [this, run, told = -1](int percent) mutable {
            if (std::exchange(told, percent) == percent)
                return;
            QMetaObject::invokeMethod(this, [this, run, percent] {
                if (run == m_current)
                    emit progress(percent);
            }, Qt::QueuedConnection);
        };
        const auto tellFound = [this, run](const SearchIndexer::Result &result) {
            freeGivenBack();
            QMetaObject::invokeMethod(
                this, [this, run, copy = result]() mutable { told(run, std::move(copy), false); },
                Qt::QueuedConnection);
        };
        SearchIndexer::Result result = m_indexer.search(
            run->query, {run->folders[0].get(), run->folders[1].get(), run->folders[2].get()}, &run->cancel,
            tellProgress, tellFound);
        QMetaObject::invokeMethod(
            this, [this, run, result = std::move(result)]() mutable { told(run, std::move(result), true); },
            Qt::QueuedConnection);
    }
}

void SearchRun::freeGivenBack()
{
    std::vector<SearchIndexer::Result> givenBack;
    {
        const std::lock_guard lock(m_mutex);
        // Moved out, so that the list's own buffer stays the view's.
        givenBack.reserve(m_givenBack.size());
        std::move(m_givenBack.begin(), m_givenBack.end(), std::back_inserter(givenBack));
        m_givenBack.clear();
    }
}

void SearchRun::giveBack(SearchIndexer::Result &&made)
{
    {
        const std::lock_guard lock(m_mutex);
        m_givenBack.push_back(std::move(made));
    }
    m_wake.notify_all();
}

void SearchRun::told(const std::shared_ptr<Run> &run, SearchIndexer::Result &&made, bool done)
{
    if (run != m_current) {
        giveBack(std::move(made)); // stopped meanwhile
        return;
    }
    const SearchIndexer::Result result = Copied(made);
    giveBack(std::move(made));
    bool again = false;
    if (done) {
        m_current.reset();
        m_follow = result.available && result.percent < 100;
        // The index was completed after this search asked how far it got.
        again = m_follow && std::exchange(m_completedMeanwhile, false);
        emit runningChanged(false);
    }
    emit found(result, done);
    if (again && m_follow && !running())
        launch();
}

void SearchRun::indexComplete()
{
    if (running())
        m_completedMeanwhile = true;
    else if (m_follow)
        launch();
}

} // namespace mailbox

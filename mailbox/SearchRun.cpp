#include "SearchRun.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include <fcntl.h>
#include <sys/eventfd.h>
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

SearchRun::SearchRun(SearchIndexer &indexer, QObject *parent)
    : QObject(parent)
    , m_indexer(indexer)
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_worker([this] { work(); })
{
    if (m_wakeFd.valid()) {
        m_woken = std::make_unique<QSocketNotifier>(m_wakeFd.get(), QSocketNotifier::Read);
        connect(m_woken.get(), &QSocketNotifier::activated, this, &SearchRun::take);
    } else {
        // No descriptor left to be woken by: looked at now and then.
        auto *look = new QTimer(this);
        connect(look, &QTimer::timeout, this, &SearchRun::take);
        look->start(20);
    }
    m_indexer.setOnIndexed([this] {
        m_indexed = true;
        wake();
    });
}

SearchRun::~SearchRun()
{
    m_indexer.setOnIndexed({});
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
        m_cancel = true;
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
    if (!m_running)
        return;
    m_running = false;
    ask({});
    emit runningChanged(false);
}

void SearchRun::launch()
{
    const bool wasRunning = m_running;
    m_follow = false;
    m_completedMeanwhile = false;
    m_running = true;
    ask({++m_serial, m_query, Duplicates(m_folders)});
    if (!wasRunning)
        emit runningChanged(true);
}

void SearchRun::ask(Asked asked)
{
    {
        const std::lock_guard lock(m_mutex);
        std::swap(m_asked, asked);
        // Whatever runs is not wanted any more; a search asked before and
        // not yet taken is never made.
        m_cancel = true;
    }
    m_wake.notify_all();
    // What was asked before is freed here, out of the lock.
}

void SearchRun::wake()
{
    const uint64_t one = 1;
    if (m_wakeFd.valid())
        (void)!::write(m_wakeFd.get(), &one, sizeof one);
}

void SearchRun::work()
{
    // A new thread starts at the nice value of the one that made it.
    const auto self = id_t(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, self, std::min(::getpriority(PRIO_PROCESS, self) + NiceBelowWindow, 19));
    for (;;) {
        QString query;
        std::array<quill::Fd, 3> folders;
        std::list<SearchIndexer::Result> toldBefore;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || m_asked.serial != 0; });
            // What this thread told before is its own to free, out of the lock.
            toldBefore.splice(toldBefore.end(), m_told.found);
            if (m_quit)
                return;
            // Copies of its own: what was asked stays the caller's.
            m_told = {};
            m_told.serial = std::exchange(m_asked.serial, 0);
            query = QString(m_asked.query.constData(), m_asked.query.size());
            folders = Duplicates(m_asked.folders);
            m_cancel = false;
        }
        toldBefore.clear();
        auto tellProgress = [this, told = -1](int percent) mutable {
            // A share told once: waking the window costs it a turn.
            if (std::exchange(told, percent) != percent)
                tell(percent, nullptr, false);
        };
        const auto tellFound = [this](const SearchIndexer::Result &result) {
            tell(-1, &result, false);
        };
        const SearchIndexer::Result result = m_indexer.search(
            query, {folders[0].get(), folders[1].get(), folders[2].get()}, &m_cancel, tellProgress, tellFound);
        if (!m_cancel)
            tell(-1, &result, true);
    }
}

void SearchRun::tell(int percent, const SearchIndexer::Result *found, bool done)
{
    // Made, and what the caller's thread has copied freed, out of the lock.
    std::list<SearchIndexer::Result> fresh;
    if (found)
        fresh.push_back(*found);
    std::list<SearchIndexer::Result> copied;
    {
        const std::lock_guard lock(m_mutex);
        copied.splice(copied.end(), m_told.found, m_told.found.begin(),
                      std::next(m_told.found.begin(), std::ptrdiff_t(m_told.copied)));
        m_told.copied = 0;
        if (!fresh.empty()) {
            m_told.found.splice(m_told.found.end(), fresh);
            m_told.done = done;
        }
        if (percent >= 0)
            m_told.percent = percent;
    }
    wake();
}

void SearchRun::take()
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The search's thread holds the slot: never waited for (it may be
        // waiting for a core), looked at again shortly.
        if (m_woken) {
            m_woken->setEnabled(false);
            QTimer::singleShot(1, this, [this] { m_woken->setEnabled(true); });
        }
        return;
    }
    uint64_t woken = 0;
    if (m_wakeFd.valid())
        (void)!::read(m_wakeFd.get(), &woken, sizeof woken);
    int percent = -1;
    QList<SearchIndexer::Result> results;
    bool done = false;
    if (m_running && m_told.serial == m_serial) {
        percent = std::exchange(m_told.percent, -1);
        for (auto it = std::next(m_told.found.begin(), std::ptrdiff_t(m_told.copied)); it != m_told.found.end(); ++it)
            results.append(Copied(*it));
        m_told.copied = m_told.found.size();
        done = m_told.done;
    }
    lock.unlock();
    if (m_indexed.exchange(false))
        indexComplete();
    if (percent >= 0 && !done)
        emit progress(percent);
    const uint64_t serial = m_serial;
    for (qsizetype i = 0; i < results.size() && m_running && m_serial == serial; ++i)
        told(results[i], done && i == results.size() - 1);
}

void SearchRun::told(const SearchIndexer::Result &result, bool done)
{
    bool again = false;
    if (done) {
        m_running = false;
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

#include "SearchIndexer.h"

#include "mailstore/MailError.h"

#include <QMutexLocker>

#include <chrono>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mailbox {

using quill::MailFolder;

namespace {

// At most this many new mails are indexed during a search; more wait for
// the background (and are read by the search meanwhile).
constexpr size_t IndexedDuringSearch = 64;
// Mails taken from the work at a time, and the most bytes of mail they hold
// together (past one mail).
constexpr size_t Batch = 64;
constexpr int64_t BatchBytes = 4 * 1024 * 1024;
// While a search reads mails itself, what it found so far is told after
// this many mails or this long, whichever comes first.
constexpr size_t FoundEveryMails = 512;
constexpr auto FoundEveryTime = std::chrono::milliseconds(250);

// Only this thread: the lowest CPU share (nice 19) and the idle disk class.
void LowerThisThread()
{
    const auto tid = pid_t(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, id_t(tid), 19);
    constexpr int IoprioWhoProcess = 1;
    constexpr int IoprioClassIdle = 3;
    ::syscall(SYS_ioprio_set, IoprioWhoProcess, tid, IoprioClassIdle << 13);
}

std::shared_ptr<quill::Fd> Duplicate(int fd)
{
    return fd >= 0 ? std::make_shared<quill::Fd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) : nullptr;
}

} // namespace

SearchIndexer::SearchIndexer(quill::Fd cacheFolder, const QString &userFolderPath, QObject *parent)
    : QThread(parent), m_cacheFolder(std::move(cacheFolder)), m_userFolderPath(userFolderPath)
{
}

SearchIndexer::~SearchIndexer()
{
    {
        QMutexLocker locker(&m_lock);
        m_stop = true;
        m_wake.wakeAll();
    }
    wait();
}

void SearchIndexer::folderViewed(MailFolder folder, int folderFd)
{
    // Only a descriptor: the indexer's thread makes what it keeps of it,
    // so that it never frees a block of this thread's heap (nor takes its
    // lock to).
    quill::Fd viewed(folderFd >= 0 ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0) : -1);
    {
        QMutexLocker locker(&m_viewedLock);
        std::swap(m_viewed[size_t(folder)], viewed);
    }
    m_wake.wakeAll();
}

void SearchIndexer::setOnIndexed(std::function<void()> onIndexed)
{
    QMutexLocker locker(&m_lock);
    std::swap(m_onIndexed, onIndexed);
}

void SearchIndexer::queue(MailFolder folder, const std::shared_ptr<quill::Fd> &folderFd,
                          std::vector<quill::ListedFile> files)
{
    // The latest listing of a folder replaces what an earlier one left.
    std::erase_if(m_work, [folder](const Work &w) { return w.folder == folder; });
    for (quill::ListedFile &file : files) {
        const int64_t moment = quill::SortMoment(file);
        m_work.push_back({folder, folderFd, std::move(file), moment});
    }
    // The newest mail first, whatever its folder: it is the most searched.
    m_work.sort([](const Work &a, const Work &b) { return a.moment > b.moment; });
    m_wake.wakeAll();
}

std::shared_ptr<quill::Fd> SearchIndexer::takeViewed(MailFolder &folder)
{
    quill::Fd viewed;
    {
        QMutexLocker locker(&m_viewedLock);
        for (size_t i = 0; i < m_viewed.size() && !viewed.valid(); ++i) {
            if (m_viewed[i].valid()) {
                folder = MailFolder(i);
                std::swap(viewed, m_viewed[i]);
            }
        }
    }
    return viewed.valid() ? std::make_shared<quill::Fd>(std::move(viewed)) : nullptr;
}

void SearchIndexer::run()
{
    LowerThisThread();
    QMutexLocker locker(&m_lock);
    if (!m_index) {
        // Opening reads the name of every mail indexed: a search meanwhile
        // is answered at once, with nothing indexed yet.
        m_opening = true;
        locker.unlock();
        auto index = std::make_unique<quill::MailSearchIndex>(m_cacheFolder.get(), m_userFolderPath);
        locker.relock();
        m_opening = false;
        m_index = std::move(index);
    }
    if (!m_index->isOpen())
        return;
    bool hadWork = false;
    while (!m_stop) {
        MailFolder folder {};
        if (const std::shared_ptr<quill::Fd> viewed = takeViewed(folder)) {
            if (m_index->folderUnchanged(folder, viewed->get()))
                continue;
            // Listing needs no lock: a search meanwhile goes on.
            locker.unlock();
            std::optional<quill::FolderListing> listing;
            try {
                listing = quill::ListFolderFiles(viewed->get());
            } catch (const quill::MailError &) {
                // The next view or search tries again.
            }
            locker.relock();
            if (listing)
                queue(folder, viewed, m_index->apply(folder, *listing));
            continue;
        }
        if (m_work.empty()) {
            // A first build done (or the index doubled since): written
            // afresh in its smallest form.
            m_index->compactIfGrown();
            m_index->commit();
            if (std::exchange(hadWork, false)) {
                if (m_onIndexed)
                    m_onIndexed();
                emit indexed();
            }
            // A view's wake can come just before this wait: look again soon.
            m_wake.wait(&m_lock, 1000);
            continue;
        }
        hadWork = true;
        std::vector<Work> batch;
        int64_t bytes = 0;
        while (!m_work.empty() && batch.size() < Batch && (batch.empty() || bytes < BatchBytes)) {
            bytes += m_work.front().file.size;
            batch.push_back(std::move(m_work.front()));
            m_work.pop_front();
        }
        locker.unlock();
        // Read and added on both cores where there are two (the second
        // thread has this one's low priority); the lock is taken for one
        // mail's steps at a time, so that a search waits for one mail at most.
        std::vector<quill::PrepareJob> jobs;
        for (const Work &w : batch)
            jobs.push_back({w.folder, w.folderFd->get(), w.file});
        m_index->addAll(jobs, [this](const std::function<void()> &step) {
            const QMutexLocker adding(&m_lock);
            step();
        });
        locker.relock();
    }
    m_index->commit();
}

SearchIndexer::Result SearchIndexer::search(const QString &query, const std::array<int, 3> &folderFds,
                                            const std::atomic<bool> *cancel,
                                            const std::function<void(int)> &progress,
                                            const std::function<void(const Result &)> &foundSoFar)
{
    Result result;
    const quill::SearchQuery words(query);
    // The mails the index does not hold yet, read here.
    std::vector<std::pair<MailFolder, quill::ListedFile>> unindexed;
    {
        QMutexLocker locker(&m_lock);
        if (!m_index && !m_opening)
            m_index = std::make_unique<quill::MailSearchIndex>(m_cacheFolder.get(), m_userFolderPath);
        if (m_index && !m_index->isOpen())
            return result;
        result.available = true;
        if (!m_index) {
            // The index is being opened (it reads every mail's name): every
            // mail is read here this time.
            locker.unlock();
            result.percent = 0;
            for (size_t i = 0; i < folderFds.size(); ++i) {
                try {
                    if (folderFds[i] >= 0) {
                        for (quill::ListedFile &file : quill::ListFolderFiles(folderFds[i]).files)
                            unindexed.emplace_back(MailFolder(i), std::move(file));
                    }
                } catch (const quill::MailError &) {
                    // A folder that cannot be listed holds nothing to find.
                }
            }
        } else {
            for (size_t i = 0; i < folderFds.size(); ++i) {
                const auto folder = MailFolder(i);
                const int fd = folderFds[i];
                if (fd < 0 || m_index->folderUnchanged(folder, fd))
                    continue;
                std::optional<quill::FolderListing> listing;
                try {
                    listing = quill::ListFolderFiles(fd);
                } catch (const quill::MailError &) {
                    continue; // what was indexed of it stands until it can be listed
                }
                // A handful of new mails is indexed here and now, so that the
                // index is whole again after a few arrivals; more are read
                // below and indexed in the background.
                std::vector<quill::ListedFile> toRead = m_index->apply(folder, *listing);
                if (toRead.size() > IndexedDuringSearch) {
                    queue(folder, Duplicate(fd), std::move(toRead));
                    continue;
                }
                std::erase_if(m_work, [folder](const Work &w) { return w.folder == folder; });
                for (const quill::ListedFile &file : toRead)
                    m_index->add(folder, file, quill::PrepareMail(folder, fd, file));
            }
            quill::SearchResult found = m_index->search(words, quill::MailSearchIndex::ShownLimit, cancel);
            result.hits = std::move(found.hits);
            result.total = found.total;
            result.cancelled = found.cancelled;
            unindexed = m_index->pendingFiles();
            const qsizetype listed = m_index->listedCount();
            const qsizetype done = m_index->doneCount();
            result.percent = listed == 0 ? 100 : int(done * 100 / listed);
        }
    }
    // Newest first: past the most that are shown, an older match is only
    // counted.
    std::vector<std::pair<int64_t, size_t>> order;
    order.reserve(unindexed.size());
    for (size_t i = 0; i < unindexed.size(); ++i)
        order.emplace_back(quill::SortMoment(unindexed[i].second), i);
    std::sort(order.begin(), order.end(), std::greater<>());
    // What is found so far, as the result will show it.
    const auto tellFound = [&] {
        Result sofar = result;
        quill::SortNewestFirst(sofar.hits);
        if (sofar.hits.size() > quill::MailSearchIndex::ShownLimit)
            sofar.hits.resize(quill::MailSearchIndex::ShownLimit);
        foundSoFar(sofar);
    };
    // Told only when something was found since last told.
    qsizetype toldTotal = 0;
    const bool scanning = !order.empty() && !result.cancelled && !words.empty();
    if (foundSoFar && scanning && result.total > 0) {
        tellFound();
        toldTotal = result.total;
    }
    auto lastTold = std::chrono::steady_clock::now();
    size_t toldAt = 0;
    qsizetype taken = 0;
    for (size_t i = 0; i < order.size() && scanning; ++i) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            result.cancelled = true;
            break;
        }
        if (progress && (i & 127) == 0)
            progress(int(i * 100 / order.size()));
        if (foundSoFar && i > toldAt
            && (i - toldAt >= FoundEveryMails || std::chrono::steady_clock::now() - lastTold >= FoundEveryTime)) {
            if (result.total != toldTotal)
                tellFound();
            toldTotal = result.total;
            toldAt = i;
            lastTold = std::chrono::steady_clock::now();
        }
        const auto &[folder, file] = unindexed[order[i].second];
        const int fd = folderFds[size_t(folder)];
        if (fd < 0)
            continue;
        if (std::optional<quill::SearchHit> hit = quill::MatchMailFile(folder, fd, file, words)) {
            ++result.total;
            if (taken++ < quill::MailSearchIndex::ShownLimit)
                result.hits.append(std::move(*hit));
        }
    }
    quill::SortNewestFirst(result.hits);
    if (result.hits.size() > quill::MailSearchIndex::ShownLimit)
        result.hits.resize(quill::MailSearchIndex::ShownLimit);
    return result;
}

} // namespace mailbox

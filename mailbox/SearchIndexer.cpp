#include "SearchIndexer.h"

#include "mailstore/MailError.h"

#include <QMutexLocker>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mailbox {

using quill::MailFolder;

namespace {

// At most this many new mails are read during a search; more wait for the
// background.
constexpr size_t IndexedDuringSearch = 64;
// Mails read between two takings of the lock.
constexpr size_t Batch = 16;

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
    {
        QMutexLocker locker(&m_viewedLock);
        m_viewed[size_t(folder)] = Duplicate(folderFd);
    }
    m_wake.wakeAll();
}

void SearchIndexer::queue(MailFolder folder, const std::shared_ptr<quill::Fd> &folderFd,
                          std::vector<quill::ListedFile> files)
{
    // The latest listing of a folder replaces what an earlier one left.
    std::erase_if(m_work, [folder](const Work &w) { return w.folder == folder; });
    for (quill::ListedFile &file : files)
        m_work.push_back({folder, folderFd, std::move(file)});
    m_wake.wakeAll();
}

std::shared_ptr<quill::Fd> SearchIndexer::takeViewed(MailFolder &folder)
{
    QMutexLocker locker(&m_viewedLock);
    for (size_t i = 0; i < m_viewed.size(); ++i) {
        if (m_viewed[i]) {
            folder = MailFolder(i);
            return std::exchange(m_viewed[i], nullptr);
        }
    }
    return nullptr;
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
            m_index->commit();
            // A view's wake can come just before this wait: look again soon.
            m_wake.wait(&m_lock, 1000);
            continue;
        }
        std::vector<Work> batch;
        while (!m_work.empty() && batch.size() < Batch) {
            batch.push_back(std::move(m_work.front()));
            m_work.pop_front();
        }
        locker.unlock();
        std::vector<quill::PreparedMailPtr> prepared;
        for (const Work &w : batch)
            prepared.push_back(quill::PrepareMail(w.folder, w.folderFd->get(), w.file));
        locker.relock();
        for (size_t i = 0; i < batch.size(); ++i)
            m_index->add(batch[i].folder, batch[i].file, prepared[i]);
    }
    m_index->commit();
}

SearchIndexer::Result SearchIndexer::search(const QString &query, const std::array<int, 3> &folderFds)
{
    QMutexLocker locker(&m_lock);
    Result result;
    if (!m_index && m_opening) {
        result.available = true;
        result.percent = 0;
        return result;
    }
    if (!m_index)
        m_index = std::make_unique<quill::MailSearchIndex>(m_cacheFolder.get(), m_userFolderPath);
    if (!m_index->isOpen())
        return result;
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
        std::vector<quill::ListedFile> toRead = m_index->apply(folder, *listing);
        if (toRead.size() > IndexedDuringSearch) {
            queue(folder, Duplicate(fd), std::move(toRead));
            continue;
        }
        std::erase_if(m_work, [folder](const Work &w) { return w.folder == folder; });
        for (const quill::ListedFile &file : toRead)
            m_index->add(folder, file, quill::PrepareMail(folder, fd, file));
    }
    result.available = true;
    quill::SearchResult found = m_index->search(query);
    result.hits = std::move(found.hits);
    result.total = found.total;
    const qsizetype listed = m_index->listedCount();
    const qsizetype done = m_index->doneCount();
    result.percent = listed == 0 ? 100 : int(done * 100 / listed);
    return result;
}

} // namespace mailbox

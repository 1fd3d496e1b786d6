#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailRow.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include <sys/types.h>

namespace quill {

namespace detail {
struct CachedFolder;
}

// Keeps the rows of the folders it listed for the rest of the run, and,
// given an index folder, between runs in an index file per folder, so that
// listing a folder reads only the files that are new or changed. Every
// entry is still looked at: a file is taken from memory or from the index
// only while its identity (inode, size, modification and change time to the
// nanosecond) is what it was when it was read, so the rows are always those
// of reading every file afresh. A file changed so recently that a further
// change could keep the same times is read again until it has settled.
class SummaryCache
{
public:
    // The clock the settling is measured against (CLOCK_REALTIME_COARSE, the
    // clock file times come from); replaceable for tests.
    using Clock = std::function<timespec()>;

    SummaryCache();
    explicit SummaryCache(Clock now);
    ~SummaryCache();
    SummaryCache(const SummaryCache &) = delete;
    SummaryCache &operator=(const SummaryCache &) = delete;

    // The mail files of an open folder in its order (SortLikeMailFolder),
    // each with what ReadMailSummary gives for the file's head, from memory
    // where the files are unchanged. Opens the files relative to the folder
    // and reads only their header bytes. Throws MailError (the input/output
    // error) when the folder cannot be listed.
    QList<MailRow> list(int folderFd);

    // Keeps the summaries between runs too, in index files of folder: the
    // user's own cache folder, opened and checked to be hers by the caller.
    void setIndexFolder(Fd folder);
    // As list(folderFd). A folder not in memory yet starts from its index
    // file indexName (IndexName of its path) where one is valid, and the
    // file is written anew when the listing changed what it holds.
    QList<MailRow> list(int folderFd, const QByteArray &indexName);
    // The index file's name for a mail folder known by its full path: one
    // per program folder, user and mail folder.
    static QByteArray IndexName(const QString &folderPath);

    // What the last list() did with the files it listed.
    struct Counts
    {
        qsizetype read = 0;   // opened and cut afresh
        qsizetype reused = 0; // taken from memory (or from the index)
        bool indexLoaded = false;  // started from a valid index file
        bool indexWritten = false; // wrote the index file anew
    };
    Counts lastCounts() const { return m_counts; }

    // Forgets everything.
    void clear();

    // How long after its last change a file counts as settled.
    static constexpr time_t SettleSeconds = 2;

private:
    QList<MailRow> listFolder(int folderFd, const QByteArray *indexName);

    Clock m_now;
    Fd m_indexFolder;
    // Keyed by the folder's inode number alone: the device number differs
    // between two mounts of one network volume and changes on a remount.
    // Two folders of different file systems that share a number merely
    // share a slot; every file is still checked on its own identity.
    std::map<ino_t, std::unique_ptr<detail::CachedFolder>> m_folders;
    Counts m_counts;
};

} // namespace quill

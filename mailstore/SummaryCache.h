#pragma once

#include "mailstore/MailFile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace quill {

// One row of a folder listing: a listed file's bare name and the fields cut
// from its header. A file that was listed but could not be read (gone, held
// open, turned into something other than a plain file) has readable false
// and empty fields; a caller that reads name by name raises
// MailError::cannotOpen(name) at that row.
struct MailRow
{
    QString name;
    MailSummary summary;
    bool readable = true;

    friend bool operator==(const MailRow &, const MailRow &) = default;
};

// ListMailFolder and the summary of every listed file in one pass: the same
// names in the same order, each with what ReadMailSummary gives for the
// whole file. Opens the files relative to the folder and reads only their
// header bytes. Makes the folder the current directory; throws MailError
// (the input/output error) when the folder cannot be entered or listed.
QList<MailRow> ListMailFolderSummaries(const QString &folderPath);

// Keeps the rows of the folders it listed for the rest of the run (never on
// disk), so that listing a folder again reads only the files that changed.
// Every entry is still looked at: a file is taken from memory only while its
// identity (device, inode, size, modification and change time to the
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

    // As ListMailFolderSummaries, from memory where the files are unchanged.
    QList<MailRow> list(const QString &folderPath);

    // What the last list() did with the files it listed.
    struct Counts
    {
        qsizetype read = 0;   // opened and cut afresh
        qsizetype reused = 0; // taken from memory
    };
    Counts lastCounts() const { return m_counts; }

    // Forgets everything.
    void clear();

    // How long after its last change a file counts as settled.
    static constexpr time_t SettleSeconds = 2;

private:
    struct Folder;
    Clock m_now;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Folder>> m_folders;
    Counts m_counts;
};

// The header read of ReadMailHead on a file named relative to an open folder
// (or AT_FDCWD), into a buffer the caller may reuse. info receives the
// identity of the file that was read. False when the file cannot be opened
// or read, or is not a plain file; links are never followed and FIFOs never
// block.
bool ReadMailHeadAt(int dirFd, const char *name, std::string &head, struct stat &info);

// The order of ListMailFolder as a permutation: names[order[0]] comes first.
std::vector<qsizetype> MailFolderOrder(const QStringList &names);

} // namespace quill

#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailFile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace quill {

struct WriterPlace;

namespace detail {
struct CachedFolder;
}

// One row of a folder listing: a listed file's bare name and the fields cut
// from its header. A file that was listed but could not be read (gone, held
// open, turned into something other than a plain file) has readable false
// and empty fields; a caller that reads name by name raises
// MailError::cannotOpen(name) at that row.
//
// The name and the four fields share one buffer: a listing of 100,000 mails
// makes one allocation per row, and a row takes 32 bytes beside it.
struct MailRow
{
    // The file's name as shown: bytes that are not UTF-8 appear as
    // replacement characters.
    QString name() const;

    // The name's bytes as the folder holds them, for every call that reaches
    // the file, whatever their encoding. Kept as bytes: fewer than the
    // shown text takes, and the only form that always gives the file back.
    QByteArrayView fileName() const { return QByteArrayView(m_data).first(m_nameLength); }
    // Sets the name; the fields are kept.
    void setFileName(QByteArrayView bytes);

    QByteArrayView date() const { return field(0, end(0)); }
    QByteArrayView time() const { return field(end(0), end(1)); }
    QByteArrayView from() const { return field(end(1), end(2)); }
    QByteArrayView subject() const { return field(end(2), storedFields().size() - m_tailLength); }
    // What line 0 holds past the From field: the rest of a sender's name
    // longer than the column, at most MaxFromTail bytes.
    QByteArrayView fromTail() const { return field(storedFields().size() - m_tailLength, storedFields().size()); }
    static constexpr qsizetype MaxFromTail = 255;
    MailSummary summary() const;
    // The sender line 0 names whole (ClaimedSender of MailWriter.h).
    QByteArray claimedSender() const;

    // Cuts the fields from a file's text as ReadMailSummary does; the name
    // is kept.
    void cut(QByteArrayView text);
    void clearFields();

    // The fields as kept, one after another (the From tail last), where the
    // first three end and how long the tail is: the form an index file
    // stores.
    QByteArrayView storedFields() const { return QByteArrayView(m_data).sliced(m_nameLength); }
    std::array<unsigned char, 3> storedEnds() const
    {
        return {static_cast<unsigned char>(end(0)), static_cast<unsigned char>(end(1)),
                static_cast<unsigned char>(end(2))};
    }
    unsigned char storedTailLength() const { return m_tailLength; }
    // Takes a row back from that form: data holds the name (nameLength
    // bytes) and then the fields. False (and nothing changed) when the parts
    // do not fit together, or are longer than a cut makes them.
    bool setStored(QByteArray data, qsizetype nameLength, const unsigned char ends[3], unsigned char tailLength,
                   bool isMail);

    friend bool operator==(const MailRow &, const MailRow &) = default;

private:
    QByteArrayView field(qsizetype from, qsizetype to) const { return storedFields().sliced(from, to - from); }
    // Where Date (i = 0), Time and From end in the fields.
    qsizetype end(int i) const
    {
        return m_dateLength + (i > 0 ? m_timeLength : 0) + (i > 1 ? m_fromLength : 0);
    }

    // The members in this order fill 8 bytes beside the buffer.
public:
    bool readable : 1 = true;
    // The file has the five header lines a mail begins with (not so for
    // binary junk, or text with a NUL before its fifth line break).
    bool mail : 1 = true;

private:
    unsigned short m_dateLength : 4 = 0; // at most 8
    unsigned short m_timeLength : 4 = 0; // at most 8
    unsigned short m_fromLength : 5 = 0; // at most 18
    unsigned char m_nameLength = 0;      // a file name has at most 255 bytes
    unsigned char m_tailLength = 0;

public:
    // Who wrote the file, as MailWriterOf tells it (0 when it could not be
    // read).
    uid_t writer = 0;

private:
    QByteArray m_data; // the name, then Date, Time, From, Subject, From's tail
};
static_assert(sizeof(MailRow) == 32, "a row of a listing of 100,000 mails stays small");

// Lines 0 to 4 of a text under the line rule (MailLines), a missing line
// empty; the rest of the text is not looked at.
struct HeaderLines
{
    QByteArrayView line[5];
    int count = 0; // lines the text has, counted up to 5
};
HeaderLines MailHeaderLines(QByteArrayView text);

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

// The most of a mail's beginning that is read for its header lines: a
// planted file of any size with no line break costs no more than this. A
// header longer than this (a subject of thousands of characters) shows cut.
inline constexpr size_t MailHeadLimit = 8192;

// Reads a mail's beginning, as much as its five header lines need and at
// most MailHeadLimit bytes, from a file named relative to an open folder,
// into a buffer the caller may reuse. info receives the
// identity of the file that was read, and writer (when given with the
// folder's place) its writer (MailWriterOf). False when the file cannot be opened or read, or is not a
// plain file; links are never followed and FIFOs never block.
bool ReadMailHeadAt(int dirFd, const char *name, std::string &head, struct stat &info,
                    const WriterPlace *place = nullptr, uid_t *writer = nullptr);

// A mail folder's order as a permutation: names[order[0]] comes first.
std::vector<qsizetype> MailFolderOrder(const QStringList &names);

// Where a file name goes in rows kept in a mail folder's order: the first
// position whose name does not come before it (a binary search, for a mail
// that arrives in a listed folder).
qsizetype MailFolderPlace(const QList<MailRow> &rows, QByteArrayView fileName);

// A row for a file of an open folder seen as place, read as a listing
// reads it; readable is false when the file cannot be read as a plain file
// (its writer is then the file's owner).
MailRow ReadMailRowAt(int dirFd, const WriterPlace &place, QByteArrayView fileName);

} // namespace quill

#pragma once

#include "mailstore/MailRow.h"
#include "mailstore/MailStore.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace quill {

// Full-text search over a user's three mail folders: one index per user and
// program folder in her cache folder, kept in step with the folders by the
// files' names and identities (inode, size, modification and change time),
// so that new and changed files are added and removed ones dropped.
//
// A mail is found when its text (subject, sender, recipients and body, in
// one form: NFKC, case folded) holds every blank-separated word of the
// query as a piece. The index only proposes: it holds every pair of
// neighbouring characters where one is Japanese (or other CJK) and every
// three neighbouring letters or digits of other scripts, which any piece
// holding them must also hold; a copy of each mail's text in that form,
// kept beside the index, decides. Words too short to give a term (one
// character, two letters) are looked for in the text copy alone.

// Text in the one form both the index and the queries use.
QString FoldForSearch(QStringView text);

// The terms a text is indexed under (folded here first).
std::vector<std::string> SearchTerms(QStringView text);

// The terms every mail that matches a query holds: those SearchTerms gives
// for each blank-separated word of it. Empty when no word is long enough.
std::vector<std::string> QueryTerms(QStringView query);

// A query made ready: its words folded, and the check of a text.
class SearchQuery
{
public:
    explicit SearchQuery(QStringView query);
    // No word to look for (only blanks).
    bool empty() const { return m_words.empty() && m_termWords.empty() && m_characters.empty(); }
    const std::vector<std::string> &terms() const { return m_terms; }
    // Whether a text in the text copy's form (folded) holds every word.
    bool matches(QStringView text) const;
    // The same for the text of a mail indexed under every term: a word that
    // is exactly one term (two characters with a Japanese one, three other
    // letters or digits) is held by every such mail, and is not looked for.
    bool matchesIndexed(QStringView text) const;
    // Whether every word is one term: a mail indexed under them all holds
    // the query, without reading its text.
    bool decidedByTerms() const { return m_words.empty() && m_characters.empty(); }

private:
    std::vector<QString> m_words; // longest first, none inside another
    std::vector<QString> m_termWords; // words that are exactly one term
    std::vector<char32_t> m_characters; // words of one character, when many
    std::vector<std::string> m_terms;
};

// A mail's text as the text copy holds it (in UTF-16, which holds Japanese
// in two bytes a character): subject, sender, recipients and body, each
// folded, one after another on lines of their own.
QString MailSearchText(QByteArrayView mail);

// One mail found: its folder, and its row as the list shows it.
struct SearchHit
{
    MailFolder folder;
    MailRow row;
    int64_t moment = 0; // what it sorts by (milliseconds), newest first
};

struct SearchResult
{
    QList<SearchHit> hits; // the newest, up to the limit asked for
    qsizetype total = 0;   // every mail that matched
    bool cancelled = false; // stopped on request: hits and total are partial
};

// Newest first, and the same order for the same mails wherever they were found.
void SortNewestFirst(QList<SearchHit> &hits);

// The identity a file of a folder had when it was listed.
struct ListedFile
{
    std::string name;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime = 0; // nanoseconds
    int64_t ctime = 0;
    friend bool operator==(const ListedFile &, const ListedFile &) = default;
};

// The plain files of an open folder (names not beginning with ".") with
// their identities, read without taking anything from an index: the part of
// keeping the index in step that can run beside searches.
struct FolderListing
{
    struct stat folder {};
    timespec listedAt {};
    std::vector<ListedFile> files;
};
// Throws MailError (the input/output error) when the folder cannot be read.
FolderListing ListFolderFiles(int folderFd);

// A mail read and turned into a document, ready to be added; made without
// the index, so that reading many files needs no lock.
struct PreparedMail;
using PreparedMailPtr = std::shared_ptr<const PreparedMail>;
// nullptr when the file cannot be read (gone, not a plain file) or is no
// mail (fewer than five header lines): it is then left out.
PreparedMailPtr PrepareMail(MailFolder folder, int folderFd, const ListedFile &file);

// Prepares many files on as many threads as asked (0: one per core, at
// most two) and hands each to use, on the caller's thread and in the order
// given: the caller adds one mail to the index while the other threads read
// the next ones, and takes one to read itself when none is ready. A few
// mails (at most 32, or 4 MiB past the next one) wait prepared. Threads made
// here inherit the caller's priority.
struct PrepareJob
{
    MailFolder folder;
    int folderFd;
    ListedFile file;
};
void PrepareInOrder(const std::vector<PrepareJob> &jobs, const std::function<void(size_t, PreparedMailPtr)> &use,
                    unsigned threads = 0);

// Reads one listed file and checks it against a query without the index
// (mail not yet indexed): its hit when it matches.
std::optional<SearchHit> MatchMailFile(MailFolder folder, int folderFd, const ListedFile &file,
                                       const SearchQuery &query);

// The moment a file sorts by: the one its name gives, else its
// modification time (milliseconds).
int64_t SortMoment(const ListedFile &file);

// The index. Not safe for use from two threads at once: callers that share
// it hold one lock around every call (addAll takes it through guarded).
class MailSearchIndex
{
public:
    // Opens the index of a user's mail (userFolderPath: her folder in the
    // tree, which names the index) in her cache folder, opened and checked
    // to be hers by the caller. An index that cannot be read, is damaged or
    // of another version is removed and started afresh; isOpen() is false
    // only when not even that is possible (no index, nothing found).
    MailSearchIndex(int cacheFolderFd, const QString &userFolderPath);
    ~MailSearchIndex();
    MailSearchIndex(const MailSearchIndex &) = delete;
    MailSearchIndex &operator=(const MailSearchIndex &) = delete;

    bool isOpen() const;

    // True when the folder stands as it stood at a listing that was applied
    // whole: nothing was added or removed since, and it need not be listed.
    bool folderUnchanged(MailFolder folder, int folderFd) const;
    // Brings the index in step with a listing of the folder: files gone or
    // changed are dropped at once, and the files to read (new or changed)
    // are returned; they count as pending until added or found unreadable.
    std::vector<ListedFile> apply(MailFolder folder, const FolderListing &listing);
    // Adds a prepared mail (still pending: a file dropped meanwhile is not
    // added), or records that a pending file could not be read.
    void add(MailFolder folder, const ListedFile &file, const PreparedMailPtr &mail);
    // Reads the files and adds them (add). During the first build, when
    // the index is in two parts, on two threads, each reading its own mails
    // and adding them to a part of its own, so that Xapian's work runs on
    // both cores; else reading on threads as PrepareInOrder does. guarded
    // runs what it is given under the caller's lock: only the short steps
    // before and after Xapian's work on a mail need it, which takes the
    // part's own lock (a search takes both). Threads made here inherit the
    // caller's priority.
    using Guarded = std::function<void(const std::function<void()> &)>;
    void addAll(const std::vector<PrepareJob> &jobs, const Guarded &guarded, unsigned threads = 0);
    // Writes what was added to disk.
    void commit();
    // Once nothing is pending: writes the index afresh in its smallest form
    // when it has doubled since it was last so written (after the first
    // build, and as it grows), and merges the two parts of a first build
    // into one. True when it was.
    bool compactIfGrown();

    // Lists, reads and adds in one go (tests, benchmarks, small changes),
    // on threads as addAll does.
    void update(MailFolder folder, int folderFd, unsigned threads = 0);

    // The files listed but not yet added: a search reads them itself
    // (MatchMailFile) to be complete before the index is.
    std::vector<std::pair<MailFolder, ListedFile>> pendingFiles() const;

    // The mails that hold every word of the query, newest first (by the
    // moment their name gives; else their modification time), at most
    // limit of them, and how many matched in all. A damaged index found
    // here is started afresh and finds nothing this time. Stops early when
    // cancel turns true.
    SearchResult search(const SearchQuery &query, qsizetype limit = ShownLimit,
                        const std::atomic<bool> *cancel = nullptr);
    SearchResult search(QStringView query, qsizetype limit = ShownLimit);
    // A word found in a third of all mail is no search: the newest of its
    // mails are enough to show (and taking each one out costs).
    static constexpr qsizetype ShownLimit = 1000;

    // Files listed and files done (indexed or left out): the index is
    // complete when both are equal.
    qsizetype listedCount() const;
    qsizetype doneCount() const;
    // Documents in the index, and those of them past the bound of terms
    // (proposed for every query, found by their text copy alone).
    qsizetype documentCount() const;
    qsizetype overflowCount() const;
    // The index's folder name in the cache folder, and its size in bytes
    // (index and text copy).
    QByteArray folderName() const;
    int64_t diskSize() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

namespace detail {

// What the index keeps of each mail beside its terms: the folder, the
// file's identity and its list row. Internal (and its fuzzer).
struct Stored
{
    MailFolder folder = MailFolder::Received;
    ListedFile file;
    MailRow row;
};
std::string EncodeStored(MailFolder folder, const ListedFile &file, const MailRow &row);
// False for bytes of any other form.
bool DecodeStored(std::string_view data, Stored &out);

} // namespace detail

} // namespace quill

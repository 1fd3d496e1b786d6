#pragma once

#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// Full-text search over a user's three mail folders: one index per user and
// program folder in her cache folder, kept in step with the folders by the
// files' names and identities (inode, size, modification and change time),
// so that new and changed files are added and removed ones dropped.
//
// Text is compared in one form: NFKC (half-width katakana and full-width
// Latin become their usual forms) and case folded. Runs of Japanese (and
// other CJK) characters are indexed as every pair of neighbouring
// characters and the run's last character, so any piece of the text is
// found without a dictionary (one character as every pair it begins);
// other letters and digits are indexed as whole words.

// Text in the one form both the index and the queries use.
QString FoldForSearch(QStringView text);

// The terms a text is indexed under (folded here first).
std::vector<std::string> SearchTerms(QStringView text);

// The terms a mail must hold to match a query: the terms SearchTerms gives
// for every blank-separated word of it, where a lone CJK character stands
// for every term it begins (and asks for no last-character term). Empty
// when the query holds no letter, digit or CJK character.
std::vector<std::string> QueryTerms(QStringView query);

// One mail found: its folder, and its row as the list shows it.
struct SearchHit
{
    MailFolder folder;
    MailRow row;
};

struct SearchResult
{
    QList<SearchHit> hits; // the newest, up to the limit asked for
    qsizetype total = 0;   // every mail that matched
};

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

// The index. Not safe for use from two threads at once: callers that share
// it hold one lock around every call.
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
    // Writes what was added to disk.
    void commit();

    // Lists, reads and adds in one go (tests, benchmarks, small changes).
    void update(MailFolder folder, int folderFd);

    // The mails that hold every word of the query, newest first (by the
    // moment their name gives; else their modification time), at most
    // limit of them, and how many matched in all. A damaged index found
    // here is started afresh and finds nothing this time.
    SearchResult search(QStringView query, qsizetype limit = ShownLimit);
    // A word found in a third of all mail is no search: the newest of its
    // mails are enough to show (and taking each one out costs).
    static constexpr qsizetype ShownLimit = 1000;

    // Files listed and files done (indexed or left out): the index is
    // complete when both are equal.
    qsizetype listedCount() const;
    qsizetype doneCount() const;
    // Documents in the index.
    qsizetype documentCount() const;
    // The index's folder name in the cache folder, and its size in bytes.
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

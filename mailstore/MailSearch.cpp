// Xapian must come before any Qt header (Qt defines "slots").
#include <xapian.h>

#include "mailstore/MailSearch.h"

#include "mailstore/FileIo.h"
#include "mailstore/FolderEntry.h"
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShiftJis.h"

#include <QCryptographicHash>
#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// Bumped whenever what the index holds changes form: an index of another
// version is started afresh.
constexpr char FormatKey[] = "quillbox-search-format";
constexpr char FormatVersion[] = "3";

// The most of a mail that is read for the index: its header and a few
// hundred KiB of body find a mail; a planted file of any size costs no more.
constexpr size_t IndexedBytesLimit = 256 * 1024;

// A word longer than this is no word anyone searches for (a line of
// hyphens, an encoded blob) and is left out.
constexpr size_t LongestWord = 64;

// Documents are written out this often while many are added, which keeps
// the memory of a first build small.
constexpr int CommitEvery = 500;

constexpr Xapian::valueno MomentSlot = 0;

bool IsCjk(char32_t c)
{
    return (c >= 0x3005 && c <= 0x3007)      // 々 〆 〇
        || (c >= 0x3041 && c <= 0x309F)      // hiragana
        || (c >= 0x30A0 && c <= 0x30FA)      // katakana
        || (c >= 0x30FC && c <= 0x30FF)      // ー and the katakana marks
        || (c >= 0x31F0 && c <= 0x31FF)      // small katakana
        || (c >= 0x3400 && c <= 0x4DBF)      // CJK extension A
        || (c >= 0x4E00 && c <= 0x9FFF)      // CJK unified ideographs
        || (c >= 0xF900 && c <= 0xFAFF)      // compatibility ideographs
        || (c >= 0xAC00 && c <= 0xD7A3)      // hangul
        || (c >= 0x20000 && c <= 0x3FFFF);   // the supplementary ideographs
}

bool IsWordCharacter(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

void AppendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string Utf8(const char32_t *from, size_t count)
{
    std::string term;
    term.reserve(count * 3);
    for (size_t i = 0; i < count; ++i)
        AppendUtf8(term, from[i]);
    return term;
}

// Cuts folded text into terms and hands each to sink: words whole, CJK runs
// as their pairs of neighbours and (for the index) their last character.
enum class TermUse { Index, Query };

template <typename Sink>
void ForEachTerm(const QString &folded, TermUse use, Sink &&sink)
{
    const QList<uint> ucs = folded.toUcs4();
    const auto *text = reinterpret_cast<const char32_t *>(ucs.constData());
    const size_t n = size_t(ucs.size());
    size_t i = 0;
    while (i < n) {
        const char32_t c = text[i];
        size_t end = i + 1;
        if (IsCjk(c)) {
            while (end < n && IsCjk(text[end]))
                ++end;
            for (size_t k = i; k + 1 < end; ++k)
                sink(Utf8(text + k, 2));
            // Every character of a run begins a pair but the last: that
            // one stands as itself, so that one character is found as the
            // terms it begins. Single characters of whole runs would make
            // the largest lists of the index. A query asks for its pairs,
            // or for the one character it is.
            if (use == TermUse::Index || end - i == 1)
                sink(Utf8(text + end - 1, 1));
        } else if (IsWordCharacter(c)) {
            while (end < n && IsWordCharacter(text[end]) && !IsCjk(text[end]))
                ++end;
            if (end - i <= LongestWord)
                sink(Utf8(text + i, end - i));
        }
        i = end;
    }
}

// Calls visit(folderFd, name, info) for every entry of an open folder but
// "." and "..", with what lstat would say of it.
template <typename Visit>
void ForEachEntry(int folderFd, Visit &&visit)
{
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!list) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent *entry = ::readdir(list)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const std::string &name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            visit(fd, name.c_str(), st);
    }
    ::closedir(list);
}

// A query term of one CJK character stands for every term it begins.
bool IsSingleCjk(const std::string &term)
{
    const QString text = QString::fromUtf8(term.data(), qsizetype(term.size()));
    const QList<uint> ucs = text.toUcs4();
    return ucs.size() == 1 && IsCjk(char32_t(ucs.first()));
}

int64_t Nanoseconds(const timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The term that names one file of one folder in the index.
std::string UniqueTerm(MailFolder folder, std::string_view name)
{
    std::string term = "Q";
    term += char('0' + int(folder));
    // Xapian's terms hold at most 245 bytes; a longer name stands by its digest.
    if (name.size() <= 200) {
        term += name;
    } else {
        term += '#';
        term += QCryptographicHash::hash(QByteArrayView(name.data(), qsizetype(name.size())),
                                         QCryptographicHash::Sha256)
                    .toHex()
                    .toStdString();
    }
    return term;
}

// The moment a mail sorts by, as a key that sorts as bytes: the moment its
// name gives, else its modification time.
std::string MomentKey(const ListedFile &file)
{
    const std::optional<QDateTime> moment =
        MailNameMoment(QFile::decodeName(QByteArray::fromStdString(file.name)), nullptr);
    const int64_t ms = moment ? moment->toMSecsSinceEpoch() : file.mtime / 1000000;
    const uint64_t key = uint64_t(ms) ^ (uint64_t(1) << 63); // negative moments first
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[size_t(i)] = char(key >> (56 - 8 * i));
    return bytes;
}


template <typename T>
void Put(std::string &out, T value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

template <typename T>
bool Get(std::string_view &in, T &value)
{
    if (in.size() < sizeof value)
        return false;
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

} // namespace

namespace detail {

std::string EncodeStored(MailFolder folder, const ListedFile &file, const MailRow &row)
{
    std::string data;
    Put(data, uint8_t(folder));
    Put(data, file.ino);
    Put(data, file.size);
    Put(data, file.mtime);
    Put(data, file.ctime);
    const QByteArrayView name = row.fileName();
    const QByteArrayView fields = row.storedFields();
    Put(data, uint16_t(name.size()));
    const std::array<unsigned char, 3> ends = row.storedEnds();
    data.append(reinterpret_cast<const char *>(ends.data()), ends.size());
    Put(data, uint32_t(row.writer));
    Put(data, uint8_t(row.storedTailLength()));
    data.append(name.data(), size_t(name.size()));
    data.append(fields.data(), size_t(fields.size()));
    return data;
}

bool DecodeStored(std::string_view in, Stored &out)
{
    uint8_t folder = 0;
    uint16_t nameLength = 0;
    unsigned char ends[3];
    uint32_t writer = 0;
    uint8_t tailLength = 0;
    if (!Get(in, folder) || folder > 2 || !Get(in, out.file.ino) || !Get(in, out.file.size)
        || !Get(in, out.file.mtime) || !Get(in, out.file.ctime) || !Get(in, nameLength) || in.size() < 3) {
        return false;
    }
    std::memcpy(ends, in.data(), 3);
    in.remove_prefix(3);
    if (!Get(in, writer) || !Get(in, tailLength) || in.size() < size_t(nameLength))
        return false;
    out.folder = MailFolder(folder);
    out.file.name.assign(in.data(), nameLength);
    out.row.writer = writer;
    return out.row.setStored(QByteArray(in.data(), qsizetype(in.size())), nameLength, ends, tailLength, true);
}

} // namespace detail

namespace {

using detail::DecodeStored;
using detail::EncodeStored;
using detail::Stored;

// The text of the header line past its label, or nothing.
QString HeaderText(const QList<QByteArray> &lines, int line, qsizetype label)
{
    return line < lines.size() ? DecodeSjis(QByteArrayView(lines.at(line)).sliced(
               std::min(label, lines.at(line).size())))
                               : QString();
}

} // namespace

struct PreparedMail
{
    ListedFile file;
    Xapian::Document document;
};

QString FoldForSearch(QStringView text)
{
    return text.toString().normalized(QString::NormalizationForm_KC).toCaseFolded();
}

std::vector<std::string> SearchTerms(QStringView text)
{
    std::vector<std::string> terms;
    ForEachTerm(FoldForSearch(text), TermUse::Index, [&](std::string term) { terms.push_back(std::move(term)); });
    return terms;
}

std::vector<std::string> QueryTerms(QStringView query)
{
    std::vector<std::string> terms;
    // Folding first: it turns the full-width blank into a plain one.
    const QString folded = FoldForSearch(query);
    for (const QString &word : folded.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        ForEachTerm(word, TermUse::Query, [&](std::string term) {
            if (std::find(terms.begin(), terms.end(), term) == terms.end())
                terms.push_back(std::move(term));
        });
    }
    return terms;
}

FolderListing ListFolderFiles(int folderFd)
{
    FolderListing listing;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &listing.listedAt);
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw MailError::ioError(error);
    }
    if (::fstat(fd, &listing.folder) != 0) {
        const int error = errno;
        ::closedir(dir);
        throw MailError::ioError(error);
    }
    errno = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] != '.' && detail::EntryIs(fd, entry, DT_REG)
            && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            listing.files.push_back({entry->d_name, uint64_t(st.st_ino), int64_t(st.st_size),
                                     Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)});
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw MailError::ioError(error);
    return listing;
}

PreparedMailPtr PrepareMail(MailFolder folder, int folderFd, const ListedFile &file)
{
    const Fd fd(OpenMailFileAt(folderFd, QByteArray::fromStdString(file.name)));
    struct stat st {};
    // Only the very file that was listed: one changed since waits for the
    // next listing.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || uint64_t(st.st_ino) != file.ino
        || int64_t(st.st_size) != file.size || Nanoseconds(st.st_mtim) != file.mtime) {
        return nullptr;
    }
    QByteArray text(qsizetype(std::min<int64_t>(file.size, IndexedBytesLimit)), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, size_t(text.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    text.truncate(got);

    MailRow row;
    row.setFileName(QByteArrayView(file.name.data(), qsizetype(file.name.size())));
    row.cut(text);
    if (!row.mail)
        return nullptr;
    // A result shows who wrote it, as its folder's list does: records are
    // believed in Saved and Sended, which are hers alone.
    row.writer = MailWriterOf(fd.get(), st, WriterPlace{::geteuid(), folder != MailFolder::Received});
    const QList<QByteArray> lines = MailLines(text);
    QByteArray body;
    for (qsizetype i = 6; i < lines.size(); ++i) {
        body += lines.at(i);
        body += '\n';
    }

    auto mail = std::make_shared<PreparedMail>();
    mail->file = file;
    Xapian::Document &document = mail->document;
    const auto add = [&document](std::string term) { document.add_boolean_term(term); };
    for (const QString &part : {HeaderText(lines, 0, 7), HeaderText(lines, 1, 5), HeaderText(lines, 4, 10),
                                DecodeSjis(body)}) {
        ForEachTerm(FoldForSearch(part), TermUse::Index, add);
    }
    document.add_boolean_term(UniqueTerm(folder, file.name));
    document.add_value(MomentSlot, MomentKey(file));
    document.set_data(EncodeStored(folder, file, row));
    return mail;
}

struct MailSearchIndex::Private
{
    enum class State : uint8_t { Pending, Indexed, Skipped };
    struct Entry
    {
        ListedFile file;
        State state = State::Pending;
        uint32_t seen = 0;
    };
    struct Folder
    {
        std::unordered_map<std::string, Entry> files;
        // The folder as it stood at the last listing applied, when it had
        // settled then: while it stands so, nothing was added or removed.
        bool settled = false;
        uint64_t ino = 0;
        int64_t mtime = 0;
        int64_t ctime = 0;
    };

    int cacheFolder = -1;
    QByteArray name;
    Fd dir;
    std::unique_ptr<Xapian::WritableDatabase> db;
    Folder folders[3];
    uint32_t generation = 0;
    qsizetype pending = 0;
    int uncommitted = 0;

    bool openDirectory();
    void open();
    void wipe();
    void restart();
    void loadKnown();
    void privateModes() const;
    Folder &folder(MailFolder f) { return folders[int(f)]; }
};

// The index's own folder in the cache folder, hers alone; anything else
// standing under its name (a link, a file) is removed first.
bool MailSearchIndex::Private::openDirectory()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(::openat(cacheFolder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) {
            if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
                return false;
            dir = std::move(fd);
            return true;
        }
        if (fd.valid() || errno != ENOENT) {
            // Not a folder of hers: in her own cache folder that is debris
            // to clear away (a folder of another account cannot be).
            if (::unlinkat(cacheFolder, name.constData(), 0) != 0 && errno != ENOENT)
                return false;
        }
        if (::mkdirat(cacheFolder, name.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return false;
}

void MailSearchIndex::Private::privateModes() const
{
    // The index holds mail text: every file hers alone, whatever the umask.
    ForEachEntry(dir.get(), [](int fd, const char *entry, const struct stat &st) {
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            ::fchmodat(fd, entry, st.st_mode & 0700, 0);
    });
}

void MailSearchIndex::Private::wipe()
{
    db.reset();
    if (dir.valid())
        ForEachEntry(dir.get(), [](int fd, const char *entry, const struct stat &) { ::unlinkat(fd, entry, 0); });
}

void MailSearchIndex::Private::loadKnown()
{
    for (Folder &f : folders)
        f = Folder();
    pending = 0;
    for (Xapian::PostingIterator it = db->postlist_begin(""); it != db->postlist_end(""); ++it) {
        Stored stored;
        if (!DecodeStored(db->get_document(*it).get_data(), stored))
            throw Xapian::DatabaseCorruptError("a document of another form");
        Entry &entry = folder(stored.folder).files[stored.file.name];
        entry.file = stored.file;
        entry.state = State::Indexed;
    }
}

void MailSearchIndex::Private::open()
{
    db.reset();
    if (!dir.valid() && !openDirectory())
        return;
    // Xapian opens by path: the path of the folder checked above, through
    // its descriptor, so that no name is looked up again.
    const std::string path = "/proc/self/fd/" + std::to_string(dir.get());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db = std::make_unique<Xapian::WritableDatabase>(
                path, Xapian::DB_CREATE_OR_OPEN | Xapian::DB_NO_SYNC | Xapian::DB_BACKEND_GLASS);
            const std::string format = db->get_metadata(FormatKey);
            if (format.empty() && db->get_doccount() == 0) {
                db->set_metadata(FormatKey, FormatVersion);
                db->commit();
            } else if (format != FormatVersion) {
                throw Xapian::DatabaseVersionError("another format");
            }
            loadKnown();
            privateModes();
            return;
        } catch (const Xapian::DatabaseLockError &) {
            // Another mailbox of hers holds it: no search in this one.
            db.reset();
            return;
        } catch (const Xapian::Error &) {
            // Damaged, cut short or of another version: never trusted.
            wipe();
        }
    }
    db.reset();
}

void MailSearchIndex::Private::restart()
{
    wipe();
    open();
}

MailSearchIndex::MailSearchIndex(int cacheFolderFd, const QString &userFolderPath) : d(std::make_unique<Private>())
{
    d->cacheFolder = cacheFolderFd;
    d->name = "search-"
        + QCryptographicHash::hash(QFile::encodeName(userFolderPath), QCryptographicHash::Sha256).toHex().left(40);
    if (cacheFolderFd >= 0)
        d->open();
}

MailSearchIndex::~MailSearchIndex()
{
    try {
        commit();
    } catch (...) {
    }
}

bool MailSearchIndex::isOpen() const
{
    return d->db != nullptr;
}

bool MailSearchIndex::folderUnchanged(MailFolder folder, int folderFd) const
{
    const Private::Folder &f = d->folders[int(folder)];
    struct stat st {};
    return f.settled && ::fstat(folderFd, &st) == 0 && uint64_t(st.st_ino) == f.ino
        && Nanoseconds(st.st_mtim) == f.mtime && Nanoseconds(st.st_ctim) == f.ctime;
}

std::vector<ListedFile> MailSearchIndex::apply(MailFolder folder, const FolderListing &listing)
{
    std::vector<ListedFile> toRead;
    if (!d->db)
        return toRead;
    Private::Folder &f = d->folder(folder);
    const uint32_t generation = ++d->generation;
    try {
        for (const ListedFile &file : listing.files) {
            auto [it, added] = f.files.try_emplace(file.name);
            Private::Entry &entry = it->second;
            entry.seen = generation;
            if (!added && entry.file == file) {
                if (entry.state == Private::State::Pending)
                    toRead.push_back(file);
                continue;
            }
            if (!added && entry.state == Private::State::Indexed)
                d->db->delete_document(UniqueTerm(folder, file.name));
            if (added || entry.state != Private::State::Pending)
                ++d->pending;
            entry.file = file;
            entry.state = Private::State::Pending;
            toRead.push_back(file);
        }
        for (auto it = f.files.begin(); it != f.files.end();) {
            if (it->second.seen == generation) {
                ++it;
                continue;
            }
            if (it->second.state == Private::State::Indexed)
                d->db->delete_document(UniqueTerm(folder, it->first));
            else if (it->second.state == Private::State::Pending)
                --d->pending;
            ++d->uncommitted;
            it = f.files.erase(it);
        }
    } catch (const Xapian::Error &) {
        d->restart();
        return {};
    }
    // A folder changed in the last moments could change again within the
    // same time stamp: it is listed again next time.
    timespec settledBefore = listing.listedAt;
    settledBefore.tv_sec -= SummaryCache::SettleSeconds;
    f.ino = uint64_t(listing.folder.st_ino);
    f.mtime = Nanoseconds(listing.folder.st_mtim);
    f.ctime = Nanoseconds(listing.folder.st_ctim);
    f.settled = f.mtime < Nanoseconds(settledBefore) && f.ctime < Nanoseconds(settledBefore);
    return toRead;
}

void MailSearchIndex::add(MailFolder folder, const ListedFile &file, const PreparedMailPtr &mail)
{
    if (!d->db)
        return;
    Private::Folder &f = d->folder(folder);
    const auto it = f.files.find(file.name);
    if (it == f.files.end() || it->second.state != Private::State::Pending || !(it->second.file == file))
        return;
    --d->pending;
    if (!mail) {
        it->second.state = Private::State::Skipped;
        return;
    }
    try {
        d->db->replace_document(UniqueTerm(folder, file.name), mail->document);
        it->second.state = Private::State::Indexed;
        if (++d->uncommitted >= CommitEvery)
            commit();
    } catch (const Xapian::Error &) {
        d->restart();
    }
}

void MailSearchIndex::commit()
{
    if (!d->db || d->uncommitted == 0)
        return;
    try {
        d->db->commit();
        d->uncommitted = 0;
        d->privateModes();
    } catch (const Xapian::Error &) {
        d->restart();
    }
}

void MailSearchIndex::update(MailFolder folder, int folderFd)
{
    if (!d->db || folderUnchanged(folder, folderFd))
        return;
    for (const ListedFile &file : apply(folder, ListFolderFiles(folderFd)))
        add(folder, file, PrepareMail(folder, folderFd, file));
    commit();
}

SearchResult MailSearchIndex::search(QStringView query, qsizetype limit)
{
    SearchResult result;
    QList<SearchHit> &hits = result.hits;
    const std::vector<std::string> terms = QueryTerms(query);
    if (!d->db || terms.empty())
        return result;
    try {
        Xapian::Enquire enquire(*d->db);
        std::vector<Xapian::Query> parts;
        for (const std::string &term : terms)
            parts.push_back(IsSingleCjk(term) ? Xapian::Query(Xapian::Query::OP_WILDCARD, term) : Xapian::Query(term));
        enquire.set_query(Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end()));
        enquire.set_weighting_scheme(Xapian::BoolWeight());
        enquire.set_sort_by_value(MomentSlot, true);
        enquire.set_docid_order(Xapian::Enquire::DESCENDING);
        // Counted exactly, but only the newest are taken out.
        const Xapian::doccount all = std::max<Xapian::doccount>(1, d->db->get_doccount());
        const Xapian::MSet found = enquire.get_mset(0, Xapian::doccount(limit), all);
        result.total = qsizetype(found.get_matches_estimated());
        hits.reserve(qsizetype(found.size()));
        for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it) {
            Stored stored;
            if (!DecodeStored(it.get_document().get_data(), stored))
                throw Xapian::DatabaseCorruptError("a document of another form");
            hits.append({stored.folder, std::move(stored.row)});
        }
    } catch (const Xapian::Error &) {
        d->restart();
        result = {};
    }
    return result;
}

qsizetype MailSearchIndex::listedCount() const
{
    qsizetype n = 0;
    for (const Private::Folder &f : d->folders)
        n += qsizetype(f.files.size());
    return n;
}

qsizetype MailSearchIndex::doneCount() const
{
    return listedCount() - d->pending;
}

qsizetype MailSearchIndex::documentCount() const
{
    return d->db ? qsizetype(d->db->get_doccount()) : 0;
}

QByteArray MailSearchIndex::folderName() const
{
    return d->name;
}

int64_t MailSearchIndex::diskSize() const
{
    int64_t total = 0;
    if (d->dir.valid()) {
        ForEachEntry(d->dir.get(), [&total](int, const char *, const struct stat &st) {
            if (S_ISREG(st.st_mode))
                total += st.st_size;
        });
    }
    return total;
}

} // namespace quill

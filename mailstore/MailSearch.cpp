// Xapian must come before any Qt header (Qt defines "slots").
#include <xapian.h>

#include "mailstore/MailSearch.h"

#include "mailstore/FileIo.h"
#include "mailstore/FolderReader.h"
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/SummaryCache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quill {

namespace {

// Bumped whenever what the index holds changes form: an index of another
// version is started afresh.
constexpr char FormatKey[] = "quillbox-search-format";
constexpr char FormatVersion[] = "4";
// The same while the index is in two parts (its first build, one part
// written by each thread): a program that knows one part only starts such
// an index afresh. The second part is a folder of its own inside the
// index's.
constexpr char FormatInParts[] = "4-in-parts";
constexpr char SecondPartName[] = "part";
// How much of the text copy the index's last commit counts on.
constexpr char TextSizeKey[] = "quillbox-search-text";
// The number of documents when the index was last compacted.
constexpr char CompactedKey[] = "quillbox-search-compacted";
// An index smaller than this is not worth compacting.
constexpr Xapian::doccount CompactFrom = 200;

// The most of a mail that is read: far beyond any mail written here, and a
// planted file of any size costs no more.
constexpr size_t MailBytesLimit = 8 * 1024 * 1024;

// The most distinct terms one mail adds to the index. A mail with more (a
// very long mail, or random characters sent to fill the index) is indexed
// under OverflowTerm alone (folded text has no upper-case letters, so no
// text gives that term): proposed for every query, its text copy decides.
constexpr size_t TermsPerMailLimit = 8192;
constexpr char OverflowTerm[] = "XO";

// Documents are written out this often while many are added, which keeps
// the memory of a first build small.
constexpr int CommitEvery = 500;
// ... and after this many terms, whatever the count of mails: Xapian holds
// every change in memory until the commit.
constexpr size_t CommitEveryTerms = 200000;

// The text copy: one record per document, a header (magic, document
// number, length) and the text; a later record of a document replaces an
// earlier one.
constexpr char TextFileName[] = "text";
constexpr char TextFileNewName[] = "text.new";
constexpr uint32_t TextMagic = 0x31585451; // "QTX1"
constexpr size_t TextHeaderSize = 12;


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

// Cuts folded text into terms and hands each to sink until it returns
// false: every pair of neighbouring word characters where one is CJK, and
// every three neighbouring word characters where none is. A piece of the
// text holds its own terms, so whatever holds the piece holds them too.
template <typename Sink>
void ForEachTerm(const QString &folded, Sink &&sink)
{
    const QList<uint> ucs = folded.toUcs4();
    const auto *text = reinterpret_cast<const char32_t *>(ucs.constData());
    const size_t n = size_t(ucs.size());
    // 0: no word character, 1: CJK, 2: other word character.
    const auto kind = [&](size_t i) { return IsCjk(text[i]) ? 1 : IsWordCharacter(text[i]) ? 2 : 0; };
    int k0 = n > 0 ? kind(0) : 0;
    int k1 = n > 1 ? kind(1) : 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const int k2 = i + 2 < n ? kind(i + 2) : 0;
        if (k0 != 0 && k1 != 0) {
            if (k0 == 1 || k1 == 1) {
                if (!sink(Utf8(text + i, 2)))
                    return;
            } else if (k2 == 2) {
                if (!sink(Utf8(text + i, 3)))
                    return;
            }
        }
        k0 = k1;
        k1 = k2;
    }
}

// Calls visit(folderFd, name, info) for every entry of an open folder but
// "." and "..", with what lstat would say of it.
template <typename Visit>
void ForEachEntry(int folderFd, Visit &&visit)
{
    FolderReader folder(folderFd);
    std::vector<std::string> names;
    while (const dirent *entry = folder.next())
        names.emplace_back(entry->d_name);
    for (const std::string &name : names) {
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            visit(folder.fd(), name.c_str(), st);
    }
}

// Removes what an index's folder holds: its files, and the folder of a
// second part with its files.
void ClearFolder(int folderFd)
{
    ForEachEntry(folderFd, [](int fd, const char *entry, const struct stat &st) {
        if (S_ISDIR(st.st_mode)) {
            const Fd inner(::openat(fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.valid())
                ForEachEntry(inner.get(), [](int in, const char *name, const struct stat &) { ::unlinkat(in, name, 0); });
            ::unlinkat(fd, entry, AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, entry, 0);
        }
    });
}

// Removes a folder left below an open one (a second part, a compaction
// cut short) with what it holds.
void RemoveFolderAt(int parentFd, const char *name)
{
    const Fd folder(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid())
        ClearFolder(folder.get());
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

std::string FdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int64_t Nanoseconds(const timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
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
    QString text; // the text copy
    bool overflow = false;
};

QString FoldForSearch(QStringView text)
{
    return text.toString().normalized(QString::NormalizationForm_KC).toCaseFolded();
}

std::vector<std::string> SearchTerms(QStringView text)
{
    std::vector<std::string> terms;
    ForEachTerm(FoldForSearch(text), [&](std::string term) {
        terms.push_back(std::move(term));
        return true;
    });
    return terms;
}

namespace {

// The blank-separated words of a query, folded (folding first: it turns
// the full-width blank into a plain one).
QStringList QueryWords(QStringView query)
{
    QStringList words;
    QString word;
    for (const QChar c : FoldForSearch(query)) {
        if (c.isSpace()) {
            if (!word.isEmpty())
                words << std::exchange(word, QString());
        } else {
            word += c;
        }
    }
    if (!word.isEmpty())
        words << word;
    return words;
}

// Past this many one-character words a text is read once for all of them.
constexpr size_t CharactersByMemmem = 8;

// Whether text holds word, both UTF-16: a byte search that takes only
// matches on a whole unit.
bool Holds(QStringView text, QStringView word)
{
    const char *base = reinterpret_cast<const char *>(text.utf16());
    const char *end = base + text.size() * 2;
    const auto *needle = reinterpret_cast<const char *>(word.utf16());
    const size_t length = size_t(word.size()) * 2;
    if (length == 2) {
        // One unit (a single kanji): memmem goes a byte at a time for a
        // needle this short, memchr many at once. Its first byte (the low
        // one, which varies most in Japanese text), then the second.
        for (const char *at = base; at < end; ++at) {
            at = static_cast<const char *>(std::memchr(at, needle[0], size_t(end - at)));
            if (!at)
                return false;
            if ((at - base) % 2 == 0 && at[1] == needle[1])
                return true;
        }
        return false;
    }
    for (const char *from = base; from < end;) {
        const auto *at = static_cast<const char *>(::memmem(from, size_t(end - from), needle, length));
        if (!at)
            return false;
        if ((at - base) % 2 == 0)
            return true;
        from = at + 1;
    }
    return false;
}

// Whether text holds every one of characters (sorted), read once.
bool HoldsAllCharacters(QStringView text, const std::vector<char32_t> &characters)
{
    std::vector<bool> seen(characters.size(), false);
    size_t missing = characters.size();
    for (qsizetype i = 0; i < text.size() && missing > 0; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        const auto it = std::lower_bound(characters.begin(), characters.end(), c);
        if (it != characters.end() && *it == c && !seen[size_t(it - characters.begin())]) {
            seen[size_t(it - characters.begin())] = true;
            --missing;
        }
    }
    return missing == 0;
}

// Whether a word is exactly the one term it gives: the index then holds
// every mail whose text holds it, and only those, since a mail's terms are
// cut from its text copy itself and a character's kind does not depend on
// its neighbours.
bool IsOneTerm(const QString &word)
{
    int terms = 0;
    size_t length = 0;
    ForEachTerm(word, [&](const std::string &term) {
        ++terms;
        length = size_t(QString::fromStdString(term).toUcs4().size());
        return terms < 2;
    });
    return terms == 1 && length == size_t(word.toUcs4().size());
}

} // namespace

std::vector<std::string> QueryTerms(QStringView query)
{
    std::vector<std::string> terms;
    for (const QString &word : QueryWords(query)) {
        ForEachTerm(word, [&](std::string term) {
            if (std::find(terms.begin(), terms.end(), term) == terms.end())
                terms.push_back(std::move(term));
            return true;
        });
    }
    return terms;
}

SearchQuery::SearchQuery(QStringView query)
{
    QStringList words = QueryWords(query);
    for (const QString &word : words) {
        ForEachTerm(word, [&](std::string term) {
            if (std::find(m_terms.begin(), m_terms.end(), term) == m_terms.end())
                m_terms.push_back(std::move(term));
            return true;
        });
    }
    // A word inside another is found with it: only the longest are looked
    // for, longest (the rarest) first.
    std::stable_sort(words.begin(), words.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (QString &word : words) {
        if (std::none_of(m_words.begin(), m_words.end(), [&](const QString &kept) { return kept.contains(word); })
            && std::none_of(m_termWords.begin(), m_termWords.end(), [&](const QString &kept) { return kept.contains(word); }))
            (IsOneTerm(word) ? m_termWords : m_words).push_back(std::move(word));
    }
    // Many words of one character (a hundred kanji typed apart) are looked
    // for in one reading of the text rather than one reading each.
    const auto single = [](const QString &w) { return w.toUcs4().size() == 1; };
    if (size_t(std::count_if(m_words.begin(), m_words.end(), single)) > CharactersByMemmem) {
        for (auto it = m_words.begin(); it != m_words.end();) {
            if (single(*it)) {
                m_characters.push_back(char32_t(it->toUcs4().first()));
                it = m_words.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(m_characters.begin(), m_characters.end());
    }
}

bool SearchQuery::matches(QStringView text) const
{
    for (const QString &word : m_termWords) {
        if (!Holds(text, word))
            return false;
    }
    return matchesIndexed(text);
}

bool SearchQuery::matchesIndexed(QStringView text) const
{
    for (const QString &word : m_words) {
        if (!Holds(text, word))
            return false;
    }
    return m_characters.empty() || HoldsAllCharacters(text, m_characters);
}

namespace {

// The text copy of a mail cut into lines (MailLines) and its row.
QString SearchTextOf(const QList<QByteArray> &lines)
{
    QByteArray body;
    for (qsizetype i = 6; i < lines.size(); ++i) {
        body += lines.at(i);
        body += '\n';
    }
    QString text;
    // Each part folded on its own and on a line of its own: no word runs
    // from one into the next.
    for (const QString &part : {HeaderText(lines, 4, 10), HeaderText(lines, 0, 7), HeaderText(lines, 1, 5)}) {
        text += FoldForSearch(part);
        text += QLatin1Char('\n');
    }
    text += FoldForSearch(DecodeSjis(body));
    return text;
}

// Reads a listed file (only that very file), up to MailBytesLimit: its
// bytes, or nothing.
std::optional<QByteArray> ReadListed(int folderFd, const ListedFile &file, struct stat &st, Fd &fd)
{
    fd = Fd(OpenMailFileAt(folderFd, QByteArray::fromStdString(file.name)));
    // Only the very file that was listed: one changed since waits for the
    // next listing.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || uint64_t(st.st_ino) != file.ino
        || int64_t(st.st_size) != file.size || Nanoseconds(st.st_mtim) != file.mtime) {
        return std::nullopt;
    }
    QByteArray text(qsizetype(std::min<int64_t>(file.size, MailBytesLimit)), Qt::Uninitialized);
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
    return text;
}

struct ReadMail
{
    MailRow row;
    QString text;
};

std::optional<ReadMail> ReadForSearch(MailFolder folder, int folderFd, const ListedFile &file)
{
    struct stat st {};
    Fd fd;
    const std::optional<QByteArray> bytes = ReadListed(folderFd, file, st, fd);
    if (!bytes)
        return std::nullopt;
    ReadMail mail;
    mail.row.setFileName(QByteArrayView(file.name.data(), qsizetype(file.name.size())));
    mail.row.cut(*bytes);
    if (!mail.row.mail)
        return std::nullopt;
    // A result shows who wrote it, as its folder's list does: records are
    // believed in Saved and Sended, which are hers alone.
    mail.row.writer = MailWriterOf(fd.get(), st, WriterPlace{::geteuid(), folder != MailFolder::Received});
    mail.text = SearchTextOf(MailLines(*bytes));
    return mail;
}

} // namespace

QString MailSearchText(QByteArrayView mail)
{
    return SearchTextOf(MailLines(mail));
}

int64_t SortMoment(const ListedFile &file)
{
    const std::optional<QDateTime> moment =
        MailNameMoment(QFile::decodeName(QByteArray::fromStdString(file.name)), nullptr);
    return moment ? moment->toMSecsSinceEpoch() : file.mtime / 1000000;
}

void SortNewestFirst(QList<SearchHit> &hits)
{
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit &a, const SearchHit &b) {
        if (a.moment != b.moment)
            return a.moment > b.moment;
        if (a.folder != b.folder)
            return int(a.folder) < int(b.folder);
        return a.row.fileName() > b.row.fileName();
    });
}

std::optional<SearchHit> MatchMailFile(MailFolder folder, int folderFd, const ListedFile &file,
                                       const SearchQuery &query)
{
    std::optional<ReadMail> mail = ReadForSearch(folder, folderFd, file);
    if (!mail || !query.matches(mail->text))
        return std::nullopt;
    return SearchHit {folder, std::move(mail->row), SortMoment(file)};
}

FolderListing ListFolderFiles(int folderFd)
{
    FolderListing listing;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &listing.listedAt);
    FolderReader folder(folderFd);
    if (!folder.valid())
        throw MailError::ioError(folder.error());
    const int fd = folder.fd();
    if (::fstat(fd, &listing.folder) != 0)
        throw MailError::ioError(errno);
    while (const dirent *entry = folder.next()) {
        struct stat st {};
        if (folder.isMailFile(entry) && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(st.st_mode)) {
            listing.files.push_back({entry->d_name, uint64_t(st.st_ino), int64_t(st.st_size),
                                     Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)});
        }
    }
    if (folder.error() != 0)
        throw MailError::ioError(folder.error());
    return listing;
}

PreparedMailPtr PrepareMail(MailFolder folder, int folderFd, const ListedFile &file)
{
    std::optional<ReadMail> read = ReadForSearch(folder, folderFd, file);
    if (!read)
        return nullptr;
    auto mail = std::make_shared<PreparedMail>();
    mail->file = file;
    mail->text = std::move(read->text);
    Xapian::Document &document = mail->document;
    ForEachTerm(mail->text, [&](std::string term) {
        document.add_boolean_term(term);
        mail->overflow = document.termlist_count() > TermsPerMailLimit;
        return !mail->overflow;
    });
    if (mail->overflow) {
        document = Xapian::Document();
        document.add_boolean_term(OverflowTerm);
    }
    document.set_data(EncodeStored(folder, file, read->row));
    return mail;
}

void PrepareInOrder(const std::vector<PrepareJob> &jobs, const std::function<void(size_t, PreparedMailPtr)> &use,
                    unsigned threads)
{
    const size_t n = jobs.size();
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    const auto prepare = [&jobs](size_t i) { return PrepareMail(jobs[i].folder, jobs[i].folderFd, jobs[i].file); };
    if (threads <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i)
            use(i, prepare(i));
        return;
    }
    // What waits prepared: enough to keep every thread busy, little memory.
    constexpr size_t AheadMails = 32;
    constexpr int64_t AheadBytes = 4 * 1024 * 1024;
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0; // the next job to take
    size_t used = 0; // jobs handed to use
    int64_t aheadBytes = 0; // of the jobs taken and not yet used
    bool stop = false;
    std::vector<PreparedMailPtr> prepared(n);
    std::vector<char> ready(n, 0);
    // Under mutex: whether a thread may take the next job (the one needed
    // next always, others while little waits).
    const auto mayTake = [&] {
        return next < n && (next == used || (next < used + AheadMails && aheadBytes < AheadBytes));
    };
    const auto takeAndPrepare = [&](std::unique_lock<std::mutex> &lock) {
        const size_t i = next++;
        aheadBytes += jobs[i].file.size;
        lock.unlock();
        PreparedMailPtr mail;
        try {
            mail = prepare(i);
        } catch (...) {
            // Left out, as a file that cannot be read.
        }
        lock.lock();
        prepared[i] = std::move(mail);
        ready[i] = 1;
        changed.notify_all();
    };
    const auto helper = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || next >= n || mayTake(); });
            if (stop || next >= n)
                return;
            takeAndPrepare(lock);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(helper);
    const auto joinHelpers = qScopeGuard([&] {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread &h : helpers)
            h.join();
    });
    std::unique_lock lock(mutex);
    while (used < n) {
        if (ready[used]) {
            const size_t i = used++;
            PreparedMailPtr mail = std::move(prepared[i]);
            aheadBytes -= jobs[i].file.size;
            changed.notify_all();
            lock.unlock();
            use(i, std::move(mail));
            lock.lock();
        } else if (mayTake()) {
            takeAndPrepare(lock);
        } else {
            changed.wait(lock);
        }
    }
}

struct MailSearchIndex::Private
{
    enum class State : uint8_t { Pending, Adding, Indexed, Skipped };
    struct Entry
    {
        ListedFile file;
        State state = State::Pending;
        uint32_t seen = 0;
        Xapian::docid docid = 0; // when Adding or Indexed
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
    // Each document's text in the text copy and the moment it sorts by.
    struct Slot
    {
        uint64_t offset = 0; // of the text, past its header
        uint32_t length = 0;
        bool live = false;
        int64_t moment = 0;
    };
    // The index is one Xapian database, or during its first build two, each
    // added to by a thread of its own and searched together (where the
    // document numbers interleave: the first part's k is 2k-1, the second's
    // 2k). Each part has its own lock, held around every use of it, so that
    // Xapian's work on one runs beside the other's and outside the caller's
    // lock.
    struct Part
    {
        std::unique_ptr<Xapian::WritableDatabase> db;
        std::mutex lock;
        Xapian::docid next = 1; // the next document number in it
        int uncommitted = 0;
        size_t uncommittedTerms = 0;
    };
    // Both parts' locks, always taken in this order (an adding thread holds
    // only its own).
    struct PartsLock
    {
        explicit PartsLock(Private &d) : first(d.parts[0].lock), second(d.parts[1].lock) { }
        std::unique_lock<std::mutex> first, second;
    };
    // A mail on its way into a part: begun under the caller's lock (its text
    // written), inserted under the part's lock alone, finished under the
    // caller's lock again.
    struct Adding
    {
        MailFolder folder;
        ListedFile file;
        PreparedMailPtr mail;
        int part = 0;
        Xapian::docid local = 0;
        uint32_t epoch = 0;
        bool failed = false;
    };

    int cacheFolder = -1;
    QByteArray name;
    Fd dir;
    Fd secondDir; // the second part's folder, while there is one
    Part parts[2];
    int partCount = 0; // 0: not open
    // Bumped (under both parts' locks) whenever the parts are closed: work
    // begun on them is dropped.
    uint32_t epoch = 0;
    int inFlight = 0;      // mails begun and not finished
    int nextPart = 0;      // where add() puts the next mail
    Fd text;            // the text copy
    // Where the next record goes (read by an adding thread that commits its
    // part: every record below it is written).
    std::atomic<uint64_t> textEnd = 0;
    uint64_t liveText = 0; // bytes of records still in use
    std::vector<Slot> docs; // by document number
    Folder folders[3];
    uint32_t generation = 0;
    qsizetype pending = 0;

    bool isOpen() const { return partCount > 0; }
    Xapian::docid combined(int part, Xapian::docid local) const
    {
        return partCount == 2 ? (local - 1) * 2 + Xapian::docid(part) + 1 : local;
    }
    // Under the parts' locks: the parts as one database to read.
    Xapian::Database reader() const
    {
        Xapian::Database all;
        for (int i = 0; i < partCount; ++i)
            all.add_database(*parts[i].db);
        return all;
    }

    bool openDirectory();
    void openDatabase();
    void makeSecondPart();
    void closeParts();
    void open();
    void wipe();
    void restart();
    void loadText(uint64_t committed);
    void loadKnown();
    void privateModes() const;
    void appendText(Xapian::docid docid, std::string_view bytes, int64_t moment, bool live);
    void drop(Xapian::docid docid);
    void compactText();
    void commitPart(Part &part);
    bool begin(Adding &adding);
    void insert(Adding &adding);
    void finish(Adding &adding);
    Slot &slot(Xapian::docid docid)
    {
        if (docs.size() <= docid)
            docs.resize(size_t(docid) + 1);
        return docs[docid];
    }
    Folder &folder(MailFolder f) { return folders[int(f)]; }

    // The text copy mapped for searches, kept from one to the next: mapped
    // afresh for each, nearly a third of a search went to faulting its
    // pages in and unmapping them.
    struct Mapping
    {
        const char *data = nullptr;
        size_t size = 0;
        ino_t ino = 0;
        dev_t dev = 0;
        Mapping() = default;
        Mapping &operator=(Mapping &&other) noexcept
        {
            std::swap(data, other.data);
            std::swap(size, other.size);
            ino = other.ino;
            dev = other.dev;
            return *this;
        }
        ~Mapping()
        {
            if (data)
                ::munmap(const_cast<char *>(data), size);
        }
    } mapping;
    // The mapping, made again when the copy has grown past it or been
    // replaced; nullptr when there is nothing to read or it cannot be made.
    const char *mappedText();
};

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
    const auto tighten = [](int fd, const char *entry, const struct stat &st) {
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            ::fchmodat(fd, entry, st.st_mode & 0700, 0);
    };
    ForEachEntry(dir.get(), tighten);
    if (secondDir.valid())
        ForEachEntry(secondDir.get(), tighten);
}

void MailSearchIndex::Private::closeParts()
{
    const PartsLock locked(*this);
    for (Part &p : parts) {
        p.db.reset();
        p.uncommitted = 0;
        p.uncommittedTerms = 0;
    }
    partCount = 0;
    secondDir = Fd();
    ++epoch;
    inFlight = 0;
}

void MailSearchIndex::Private::wipe()
{
    closeParts();
    text = Fd();
    docs.clear();
    textEnd = liveText = 0;
    if (dir.valid())
        ClearFolder(dir.get());
}

namespace {

void WriteAll(int fd, uint64_t offset, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Xapian::DatabaseError("the text copy cannot be written");
        bytes.remove_prefix(size_t(n));
        offset += uint64_t(n);
    }
}

bool ReadAll(int fd, uint64_t offset, char *into, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

std::string TextHeader(Xapian::docid docid, size_t length)
{
    std::string header;
    Put(header, TextMagic);
    Put(header, uint32_t(docid));
    Put(header, uint32_t(length));
    return header;
}

} // namespace

// Reads the record headers of the text copy up to what the last commit
// counted on; a copy cut short or scribbled over is damage.
void MailSearchIndex::Private::loadText(uint64_t committed)
{
    text = Fd(::openat(dir.get(), TextFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!text.valid() || ::fstat(text.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < committed)
        throw Xapian::DatabaseCorruptError("the text copy is cut short");
    // What was written after the last commit belongs to no document.
    if (uint64_t(st.st_size) > committed && ::ftruncate(text.get(), off_t(committed)) != 0)
        throw Xapian::DatabaseError("the text copy cannot be cut");
    docs.clear();
    uint64_t at = 0;
    while (at < committed) {
        char header[TextHeaderSize];
        uint32_t magic = 0, docid = 0, length = 0;
        if (committed - at < TextHeaderSize || !ReadAll(text.get(), at, header, sizeof header))
            throw Xapian::DatabaseCorruptError("the text copy is cut short");
        std::string_view in(header, sizeof header);
        Get(in, magic);
        Get(in, docid);
        Get(in, length);
        if (magic != TextMagic || docid == 0 || length % 2 != 0 || committed - at - TextHeaderSize < length)
            throw Xapian::DatabaseCorruptError("the text copy is damaged");
        Slot &s = slot(docid);
        s.offset = at + TextHeaderSize;
        s.length = length;
        at += TextHeaderSize + length;
    }
    textEnd = committed;
}

void MailSearchIndex::Private::loadKnown()
{
    for (Folder &f : folders)
        f = Folder();
    pending = 0;
    liveText = 0;
    const Xapian::Database db = reader();
    for (Xapian::PostingIterator it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
        Stored stored;
        if (!DecodeStored(db.get_document(*it).get_data(), stored))
            throw Xapian::DatabaseCorruptError("a document of another form");
        // Every document has its text.
        if (*it >= docs.size() || docs[*it].offset == 0)
            throw Xapian::DatabaseCorruptError("a document without its text");
        Slot &s = docs[*it];
        s.live = true;
        s.moment = SortMoment(stored.file);
        liveText += TextHeaderSize + s.length;
        Entry &entry = folder(stored.folder).files[stored.file.name];
        // Two parts committed apart (a mail changed while the first build
        // ran, and a kill between the commits) can hold a mail twice.
        if (entry.state == State::Indexed)
            throw Xapian::DatabaseCorruptError("a mail indexed twice");
        entry.file = stored.file;
        entry.state = State::Indexed;
        entry.docid = *it;
    }
}

void MailSearchIndex::Private::open()
{
    closeParts();
    if (!dir.valid() && !openDirectory())
        return;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            openDatabase();
            Xapian::WritableDatabase &first = *parts[0].db;
            const std::string format = first.get_metadata(FormatKey);
            if (format.empty() && first.get_doccount() == 0) {
                // A first build: written in two parts, one by each thread,
                // merged into one once it is done.
                makeSecondPart();
                first.set_metadata(FormatKey, FormatInParts);
                first.set_metadata(TextSizeKey, "0");
                first.commit();
                partCount = 2;
            } else if (format != FormatVersion && format != FormatInParts) {
                throw Xapian::DatabaseVersionError("another format");
            }
            // Each part's last commit counted on the text copy up to its own
            // point; the records past the earlier one that its part lacks
            // belong to no document.
            uint64_t committed = 0;
            for (int i = 0; i < partCount; ++i) {
                bool sized = false;
                const uint64_t size =
                    QByteArray::fromStdString(parts[i].db->get_metadata(TextSizeKey)).toULongLong(&sized);
                if (!sized)
                    throw Xapian::DatabaseCorruptError("no size of the text copy");
                committed = std::max(committed, size);
            }
            loadText(committed);
            loadKnown();
            privateModes();
            return;
        } catch (const Xapian::DatabaseLockError &) {
            // Another mailbox of hers holds it: no search in this one.
            closeParts();
            return;
        } catch (const Xapian::Error &) {
            // Damaged, cut short or of another version: never trusted.
            wipe();
        }
    }
    closeParts();
}

// Opens the index as it stands: its second part too when it has one, and
// a second part left behind by a first build cut short removed.
void MailSearchIndex::Private::openDatabase()
{
    const PartsLock locked(*this);
    for (Part &p : parts)
        p.db.reset();
    secondDir = Fd();
    // Xapian opens by path: the path of the folder checked above, through
    // its descriptor, so that no name is looked up again.
    parts[0].db = std::make_unique<Xapian::WritableDatabase>(
        FdPath(dir.get()), Xapian::DB_CREATE_OR_OPEN | Xapian::DB_NO_SYNC | Xapian::DB_BACKEND_GLASS);
    partCount = 1;
    if (parts[0].db->get_metadata(FormatKey) == FormatInParts) {
        secondDir = OpenOwnedFolderAt(dir.get(), SecondPartName, ::geteuid());
        if (!secondDir.valid())
            throw Xapian::DatabaseCorruptError("the second part is missing");
        parts[1].db = std::make_unique<Xapian::WritableDatabase>(
            FdPath(secondDir.get()), Xapian::DB_OPEN | Xapian::DB_NO_SYNC | Xapian::DB_BACKEND_GLASS);
        partCount = 2;
    } else {
        RemoveFolderAt(dir.get(), SecondPartName);
    }
    for (int i = 0; i < partCount; ++i)
        parts[i].next = parts[i].db->get_lastdocid() + 1;
}

void MailSearchIndex::Private::makeSecondPart()
{
    // A folder left under the name went as the index was opened; anything
    // else goes now.
    ::unlinkat(dir.get(), SecondPartName, 0);
    if (::mkdirat(dir.get(), SecondPartName, 0700) != 0)
        throw Xapian::DatabaseCreateError("the second part cannot be made");
    secondDir = OpenOwnedFolderAt(dir.get(), SecondPartName, ::geteuid());
    if (!secondDir.valid())
        throw Xapian::DatabaseCreateError("the second part cannot be opened");
    auto second = std::make_unique<Xapian::WritableDatabase>(
        FdPath(secondDir.get()), Xapian::DB_CREATE | Xapian::DB_NO_SYNC | Xapian::DB_BACKEND_GLASS);
    second->set_metadata(TextSizeKey, "0");
    second->commit();
    const PartsLock locked(*this);
    parts[1].db = std::move(second);
    parts[1].next = 1;
}

void MailSearchIndex::Private::restart()
{
    wipe();
    open();
}

void MailSearchIndex::Private::appendText(Xapian::docid docid, std::string_view bytes, int64_t moment, bool live)
{
    // Whole UTF-16 units only, so that every text starts on an even offset.
    const size_t length = std::min<size_t>(bytes.size(), UINT32_MAX) & ~size_t(1);
    const uint64_t at = textEnd;
    WriteAll(text.get(), at, TextHeader(docid, length));
    WriteAll(text.get(), at + TextHeaderSize, bytes.substr(0, length));
    Slot &s = slot(docid);
    if (s.live)
        liveText -= TextHeaderSize + s.length;
    s = {at + TextHeaderSize, uint32_t(length), live, moment};
    textEnd = at + TextHeaderSize + length;
    if (live)
        liveText += TextHeaderSize + length;
}

void MailSearchIndex::Private::drop(Xapian::docid docid)
{
    const int part = partCount == 2 ? int((docid - 1) % 2) : 0;
    {
        const std::lock_guard locked(parts[part].lock);
        parts[part].db->delete_document(partCount == 2 ? (docid - 1) / 2 + 1 : docid);
        ++parts[part].uncommitted;
    }
    if (docid < docs.size() && docs[docid].live) {
        docs[docid].live = false;
        liveText -= TextHeaderSize + docs[docid].length;
    }
}

// Writes the live records alone into a new text copy that takes the old
// one's place; the documents keep their numbers, so the index is untouched.
void MailSearchIndex::Private::compactText()
{
    ::unlinkat(dir.get(), TextFileNewName, 0);
    Fd fresh(::openat(dir.get(), TextFileNewName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fresh.valid())
        return; // the next commit tries again
    std::vector<Slot> moved = docs;
    uint64_t at = 0;
    std::string buffer;
    for (Xapian::docid docid = 1; docid < moved.size(); ++docid) {
        Slot &s = moved[docid];
        if (!s.live)
            continue;
        buffer.resize(s.length);
        if (!ReadAll(text.get(), s.offset, buffer.data(), s.length))
            throw Xapian::DatabaseCorruptError("the text copy is cut short");
        WriteAll(fresh.get(), at, TextHeader(docid, s.length));
        WriteAll(fresh.get(), at + TextHeaderSize, buffer);
        s.offset = at + TextHeaderSize;
        at += TextHeaderSize + s.length;
    }
    if (::renameat(dir.get(), TextFileNewName, dir.get(), TextFileName) != 0) {
        ::unlinkat(dir.get(), TextFileNewName, 0);
        return;
    }
    text = std::move(fresh);
    docs = std::move(moved);
    textEnd = liveText = at;
}

// Under the part's lock: what it holds written to disk, with how much of
// the text copy it counts on (every record below textEnd is written, its
// own mails' among them: their text is written before they are added).
void MailSearchIndex::Private::commitPart(Part &part)
{
    part.db->set_metadata(TextSizeKey, std::to_string(textEnd.load()));
    part.db->commit();
    part.uncommitted = 0;
    part.uncommittedTerms = 0;
}

// Under the caller's lock: takes a pending file to add, and writes its text.
// False when there is nothing to add (the file dropped or changed since, or
// unreadable: then it is done).
bool MailSearchIndex::Private::begin(Adding &adding)
{
    if (!isOpen())
        return false;
    const auto it = folder(adding.folder).files.find(adding.file.name);
    if (it == folder(adding.folder).files.end() || it->second.state != State::Pending
        || !(it->second.file == adding.file))
        return false;
    if (!adding.mail) {
        --pending;
        it->second.state = State::Skipped;
        return false;
    }
    if (adding.part >= partCount)
        adding.part = 0;
    adding.local = parts[adding.part].next++;
    adding.epoch = epoch;
    adding.failed = false;
    const Xapian::docid docid = combined(adding.part, adding.local);
    try {
        const QString &mailText = adding.mail->text;
        // Not live until it is in the index: a search meanwhile reads the
        // file itself, as for any pending one.
        appendText(docid, {reinterpret_cast<const char *>(mailText.utf16()), size_t(mailText.size()) * 2},
                   SortMoment(adding.file), false);
    } catch (const Xapian::Error &) {
        restart();
        return false;
    }
    it->second.state = State::Adding;
    it->second.docid = docid;
    ++inFlight;
    return true;
}

// Under the part's lock alone: Xapian's work, the bulk of adding a mail.
void MailSearchIndex::Private::insert(Adding &adding)
{
    Part &part = parts[adding.part];
    const std::lock_guard locked(part.lock);
    if (adding.epoch != epoch || !part.db)
        return; // the index was started afresh meanwhile
    try {
        part.db->replace_document(adding.local, adding.mail->document);
        part.uncommittedTerms += size_t(adding.mail->document.termlist_count());
        if (++part.uncommitted >= CommitEvery || part.uncommittedTerms >= CommitEveryTerms)
            commitPart(part);
    } catch (const Xapian::Error &) {
        adding.failed = true;
    }
}

// Under the caller's lock: the mail counts as indexed, unless its file was
// dropped or changed meanwhile (then it leaves the index again).
void MailSearchIndex::Private::finish(Adding &adding)
{
    if (adding.epoch != epoch)
        return;
    --inFlight;
    if (adding.failed) {
        restart();
        return;
    }
    const Xapian::docid docid = combined(adding.part, adding.local);
    Folder &f = folder(adding.folder);
    const auto it = f.files.find(adding.file.name);
    if (it == f.files.end() || it->second.state != State::Adding || it->second.docid != docid) {
        try {
            drop(docid);
        } catch (const Xapian::Error &) {
            restart();
        }
        return;
    }
    --pending;
    it->second.state = State::Indexed;
    Slot &s = slot(docid);
    s.live = true;
    liveText += TextHeaderSize + s.length;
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
    return d->isOpen();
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
    if (!d->isOpen())
        return toRead;
    Private::Folder &f = d->folder(folder);
    const uint32_t generation = ++d->generation;
    // Pending and being added alike count as not yet indexed.
    const auto unindexed = [](Private::State state) {
        return state == Private::State::Pending || state == Private::State::Adding;
    };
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
            // A mail being added of a file that changed leaves the index
            // again when its adding finishes.
            if (!added && entry.state == Private::State::Indexed)
                d->drop(entry.docid);
            if (added || !unindexed(entry.state))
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
                d->drop(it->second.docid);
            else if (unindexed(it->second.state))
                --d->pending;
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
    Private::Adding adding {folder, file, mail, d->nextPart};
    if (!d->begin(adding))
        return;
    d->nextPart = (d->nextPart + 1) % 2;
    d->insert(adding);
    d->finish(adding);
}

void MailSearchIndex::addAll(const std::vector<PrepareJob> &jobs, const Guarded &guarded, unsigned threads)
{
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    int partCount = 0;
    guarded([&] { partCount = d->partCount; });
    if (partCount < 2 || threads < 2 || jobs.size() < 2) {
        PrepareInOrder(jobs, [&](size_t i, PreparedMailPtr mail) {
            guarded([&] { add(jobs[i].folder, jobs[i].file, mail); });
        }, threads);
        return;
    }
    // One thread a part, each taking the next mail in the order given,
    // reading it and adding it to its part: only the short steps around
    // Xapian's work take the caller's lock.
    std::atomic<size_t> next = 0;
    const auto addPart = [&](int part) {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
            Private::Adding adding {jobs[i].folder, jobs[i].file, nullptr, part};
            try {
                adding.mail = PrepareMail(jobs[i].folder, jobs[i].folderFd, jobs[i].file);
            } catch (...) {
                // Left out, as a file that cannot be read.
            }
            bool begun = false;
            guarded([&] { begun = d->begin(adding); });
            if (!begun)
                continue;
            d->insert(adding);
            guarded([&] { d->finish(adding); });
        }
    };
    std::thread second(addPart, 1);
    addPart(0);
    second.join();
}

void MailSearchIndex::commit()
{
    if (!d->isOpen())
        return;
    bool ok = true;
    {
        const Private::PartsLock locked(*d);
        try {
            // Deleted and changed mails leave their old text behind: once
            // that is more than what is in use, the copy is written afresh
            // (never while a mail's text is written and the mail not yet
            // added: its record would be left behind).
            const uint64_t dead = d->textEnd - d->liveText;
            const bool rewrite = d->inFlight == 0 && dead > d->liveText && dead > (uint64_t(1) << 20);
            if (rewrite)
                d->compactText();
            bool committed = false;
            for (int i = 0; i < d->partCount; ++i) {
                Private::Part &part = d->parts[i];
                if (rewrite || part.uncommitted > 0) {
                    d->commitPart(part);
                    committed = true;
                }
            }
            if (committed)
                d->privateModes();
        } catch (const Xapian::Error &) {
            ok = false;
        }
    }
    if (!ok)
        d->restart();
}

bool MailSearchIndex::compactIfGrown()
{
    if (!d->isOpen() || d->pending != 0)
        return false;
    commit();
    if (!d->isOpen())
        return false;
    // A first build in two parts is merged into one as soon as it is done.
    const bool merge = d->partCount == 2;
    Xapian::doccount count = 0;
    {
        const Private::PartsLock locked(*d);
        count = d->reader().get_doccount();
        const Xapian::doccount last = Xapian::doccount(
            QByteArray::fromStdString(d->parts[0].db->get_metadata(CompactedKey)).toULongLong());
        if (merge ? count == 0 : (count < CompactFrom || count < 2 * std::max<Xapian::doccount>(last, 1)))
            return false;
    }
    // Written into a folder beside the index, which then takes the index's
    // place in one step. A single part keeps its document numbers, and so
    // its texts, which are linked across unchanged; two parts are merged
    // into new numbers, and the text copy is written afresh to match.
    const QByteArray fresh = d->name + ".new";
    Fd into;
    const auto clear = [&] {
        if (into.valid()) {
            ClearFolder(into.get());
            into = Fd();
        }
        ::unlinkat(d->cacheFolder, fresh.constData(), AT_REMOVEDIR);
    };
    // Anything left under that name (a compaction cut short) goes first.
    RemoveFolderAt(d->cacheFolder, fresh.constData());
    if (::unlinkat(d->cacheFolder, fresh.constData(), 0) != 0 && errno != ENOENT && errno != EISDIR)
        return false;
    if (::mkdirat(d->cacheFolder, fresh.constData(), 0700) != 0)
        return false;
    into = OpenOwnedFolderAt(d->cacheFolder, fresh.constData(), ::geteuid());
    if (!into.valid()) {
        clear();
        return false;
    }
    // When merged: each file's new number, and its text's new place.
    std::vector<std::pair<Private::Entry *, Xapian::docid>> renumbered;
    std::vector<Private::Slot> placed;
    Fd text;
    uint64_t textSize = 0;
    try {
        const Private::PartsLock locked(*d);
        if (!merge) {
            d->parts[0].db->set_metadata(CompactedKey, std::to_string(count));
            d->parts[0].db->commit();
            d->parts[0].db->compact(FdPath(into.get()), Xapian::DBCOMPACT_NO_RENUMBER);
            if (::linkat(d->dir.get(), TextFileName, into.get(), TextFileName, 0) != 0)
                throw Xapian::DatabaseError("the text copy cannot be linked");
        } else {
            // The first part's documents first, then the second's.
            d->reader().compact(FdPath(into.get()));
            Xapian::WritableDatabase merged(FdPath(into.get()), Xapian::DB_OPEN | Xapian::DB_NO_SYNC
                                                                    | Xapian::DB_BACKEND_GLASS);
            text = Fd(::openat(into.get(), TextFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!text.valid())
                throw Xapian::DatabaseError("the text copy cannot be made");
            std::string buffer;
            for (Xapian::PostingIterator it = merged.postlist_begin(""); it != merged.postlist_end(""); ++it) {
                // Which mail it is, by what the document says of its file.
                Stored stored;
                if (!DecodeStored(merged.get_document(*it).get_data(), stored))
                    throw Xapian::DatabaseCorruptError("a document of another form");
                Private::Folder &f = d->folder(stored.folder);
                const auto entry = f.files.find(stored.file.name);
                if (entry == f.files.end() || entry->second.state != Private::State::Indexed
                    || entry->second.docid >= d->docs.size() || !d->docs[entry->second.docid].live)
                    throw Xapian::DatabaseCorruptError("a document of no mail");
                Private::Slot moved = d->docs[entry->second.docid];
                buffer.resize(moved.length);
                if (!ReadAll(d->text.get(), moved.offset, buffer.data(), moved.length))
                    throw Xapian::DatabaseCorruptError("the text copy is cut short");
                WriteAll(text.get(), textSize, TextHeader(*it, moved.length));
                WriteAll(text.get(), textSize + TextHeaderSize, buffer);
                moved.offset = textSize + TextHeaderSize;
                textSize += TextHeaderSize + moved.length;
                if (placed.size() <= *it)
                    placed.resize(size_t(*it) + 1);
                placed[*it] = moved;
                renumbered.emplace_back(&entry->second, *it);
            }
            merged.set_metadata(TextSizeKey, std::to_string(textSize));
            merged.set_metadata(FormatKey, FormatVersion);
            merged.set_metadata(CompactedKey, std::to_string(count));
            merged.commit();
        }
    } catch (const Xapian::DatabaseCorruptError &) {
        clear();
        d->restart();
        return false;
    } catch (const Xapian::Error &) {
        clear();
        return false;
    }
    d->closeParts();
    const auto reopen = [&] {
        try {
            d->openDatabase();
            d->privateModes();
            return true;
        } catch (const Xapian::Error &) {
            d->restart();
            return false;
        }
    };
    if (::renameat2(d->cacheFolder, fresh.constData(), d->cacheFolder, d->name.constData(), RENAME_EXCHANGE) != 0) {
        clear();
        reopen();
        return false;
    }
    // The old index now stands under the other name.
    std::swap(d->dir, into);
    clear();
    if (merge) {
        d->text = std::move(text);
        d->docs = std::move(placed);
        d->textEnd = d->liveText = textSize;
        for (const auto &[entry, docid] : renumbered)
            entry->docid = docid;
    }
    return reopen();
}

void MailSearchIndex::update(MailFolder folder, int folderFd, unsigned threads)
{
    if (!d->isOpen() || folderUnchanged(folder, folderFd))
        return;
    const std::vector<ListedFile> toRead = apply(folder, ListFolderFiles(folderFd));
    std::vector<PrepareJob> jobs;
    jobs.reserve(toRead.size());
    for (const ListedFile &file : toRead)
        jobs.push_back({folder, folderFd, file});
    std::mutex lock;
    addAll(jobs, [&lock](const std::function<void()> &step) {
        const std::lock_guard locked(lock);
        step();
    }, threads);
    commit();
}

std::vector<std::pair<MailFolder, ListedFile>> MailSearchIndex::pendingFiles() const
{
    std::vector<std::pair<MailFolder, ListedFile>> files;
    for (int i = 0; i < 3; ++i) {
        for (const auto &[name, entry] : d->folders[i].files) {
            if (entry.state == Private::State::Pending || entry.state == Private::State::Adding)
                files.emplace_back(MailFolder(i), entry.file);
        }
    }
    return files;
}

SearchResult MailSearchIndex::search(QStringView query, qsizetype limit)
{
    return search(SearchQuery(query), limit);
}

namespace {

// The documents holding every one of terms, in document order: the rarest
// term's list walked, the others skipped along it.
std::vector<Xapian::docid> HoldingAll(const Xapian::Database &db, const std::vector<std::string> &terms)
{
    std::vector<std::pair<Xapian::doccount, std::string>> byCount;
    for (const std::string &term : terms) {
        const Xapian::doccount count = db.get_termfreq(term);
        if (count == 0)
            return {};
        byCount.emplace_back(count, term);
    }
    std::sort(byCount.begin(), byCount.end());
    std::vector<Xapian::docid> found;
    found.reserve(byCount.front().first);
    std::vector<Xapian::PostingIterator> others;
    for (size_t i = 1; i < byCount.size(); ++i)
        others.push_back(db.postlist_begin(byCount[i].second));
    const Xapian::PostingIterator end;
    for (Xapian::PostingIterator it = db.postlist_begin(byCount.front().second); it != end; ++it) {
        const Xapian::docid docid = *it;
        bool all = true;
        for (Xapian::PostingIterator &other : others) {
            other.skip_to(docid);
            if (other == end)
                return found;
            if (*other != docid) {
                all = false;
                break;
            }
        }
        if (all)
            found.push_back(docid);
    }
    return found;
}

// Past this many proposed mails whose text is read, the reading is shared
// with a second core: a thread costs far less than the time it saves.
constexpr size_t SharedCheckFrom = 2048;

} // namespace

const char *MailSearchIndex::Private::mappedText()
{
    struct stat st {};
    if (!text.valid() || ::fstat(text.get(), &st) != 0)
        return nullptr;
    if (mapping.data && mapping.ino == st.st_ino && mapping.dev == st.st_dev && mapping.size >= textEnd)
        return mapping.data;
    mapping = Mapping();
    if (textEnd == 0)
        return nullptr;
    // Room to grow: the copy is appended to as mail arrives, and pages past
    // its end are never read.
    const size_t size = size_t(textEnd + textEnd / 4 + (1 << 20));
    void *p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, text.get(), 0);
    if (p == MAP_FAILED)
        return nullptr;
    mapping.data = static_cast<const char *>(p);
    mapping.size = size;
    mapping.ino = st.st_ino;
    mapping.dev = st.st_dev;
    return mapping.data;
}

SearchResult MailSearchIndex::search(const SearchQuery &query, qsizetype limit, const std::atomic<bool> *cancel)
{
    SearchResult result;
    if (!d->isOpen() || query.empty())
        return result;
    try {
        const Private::PartsLock locked(*d);
        const Xapian::Database db = d->reader();
        // The mails the index proposes: those holding every term, and those
        // past the bound of terms (whose text decides every word). A query
        // without terms asks every mail. Document order is the text copy's.
        std::vector<Xapian::docid> proposed, overflow;
        if (query.terms().empty()) {
            for (Xapian::docid docid = 1; docid < d->docs.size(); ++docid) {
                if (d->docs[docid].live)
                    proposed.push_back(docid);
            }
        } else {
            proposed = HoldingAll(db, query.terms());
            if (db.get_termfreq(OverflowTerm) > 0)
                overflow = HoldingAll(db, {OverflowTerm});
        }
        const bool checkIndexed = !query.terms().empty() && !query.decidedByTerms();
        const bool readsText = checkIndexed || query.terms().empty() || !overflow.empty();
        const char *text = readsText ? d->mappedText() : nullptr;
        if (readsText && !text && d->textEnd > 0)
            throw Xapian::DatabaseError("the text copy cannot be read");
        const auto textOf = [&](const Private::Slot &s) {
            return QStringView(reinterpret_cast<const char16_t *>(text + s.offset), qsizetype(s.length / 2));
        };
        // The text copy decides what the terms do not; every match is counted.
        std::atomic<bool> stopped = false, damaged = false;
        const auto decide = [&](std::span<const Xapian::docid> docids, bool indexed, std::vector<Xapian::docid> &into) {
            into.reserve(into.size() + docids.size());
            size_t n = 0;
            for (const Xapian::docid docid : docids) {
                if (cancel && (n++ & 63) == 0 && cancel->load(std::memory_order_relaxed)) {
                    stopped = true;
                    return;
                }
                if (docid >= d->docs.size() || !d->docs[docid].live)
                    continue;
                const Private::Slot &s = d->docs[docid];
                if (s.offset + s.length > d->textEnd) {
                    damaged = true;
                    return;
                }
                if (indexed ? (!checkIndexed || query.matchesIndexed(textOf(s))) : query.matches(textOf(s)))
                    into.push_back(docid);
            }
        };
        // Where there are two cores, a long check is shared: a helper
        // decides the later half of the proposed mails.
        const bool indexed = !query.terms().empty();
        const size_t half = readsText && proposed.size() >= SharedCheckFrom && std::thread::hardware_concurrency() > 1
            ? proposed.size() / 2
            : proposed.size();
        std::vector<Xapian::docid> matched, later;
        const auto decideLater = [&] { decide(std::span(proposed).subspan(half), indexed, later); };
        std::thread helper;
        if (half < proposed.size()) {
            try {
                helper = std::thread(decideLater);
            } catch (const std::system_error &) {
            }
        }
        decide(std::span(proposed).first(half), indexed, matched);
        if (helper.joinable())
            helper.join();
        else if (half < proposed.size())
            decideLater();
        matched.insert(matched.end(), later.begin(), later.end());
        if (!stopped)
            decide(overflow, false, matched);
        if (damaged)
            throw Xapian::DatabaseCorruptError("the text copy is cut short");
        result.cancelled = stopped;
        result.total = qsizetype(matched.size());
        // The newest are taken out of the index: only those are read.
        const auto newer = [this](Xapian::docid a, Xapian::docid b) {
            const int64_t ma = d->docs[a].moment, mb = d->docs[b].moment;
            return ma != mb ? ma > mb : a > b;
        };
        const size_t shown = std::min(matched.size(), size_t(std::max<qsizetype>(limit, 0)));
        std::nth_element(matched.begin(), matched.begin() + qsizetype(shown), matched.end(), newer);
        // In document order, the order the index keeps its rows in.
        std::sort(matched.begin(), matched.begin() + qsizetype(shown));
        result.hits.reserve(qsizetype(shown));
        for (size_t i = 0; i < shown; ++i) {
            Stored stored;
            if (!DecodeStored(db.get_document(matched[i]).get_data(), stored))
                throw Xapian::DatabaseCorruptError("a document of another form");
            result.hits.append({stored.folder, std::move(stored.row), d->docs[matched[i]].moment});
        }
        SortNewestFirst(result.hits);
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
    if (!d->isOpen())
        return 0;
    const Private::PartsLock locked(*d);
    return qsizetype(d->reader().get_doccount());
}

qsizetype MailSearchIndex::overflowCount() const
{
    if (!d->isOpen())
        return 0;
    const Private::PartsLock locked(*d);
    return qsizetype(d->reader().get_termfreq(OverflowTerm));
}

QByteArray MailSearchIndex::folderName() const
{
    return d->name;
}

int64_t MailSearchIndex::diskSize() const
{
    int64_t total = 0;
    const auto count = [&total](int, const char *, const struct stat &st) {
        if (S_ISREG(st.st_mode))
            total += st.st_size;
    };
    if (d->dir.valid())
        ForEachEntry(d->dir.get(), count);
    if (d->secondDir.valid())
        ForEachEntry(d->secondDir.get(), count);
    return total;
}

} // namespace quill

// Listing a folder with its summaries in one pass, and the summary cache
// that lists it again: always exactly the rows of reading every file afresh.
#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/SummaryCache.h"
#include "support/MailSamples.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <random>
#include <thread>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace quill;
using quill::test::MailText;

namespace {

// A row as names and summaries, to compare with what the readers give.
struct PlainRow
{
    QString name;
    MailSummary summary;
    bool readable = true;
    uid_t writer = 0;
    QByteArray claimed; // the whole sender line 0 names

    friend bool operator==(const PlainRow &, const PlainRow &) = default;
    friend void PrintTo(const PlainRow &row, std::ostream *out)
    {
        *out << row.name.toStdString() << " [" << row.summary.date.toStdString() << '|'
             << row.summary.time.toStdString() << '|' << row.summary.from.toStdString() << '|'
             << row.summary.subject.left(20).toStdString() << "] " << row.readable << " by " << row.writer
             << " as " << row.claimed.toStdString();
    }
};

QList<PlainRow> Plain(const QList<MailRow> &rows)
{
    QList<PlainRow> plain;
    for (const MailRow &row : rows)
        plain.append({row.name(), row.summary(), row.readable, row.writer,
                      row.readable ? row.claimedSender() : QByteArray()});
    return plain;
}

class SummaryCacheTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString folder = temp.path() + QStringLiteral("/Received");
    QString savedCwd = QDir::currentPath();

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        write("[2001115-93745]taro.TXT", MailText("taro", "Lunch"));
        write("[20011120-10005]jiro.TXT", MailText("jiro", EncodeSjis(QStringLiteral("会議の議事録"))));
        write("[2001115-93746]Taro.TXT", MailText(EncodeSjis(QStringLiteral("山田太郎さんの長い名前")), "x"));
        write("short.txt", "hello");
        write("a.TXT", MailText("aiko", QByteArray(3000, 's'), QByteArray(100000, 'b')));
        ASSERT_TRUE(QDir().mkpath(at("sub.TXT")));
        write(".hidden.TXT", MailText("h", "h"));
    }

    ~SummaryCacheTest() override { QDir::setCurrent(savedCwd); }

    QString at(const QString &name) const { return folder + QLatin1Char('/') + name; }
    QByteArray rawAt(const char *name) const { return QFile::encodeName(folder) + '/' + name; }

    void write(const char *name, const QByteArray &bytes) const
    {
        const int fd = ::open(rawAt(name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
    }

    timespec mtimeOf(const char *name) const
    {
        struct stat st {};
        EXPECT_EQ(::stat(rawAt(name).constData(), &st), 0);
        return st.st_mtim;
    }

    void setMtime(const char *name, const timespec &mtime) const
    {
        const timespec times[2] = {{0, UTIME_OMIT}, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, rawAt(name).constData(), times, 0), 0);
    }

    // The user's cache folder, where index files go.
    QString cacheDir() const { return temp.path() + QStringLiteral("/cache"); }
    QByteArray indexName = SummaryCache::IndexName(folder);
    QString indexFile() const { return cacheDir() + QLatin1Char('/') + QString::fromLatin1(indexName); }
    Fd indexFolder() const
    {
        QDir().mkpath(cacheDir());
        return Fd(::open(QFile::encodeName(cacheDir()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    Fd folderFd() const { return OpenFolderPath(folder); }

    // Changes to the folder's files, with how many files a listing must
    // read afresh after each.
    struct Change
    {
        const char *what;
        std::function<void()> make;
        qsizetype read;
    };
    std::vector<Change> changes()
    {
        return {
            {"unchanged", [] {}, 0},
            {"rewritten in place, same size, new mtime",
             [&] {
                 timespec later = mtimeOf("short.txt");
                 later.tv_sec += 5;
                 write("short.txt", "HELLO");
                 setMtime("short.txt", later);
             },
             1},
            {"rewritten in place, same size, mtime put back",
             [&] {
                 const timespec before = mtimeOf("[2001115-93745]taro.TXT");
                 write("[2001115-93745]taro.TXT", MailText("tar0", "Lunch"));
                 setMtime("[2001115-93745]taro.TXT", before);
             },
             1},
            {"replaced by another file of the same size and mtime",
             [&] {
                 const timespec before = mtimeOf("[2001115-93746]Taro.TXT");
                 const QByteArray bytes = ReadWholeFile(at(QStringLiteral("[2001115-93746]Taro.TXT")));
                 write("new.tmp", QByteArray(bytes).replace("Subject : x", "Subject : y"));
                 setMtime("new.tmp", before);
                 ASSERT_EQ(::rename(rawAt("new.tmp").constData(), rawAt("[2001115-93746]Taro.TXT").constData()), 0);
             },
             1},
            {"renamed",
             [&] { ASSERT_EQ(::rename(rawAt("a.TXT").constData(), rawAt("z.TXT").constData()), 0); },
             1},
            {"added", [&] { write("[2001115-93700]hanako.TXT", MailText("hanako", "New")); }, 1},
            // Another writer, as far as the tree tells: root gives the file
            // away (only root can), or the close records who wrote a copy.
            {"given to another account",
             [&] {
                 if (::geteuid() == 0) {
                     ASSERT_EQ(::chown(rawAt("[2001115-93745]taro.TXT").constData(), 4242, gid_t(-1)), 0);
                 }
             },
             ::geteuid() == 0 ? 1 : 0},
            {"writer recorded",
             [&] {
                 ASSERT_EQ(::setxattr(rawAt("[20011120-10005]jiro.TXT").constData(), WriterAttribute, "4243", 4, 0), 0);
             },
             1},
            {"deleted", [&] { ASSERT_EQ(::unlink(rawAt("[20011120-10005]jiro.TXT").constData()), 0); }, 0},
            {"added and deleted", [&] {
                 write("b.TXT", MailText("b", "b"));
                 ASSERT_EQ(::unlink(rawAt("short.txt").constData()), 0);
             }, 1},
        };
    }

    // The rows as reading every listed file whole gives them.
    QList<PlainRow> freshRows() const
    {
        QList<PlainRow> rows;
        const Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY));
        for (const QByteArray &name : SortedLikeMailFolder(MailFileNamesAt(dir.get()))) {
            PlainRow row;
            row.name = QFile::decodeName(name);
            try {
                const QByteArray text = ReadFileStartAt(dir.get(), name, 1 << 20, nullptr, row.name, &row.writer);
                row.summary = ReadMailSummary(text);
                const QList<QByteArray> lines = MailLines(text);
                row.claimed = ClaimedSender(lines.isEmpty() ? QByteArray() : lines.first());
            } catch (const MailError &) {
                row.readable = false;
            }
            rows.append(row);
        }
        return rows;
    }
};

// File times come from a clock that ticks in steps of a few milliseconds;
// a change made in the same step as the listing before it would keep the
// same times. The tests that trust times wait one step out.
void NextFileTimeStep()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// A clock that says every file has long settled.
timespec FarFuture()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    now.tv_sec += 3600;
    return now;
}

} // namespace

TEST_F(SummaryCacheTest, OnePassGivesTheRowsOfReadingEveryFile)
{
    // A name that is not valid in the file name encoding lists, and is read
    // by the bytes the folder holds.
    write("bad\xff.TXT", MailText("b", "b"));

    const QList<MailRow> rows = ListMailFolderSummaries(folder);
    EXPECT_EQ(QDir::currentPath(), savedCwd); // no folder is entered
    EXPECT_EQ(Plain(rows), freshRows());
    ASSERT_EQ(rows.size(), 6);
    QStringList names;
    for (const MailRow &row : rows)
        names.append(row.name());
    EXPECT_EQ(names, ListMailFolder(folder));
    EXPECT_EQ(rows[0].subject(), EncodeSjis(QStringLiteral("会議の議事録")));
    EXPECT_EQ(rows[2].from(), EncodeSjis(QStringLiteral("山田太郎さんの長い名前")).left(18));
    const auto bad = std::find_if(rows.begin(), rows.end(),
                                  [](const MailRow &r) { return r.fileName() == "bad\xff.TXT"; });
    ASSERT_NE(bad, rows.end());
    EXPECT_TRUE(bad->readable);
    EXPECT_EQ(bad->subject(), "b");

    try {
        ListMailFolderSummaries(temp.path() + QStringLiteral("/missing"));
        ADD_FAILURE() << "listing did not fail";
    } catch (const MailError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("I/O error %1").arg(ENOENT));
    }
}

TEST_F(SummaryCacheTest, ListingAgainReadsOnlyWhatChanged)
{
    SummaryCache cache(FarFuture);
    EXPECT_EQ(Plain(ListMailFolderSummaries(cache, folder)), freshRows());
    EXPECT_EQ(cache.lastCounts().read, 5);

    for (const Change &change : changes()) {
        NextFileTimeStep();
        change.make();
        const QList<MailRow> rows = ListMailFolderSummaries(cache, folder);
        EXPECT_EQ(Plain(rows), freshRows()) << change.what;
        EXPECT_EQ(cache.lastCounts().read, change.read) << change.what;
        EXPECT_EQ(cache.lastCounts().read + cache.lastCounts().reused, rows.size()) << change.what;
    }
}

// The same changes made between runs: each run starts from the index the
// one before it wrote.
TEST_F(SummaryCacheTest, IndexCarriesTheRowsToTheNextRun)
{
    const auto run = [&] {
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        const QList<MailRow> rows = cache.list(folderFd().get(), indexName);
        EXPECT_EQ(Plain(rows), freshRows());
        return cache.lastCounts();
    };
    SummaryCache::Counts first = run();
    EXPECT_FALSE(first.indexLoaded);
    EXPECT_TRUE(first.indexWritten);
    EXPECT_EQ(first.read, 5);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(indexFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    for (const Change &change : changes()) {
        NextFileTimeStep();
        change.make();
        const SummaryCache::Counts counts = run();
        EXPECT_TRUE(counts.indexLoaded) << change.what;
        EXPECT_EQ(counts.read, change.read) << change.what;
        // Written again only when it learned something.
        EXPECT_EQ(counts.indexWritten, change.read > 0) << change.what;
    }
    // Nothing but the index is left in the cache folder.
    EXPECT_EQ(QDir(cacheDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList {QString::fromLatin1(indexName)});
}

TEST_F(SummaryCacheTest, DamagedIndexIsIgnoredAndRebuilt)
{
    const QByteArray path = QFile::encodeName(indexFile());
    const auto writeIndex = [&](const QByteArray &bytes) {
        QFile file(indexFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    };
    {
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        cache.list(folderFd().get(), indexName);
    }
    const QByteArray good = ReadWholeFile(indexFile());
    ASSERT_GT(good.size(), 100);

    // The index of another folder, put under this folder's name.
    const QString other = temp.path() + QStringLiteral("/Saved");
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(QFile::copy(at(QStringLiteral("[2001115-93745]taro.TXT")), other + QStringLiteral("/m.TXT")));
    const QByteArray otherName = SummaryCache::IndexName(other);
    {
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        cache.list(OpenFolderPath(other).get(), otherName);
    }
    const QByteArray otherIndex = ReadWholeFile(cacheDir() + QLatin1Char('/') + QString::fromLatin1(otherName));

    struct Damage
    {
        const char *what;
        std::function<void()> make;
    };
    const Damage damages[] = {
        {"missing", [&] { ASSERT_EQ(::unlink(path.constData()), 0); }},
        {"empty", [&] { writeIndex({}); }},
        {"cut short", [&] { writeIndex(good.first(good.size() / 2)); }},
        {"one byte less", [&] { writeIndex(good.chopped(1)); }},
        {"a byte changed", [&] {
             QByteArray bytes = good;
             bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
             writeIndex(bytes);
         }},
        {"another folder's", [&] { writeIndex(otherIndex); }},
        {"a link to a good one", [&] {
             const QByteArray target = QFile::encodeName(temp.path()) + "/elsewhere.index";
             QFile file(QFile::decodeName(target));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(good);
             file.close();
             ASSERT_EQ(::unlink(path.constData()), 0);
             ASSERT_EQ(::symlink(target.constData(), path.constData()), 0);
         }},
        {"a FIFO", [&] {
             ASSERT_EQ(::unlink(path.constData()), 0);
             ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
         }},
    };
    for (const Damage &damage : damages) {
        writeIndex(good);
        damage.make();
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        EXPECT_EQ(Plain(cache.list(folderFd().get(), indexName)), freshRows()) << damage.what;
        EXPECT_FALSE(cache.lastCounts().indexLoaded) << damage.what;
        EXPECT_EQ(cache.lastCounts().read, 5) << damage.what;
        // Replaced by a good one, whatever stood there.
        EXPECT_TRUE(cache.lastCounts().indexWritten) << damage.what;
        struct stat st {};
        ASSERT_EQ(::lstat(path.constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << damage.what;
        SummaryCache next(FarFuture);
        next.setIndexFolder(indexFolder());
        EXPECT_EQ(Plain(next.list(folderFd().get(), indexName)), freshRows()) << damage.what;
        EXPECT_TRUE(next.lastCounts().indexLoaded) << damage.what;
        EXPECT_EQ(next.lastCounts().read, 0) << damage.what;
        ASSERT_EQ(::unlink(path.constData()), 0);
    }
}

// Another account's file in the user's cache folder is never taken as her
// index (only root can make one there).
TEST_F(SummaryCacheTest, ForeignIndexIsIgnored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    {
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        cache.list(folderFd().get(), indexName);
    }
    ASSERT_EQ(::chown(QFile::encodeName(indexFile()).constData(), 65534, 65534), 0);
    SummaryCache cache(FarFuture);
    cache.setIndexFolder(indexFolder());
    EXPECT_EQ(Plain(cache.list(folderFd().get(), indexName)), freshRows());
    EXPECT_FALSE(cache.lastCounts().indexLoaded);
    EXPECT_EQ(cache.lastCounts().read, 5);
}

// A writer killed at any moment leaves the old index or the new one whole:
// the next run always loads one, and its rows are those of the files.
TEST_F(SummaryCacheTest, WriterKilledAtAnyMomentLeavesAWholeIndex)
{
    {
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        cache.list(folderFd().get(), indexName);
    }
    // Big enough that a kill often lands in the middle of a write.
    for (int i = 0; i < 3000; ++i)
        write(QByteArray("[2002" + QByteArray::number(i) + "-1]bulk.TXT").constData(), MailText("bulk", QByteArray::number(i)));
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each listing learns of a new file and writes the index anew.
            for (int i = 0;; ++i) {
                write(QByteArray("[2003" + QByteArray::number(round * 100000 + i) + "-1]new.TXT").constData(),
                      MailText("new", "n"));
                SummaryCache cache(FarFuture);
                cache.setIndexFolder(indexFolder());
                cache.list(folderFd().get(), indexName);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        SummaryCache cache(FarFuture);
        cache.setIndexFolder(indexFolder());
        const QList<MailRow> rows = cache.list(folderFd().get(), indexName);
        EXPECT_TRUE(cache.lastCounts().indexLoaded) << "round " << round;
        // The file the writer was making when killed may be cut short: it
        // is read afresh like any other, so compare with a fresh reading.
        EXPECT_EQ(Plain(rows), freshRows()) << "round " << round;
    }
}

// Names added to a listed folder are put into the order the cache kept;
// the result must be the order of sorting all names afresh, in any language,
// ties of case included.
TEST_F(SummaryCacheTest, AddedNamesFallIntoPlace)
{
    const char *const pieces[] = {"taro", "Taro", "TARO", "jiro", "山田", "やまだ", "ﾔﾏﾀﾞ", "a", "B", "_", "1", "10", "[2"};
    for (const QLocale &language : {QLocale(QLocale::C), QLocale(QLocale::Japanese, QLocale::Japan)}) {
        QLocale::setDefault(language);
        QTemporaryDir scratch;
        const QByteArray dir = QFile::encodeName(scratch.path());
        std::mt19937 random(11);
        QList<QByteArray> present;
        const auto add = [&](int count) {
            for (int j = 0; j < count; ++j) {
                QByteArray name;
                for (int p = 0; p < 3; ++p)
                    name += pieces[random() % std::size(pieces)];
                name += "-" + QByteArray::number(random() % 50);
                const int fd = ::open(QByteArray(dir + "/" + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd >= 0) {
                    ::close(fd);
                    present.append(name);
                }
            }
        };
        add(200);
        SummaryCache cache(FarFuture);
        for (int round = 0; round < 12; ++round) {
            const Fd folderFd = OpenFolderPath(scratch.path());
            QList<QByteArray> listed;
            for (const MailRow &row : cache.list(folderFd.get()))
                listed.append(row.fileName().toByteArray());
            ASSERT_EQ(listed, SortedLikeMailFolder(MailFileNamesAt(folderFd.get())))
                << language.name().toStdString() << " round " << round;
            for (int j = int(random() % 5); j > 0 && !present.isEmpty(); --j)
                ASSERT_EQ(::unlink(QByteArray(dir + "/" + present.takeAt(qsizetype(random() % present.size()))).constData()), 0);
            add(int(random() % 40));
        }
    }
    QLocale::setDefault(QLocale::c());
}

TEST_F(SummaryCacheTest, FolderGoneBetweenListings)
{
    SummaryCache cache(FarFuture);
    ListMailFolderSummaries(cache, folder);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_THROW(ListMailFolderSummaries(cache, folder), MailError);
    // A new folder under the same path is its own folder.
    ASSERT_TRUE(QDir().mkpath(folder));
    write("m.TXT", MailText("m", "m"));
    EXPECT_EQ(Plain(ListMailFolderSummaries(cache, folder)), freshRows());
}

TEST_F(SummaryCacheTest, RecentlyChangedFilesAreReadUntilSettled)
{
    struct stat st {};
    ASSERT_EQ(::stat(rawAt("short.txt").constData(), &st), 0);
    timespec now = st.st_ctim;
    SummaryCache cache([&now] { return now; });

    // Changed less than the settling time before the read: read every time,
    // since a further change in the same clock step would keep its times.
    ListMailFolderSummaries(cache, folder);
    ListMailFolderSummaries(cache, folder);
    EXPECT_EQ(cache.lastCounts().read, 5);

    now.tv_sec += SummaryCache::SettleSeconds + 1;
    ListMailFolderSummaries(cache, folder); // read once more, now known to have settled
    EXPECT_EQ(cache.lastCounts().read, 5);
    ListMailFolderSummaries(cache, folder);
    EXPECT_EQ(cache.lastCounts().read, 0);
    EXPECT_EQ(Plain(ListMailFolderSummaries(cache, folder)), freshRows());
}

// The summary and the listing's rows cut lines 0 to 4 themselves; MailLines
// is the line rule every other reader uses. All must agree on any text.
TEST(SummaryCuts, AgreeWithTheLineRuleOnAnyText)
{
    const char alphabet[] = {'\r', '\n', '\0', ' ', 'a', 'b', '\x82', '\xa0'};
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
        QByteArray text;
        const int length = int(random() % 70);
        for (int i = 0; i < length; ++i)
            text += alphabet[random() % sizeof alphabet];
        const QList<QByteArray> lines = MailLines(text);
        const auto line = [&](qsizetype i) { return i < lines.size() ? lines.at(i) : QByteArray(); };
        MailSummary expected;
        expected.date = line(2).mid(7, 8);
        expected.time = line(3).mid(7, 8);
        expected.from = QByteArray(line(0) + QByteArray(22, ' ')).mid(7, 18);
        expected.subject = line(4).mid(10);
        ASSERT_EQ(ReadMailSummary(text), expected) << text.toHex().constData();
        MailRow row;
        row.cut(text);
        ASSERT_EQ(row.summary(), expected) << text.toHex().constData();
    }
}

// Listing a folder with its summaries in one pass, and the summary cache
// that lists it again: always exactly the rows of reading every file afresh.
#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/SummaryCache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill;

namespace {

QByteArray Mail(const QByteArray &from, const QByteArray &subject, const QByteArray &body = "Hi")
{
    return "From : " + from + "\r\nTo : hanako\r\nDate :  11/5/01\r\nTime :  9:03:07\r\nSubject : "
        + subject + "\r\n" + QByteArray(46, '-') + "\r\n" + body;
}

// A row as names and summaries, to compare with what the readers give.
struct PlainRow
{
    QString name;
    MailSummary summary;
    bool readable = true;

    friend bool operator==(const PlainRow &, const PlainRow &) = default;
    friend void PrintTo(const PlainRow &row, std::ostream *out)
    {
        *out << row.name.toStdString() << " [" << row.summary.date.toStdString() << '|'
             << row.summary.time.toStdString() << '|' << row.summary.from.toStdString() << '|'
             << row.summary.subject.left(20).toStdString() << "] " << row.readable;
    }
};

QList<PlainRow> Plain(const QList<MailRow> &rows)
{
    QList<PlainRow> plain;
    for (const MailRow &row : rows)
        plain.append({row.name(), row.summary(), row.readable});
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
        write("[2001115-93745]taro.TXT", Mail("taro", "Lunch"));
        write("[20011120-10005]jiro.TXT", Mail("jiro", EncodeSjis(QStringLiteral("会議の議事録"))));
        write("[2001115-93746]Taro.TXT", Mail(EncodeSjis(QStringLiteral("山田太郎さんの長い名前")), "x"));
        write("short.txt", "hello");
        write("a.TXT", Mail("aiko", QByteArray(3000, 's'), QByteArray(100000, 'b')));
        ASSERT_TRUE(QDir().mkpath(at("sub.TXT")));
        write(".hidden.TXT", Mail("h", "h"));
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

    // The rows as reading every listed file whole gives them.
    QList<PlainRow> freshRows() const
    {
        QList<PlainRow> rows;
        const Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY));
        for (const QByteArray &name : SortedLikeMailFolder(MailFileNamesAt(dir.get()))) {
            PlainRow row;
            row.name = QFile::decodeName(name);
            try {
                row.summary = ReadMailSummary(ReadFileStartAt(dir.get(), name, 1 << 20, nullptr, row.name));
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
    write("bad\xff.TXT", Mail("b", "b"));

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
    EXPECT_EQ(Plain(cache.list(folder)), freshRows());
    EXPECT_EQ(cache.lastCounts().read, 5);

    struct Step
    {
        const char *what;
        std::function<void()> change;
        qsizetype read;
    };
    const Step steps[] = {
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
             write("[2001115-93745]taro.TXT", Mail("tar0", "Lunch"));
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
        {"added", [&] { write("[2001115-93700]hanako.TXT", Mail("hanako", "New")); }, 1},
        {"deleted", [&] { ASSERT_EQ(::unlink(rawAt("[20011120-10005]jiro.TXT").constData()), 0); }, 0},
        {"added and deleted", [&] {
             write("b.TXT", Mail("b", "b"));
             ASSERT_EQ(::unlink(rawAt("short.txt").constData()), 0);
         }, 1},
    };
    for (const Step &step : steps) {
        NextFileTimeStep();
        step.change();
        const QList<MailRow> rows = cache.list(folder);
        EXPECT_EQ(Plain(rows), freshRows()) << step.what;
        EXPECT_EQ(cache.lastCounts().read, step.read) << step.what;
        EXPECT_EQ(cache.lastCounts().read + cache.lastCounts().reused, rows.size()) << step.what;
    }
}

TEST_F(SummaryCacheTest, FolderGoneBetweenListings)
{
    SummaryCache cache(FarFuture);
    cache.list(folder);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_THROW(cache.list(folder), MailError);
    // A new folder under the same path is its own folder.
    ASSERT_TRUE(QDir().mkpath(folder));
    write("m.TXT", Mail("m", "m"));
    EXPECT_EQ(Plain(cache.list(folder)), freshRows());
}

TEST_F(SummaryCacheTest, RecentlyChangedFilesAreReadUntilSettled)
{
    struct stat st {};
    ASSERT_EQ(::stat(rawAt("short.txt").constData(), &st), 0);
    timespec now = st.st_ctim;
    SummaryCache cache([&now] { return now; });

    // Changed less than the settling time before the read: read every time,
    // since a further change in the same clock step would keep its times.
    cache.list(folder);
    cache.list(folder);
    EXPECT_EQ(cache.lastCounts().read, 5);

    now.tv_sec += SummaryCache::SettleSeconds + 1;
    cache.list(folder); // read once more, now known to have settled
    EXPECT_EQ(cache.lastCounts().read, 5);
    cache.list(folder);
    EXPECT_EQ(cache.lastCounts().read, 0);
    EXPECT_EQ(Plain(cache.list(folder)), freshRows());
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

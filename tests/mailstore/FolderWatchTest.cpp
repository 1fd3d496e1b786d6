// Following an open folder: the watch reports what came and went, and a
// listing brought up to date from it is exactly a fresh listing.
#include "mailstore/CloseAside.h"
#include "mailstore/FolderWatch.h"
#include "mailstore/SummaryCache.h"
#include "support/MailSamples.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill;
using quill::test::MailText;

namespace {

std::vector<std::string> Names(const QList<MailRow> &rows)
{
    std::vector<std::string> names;
    for (const MailRow &row : rows)
        names.push_back(row.fileName().toByteArray().toStdString() + '|' + row.subject().toByteArray().toStdString());
    return names;
}

// Every case runs with each way of asking the kernel.
class FolderWatchTest : public ::testing::TestWithParam<FolderWatch::Kernel>
{
protected:
    QTemporaryDir temp;
    QString path = temp.path() + QStringLiteral("/Received");
    Fd folder;

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(path));
        folder = OpenFolderPath(path);
    }

    void write(const QString &name, const QByteArray &subject)
    {
        WriteMailFile(path, name, MailText("taro", subject));
    }

    // Events of the kernel watch, waited for with a generous bound.
    FolderEvents waitForEvents(FolderWatch &watch)
    {
        FolderEvents events;
        for (int i = 0; i < 100 && events.empty(); ++i) {
            pollfd p{watch.eventFd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                FolderEvents more = watch.takeEvents();
                events.names.insert(events.names.end(), more.names.begin(), more.names.end());
                events.rescan |= more.rescan;
            }
        }
        return events;
    }
};

TEST_P(FolderWatchTest, ArrivalsAndDeparturesKeepTheListingAFreshOne)
{
    for (const char *name : {"taro20010105090307.txt", "jiro20010301120000.txt", "Akiko20010102030405.txt"})
        write(QString::fromLatin1(name), name);
    QList<MailRow> rows = ListMailFolderSummaries(path);
    FolderWatch watch(folder.get(), GetParam());
    ASSERT_GE(watch.eventFd(), 0) << "the kernel watches nothing here";
    if (GetParam() == FolderWatch::Kernel::InotifyOnly) {
        EXPECT_STREQ(watch.method(), "inotify");
    }

    // Two arrivals (one sorting first, one between), a departure, and what
    // is never listed: a hidden file, a link, a folder.
    write(QStringLiteral("aaa20011201000000.txt"), "first");
    write(QStringLiteral("ken20010201000000.txt"), "middle");
    ASSERT_EQ(::unlink(QFile::encodeName(path + "/jiro20010301120000.txt").constData()), 0);
    write(QStringLiteral(".hidden"), "hidden");
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(path + "/link20010101000000.txt").constData()), 0);
    ASSERT_TRUE(QDir().mkdir(path + "/sub20010101000000.txt"));

    FolderEvents events;
    // Events may come in more than one read: gather until the departure is seen.
    for (int i = 0; i < 5; ++i) {
        FolderEvents more = waitForEvents(watch);
        events.names.insert(events.names.end(), more.names.begin(), more.names.end());
        if (std::count(events.names.begin(), events.names.end(), "jiro20010301120000.txt") > 0)
            break;
    }
    EXPECT_FALSE(events.rescan);
    EXPECT_TRUE(ApplyFolderEvents(folder.get(), events, rows));
    EXPECT_EQ(Names(rows), Names(ListMailFolderSummaries(path)));
    EXPECT_EQ(rows.size(), 4);
    // Nothing new: nothing changes.
    EXPECT_FALSE(ApplyFolderEvents(folder.get(), events, rows));
}

TEST_P(FolderWatchTest, ARescanComparesNamesWithoutReadingListedFiles)
{
    write(QStringLiteral("taro20010105090307.txt"), "kept");
    write(QStringLiteral("jiro20010301120000.txt"), "leaves");
    QList<MailRow> rows = ListMailFolderSummaries(path);
    ASSERT_EQ(::unlink(QFile::encodeName(path + "/jiro20010301120000.txt").constData()), 0);
    write(QStringLiteral("hana20010401000000.txt"), "new");
    // A listed file rewritten in place keeps its row until a fresh listing:
    // the rescan only compares names.
    QFile rewritten(path + QStringLiteral("/taro20010105090307.txt"));
    ASSERT_TRUE(rewritten.open(QIODevice::WriteOnly | QIODevice::Truncate));
    rewritten.write(MailText("taro", "rewritten"));
    rewritten.close();
    FolderEvents events;
    events.rescan = true;
    EXPECT_TRUE(ApplyFolderEvents(folder.get(), events, rows));
    EXPECT_EQ(Names(rows), (std::vector<std::string>{"hana20010401000000.txt|new", "taro20010105090307.txt|kept"}));
}

TEST_P(FolderWatchTest, TheOpenedFolderIsWatchedNotItsPath)
{
    FolderWatch watch(folder.get(), GetParam());
    ASSERT_GE(watch.eventFd(), 0);
    // The folder moves away and another takes its name: only the opened
    // one is followed.
    ASSERT_TRUE(QDir().rename(path, temp.path() + "/moved"));
    ASSERT_TRUE(QDir().mkpath(path));
    write(QStringLiteral("planted20010101000000.txt"), "planted");
    WriteMailFile(temp.path() + "/moved", QStringLiteral("real20010101000000.txt"), MailText("taro", "real"));
    const FolderEvents events = waitForEvents(watch);
    EXPECT_EQ(events.names, (std::vector<QByteArray>{"real20010101000000.txt"}));
}

TEST_P(FolderWatchTest, ThePollSeesAChangeOnlyOnce)
{
    FolderWatch watch(folder.get(), GetParam());
    EXPECT_FALSE(watch.changedSincePoll());
    // The folder's times move at the next tick of the file system clock.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        write(QStringLiteral("taro2001010509%1.txt").arg(1000 + i), "x");
        seen = watch.changedSincePoll();
        if (!seen)
            ::usleep(20000);
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(watch.changedSincePoll());
}

INSTANTIATE_TEST_SUITE_P(Kernel, FolderWatchTest,
                         ::testing::Values(FolderWatch::Kernel::Best, FolderWatch::Kernel::InotifyOnly),
                         [](const ::testing::TestParamInfo<FolderWatch::Kernel> &kernel) {
                             return std::string(kernel.param == FolderWatch::Kernel::Best ? "Best" : "InotifyOnly");
                         });

} // namespace

// Descriptors closed on the closing thread: each is closed (the read end
// of a pipe sees its end); a watch that handed its own over sees nothing
// more.
TEST(CloseAsideTest, EveryDescriptorHandedIsClosed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Fd folder(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    FolderWatch watch(folder.get());
    const Fd events = watch.releaseEvents();
    ASSERT_TRUE(events.valid()) << watch.method();
    EXPECT_EQ(watch.eventFd(), -1);
    EXPECT_TRUE(watch.takeEvents().empty());

    std::vector<Fd> readEnds;
    for (int i = 0; i < 3; ++i) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnds.emplace_back(ends[0]);
        CloseAside(Fd(ends[1]));
    }
    CloseAside(Fd()); // nothing to close
    for (const Fd &readEnd : readEnds) {
        pollfd ended {readEnd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 60000), 1); // a generous bound: it comes at once
        char byte;
        EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
    }
}


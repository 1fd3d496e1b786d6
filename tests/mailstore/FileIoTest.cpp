// Whole-file reads that never follow links or block, the head read, and the
// atomic, never-replacing mail write.
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailHead.h"
#include "mailstore/MailName.h"
#include "support/MailSamples.h"
#include "support/MailTree.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quill;
using quill::test::ErrorOf;

namespace {

const QString MailName = QStringLiteral("[2001115-93745]taro.TXT");
const QString NextName = QStringLiteral("[2001115-93746]taro.TXT");

class FileIoTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString folder = temp.path() + QStringLiteral("/Received");

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(folder)); }

    QString at(const QString &name) const { return folder + QLatin1Char('/') + name; }

    void plant(const QString &name, const QByteArray &bytes) const
    {
        QFile f(at(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    QByteArray contents(const QString &path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Everything in the folder, hidden entries included.
    QStringList entries() const
    {
        QStringList list = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                  | QDir::NoDotAndDotDot);
        list.sort();
        return list;
    }
};

QByteArray Mail(const QByteArray &subject, const QByteArray &body)
{
    return quill::test::MailText("taro", subject, body);
}

mode_t ModeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

namespace {

QByteArray HeadOf(const QString &path)
{
    return ReadMailHeadAt(AT_FDCWD, QFile::encodeName(path), path);
}

} // namespace

TEST_F(FileIoTest, WholeReadTakesOnlyRegularFiles)
{
    plant(QStringLiteral("mail.TXT"), Mail("Lunch", "Hi"));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("mail.TXT")), at(QStringLiteral("link.TXT"))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at(QStringLiteral("fifo.TXT"))).constData(), 0666), 0);
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("dir.TXT"))));

    EXPECT_EQ(ReadWholeFile(at(QStringLiteral("mail.TXT"))), Mail("Lunch", "Hi"));
    EXPECT_EQ(HeadOf(at(QStringLiteral("mail.TXT"))), Mail("Lunch", "Hi"));
    // A FIFO with no writer would block a plain open; it must fail at once.
    for (const char *name : {"link.TXT", "fifo.TXT", "dir.TXT", "missing.TXT"}) {
        const QString path = at(QString::fromLatin1(name));
        EXPECT_EQ(ErrorOf([&] { ReadWholeFile(path, QString::fromLatin1(name)); }),
                  QStringLiteral("ﾌｧｲﾙ %1 は開けません").arg(QString::fromLatin1(name)));
        EXPECT_EQ(ErrorOf([&] { HeadOf(path); }), QStringLiteral("ﾌｧｲﾙ %1 は開けません").arg(path));
    }
}

TEST_F(FileIoTest, HeadGivesTheWholeFilesSummaryWithinItsBound)
{
    const QByteArray bigBody(1 << 20, 'b');
    // Line 4 ends with CR as the 4096th byte; its LF is the first of the next chunk.
    const QByteArray crAtBoundary = "From : taro\r\nTo : x\r\nDate : d\r\nTime : t\r\nSubject : "
        + QByteArray(4095 - 51, 'S') + "\r\n" + QByteArray(46, '-') + "\r\nbody";
    ASSERT_EQ(crAtBoundary.indexOf('\n', 45), 4096);
    struct Case { const char *what; QByteArray bytes; };
    const Case cases[] = {
        {"big body", Mail("Lunch", bigBody)},
        {"subject longer than a chunk", Mail(QByteArray(6000, 's'), bigBody)},
        {"CR LF split across chunks", crAtBoundary},
        {"lone CR ends", QByteArray(Mail("Lunch", "Hi")).replace("\r\n", "\r") + bigBody},
        {"lone LF ends", QByteArray(Mail("Lunch", "Hi")).replace("\r\n", "\n") + bigBody},
        {"NUL in the header", "From : taro\r\n" + QByteArray(5000, '\0') + bigBody},
        {"no line ends", QByteArray(9000, 'x')},
        {"fewer than five lines", "a\r\nb\r\nc\r\n"},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        plant(QStringLiteral("m"), c.bytes);
        const QByteArray head = HeadOf(at(QStringLiteral("m")));
        EXPECT_EQ(ReadMailSummary(head), ReadMailSummary(c.bytes)) << c.what;
        EXPECT_TRUE(c.bytes.startsWith(head)) << c.what;
        if (c.bytes.size() > 20000) {
            EXPECT_LT(head.size(), 20000) << c.what; // the big body is not read
        }
    }
}

TEST_F(FileIoTest, HeadReadStopsAtItsBound)
{
    // A planted file with no line break and no NUL, or a subject too long
    // to be a header: only the bound's worth is read.
    for (const QByteArray &bytes : {QByteArray(1 << 22, 'x'), Mail(QByteArray(1 << 20, 's'), "b")}) {
        plant(QStringLiteral("m"), bytes);
        const QByteArray head = HeadOf(at(QStringLiteral("m")));
        EXPECT_EQ(head, bytes.first(qsizetype(MailHeadLimit)));
    }
}

TEST_F(FileIoTest, MailTextIsCutAtItsLimitAndSaysSo)
{
    // The pane and the quote read through this one routine: a file of the
    // limit's size is whole, one byte more is cut, and what was read keeps
    // the line rule (CR, LF and CR LF all end a line).
    const QByteArray head = QByteArray(Mail("Lunch", "a\rb\nc\r\n"));
    const Fd dir = OpenFolderPath(folder);
    for (const qsizetype size : {qsizetype(0), MailTextLimit - 1, MailTextLimit, MailTextLimit + 1}) {
        const QByteArray bytes = size == 0 ? head : head + QByteArray(size - head.size(), 'x');
        plant(MailName, bytes);
        const MailTextRead text = ReadMailText(dir.get(), QFile::encodeName(MailName), MailName);
        EXPECT_EQ(text.cut, bytes.size() > MailTextLimit) << size;
        EXPECT_EQ(text.lines, MailLines(bytes.first(std::min(bytes.size(), MailTextLimit)))) << size;
        EXPECT_EQ(text.lines.at(7), "b") << size;
    }
    EXPECT_EQ(ErrorOf([&] { ReadMailText(dir.get(), "missing.TXT", QStringLiteral("missing")); }),
              QStringLiteral("ﾌｧｲﾙ missing は開けません"));
}

TEST_F(FileIoTest, WriteIsCompleteNamedAndReadableByTheRecipient)
{
    const mode_t oldMask = ::umask(077);
    const QByteArray bytes = Mail("Lunch", "Hi\r\nBye");
    const QString written = WriteMailFile(folder, MailName, bytes);
    const QString privateCopy = WriteMailFile(folder, QStringLiteral("[1-1]own.TXT"), bytes, 0600);
    // Whatever a caller asks, nobody but the writer may change a mail.
    const QString asked = WriteMailFile(folder, QStringLiteral("[1-2]open.TXT"), bytes, 0666);
    ::umask(oldMask);

    EXPECT_EQ(written, MailName);
    EXPECT_EQ(privateCopy, QStringLiteral("[1-1]own.TXT"));
    EXPECT_EQ(contents(at(MailName)), bytes);
    EXPECT_EQ(ModeOf(at(MailName)), 0644u);
    EXPECT_EQ(ModeOf(at(privateCopy)), 0600u);
    EXPECT_EQ(ModeOf(at(asked)), 0644u);
    EXPECT_EQ(entries(), (QStringList{"[1-1]own.TXT", "[1-2]open.TXT", MailName})); // no temporary left behind
}

TEST_F(FileIoTest, CollisionWithSameAndWithDifferentBytes)
{
    const QByteArray first = Mail("Lunch", "Hi");
    const QByteArray second = Mail("Dinner", "Hi");
    const QByteArray third = Mail("Lunch", "Hi!");
    EXPECT_EQ(WriteMailFile(folder, MailName, first), MailName);
    EXPECT_EQ(WriteMailFile(folder, MailName, first), MailName); // already delivered
    EXPECT_EQ(WriteMailFile(folder, MailName, second), NextName);
    EXPECT_EQ(WriteMailFile(folder, MailName, third), QStringLiteral("[2001115-93747]taro.TXT"));
    EXPECT_EQ(WriteMailFile(folder, MailName, second), NextName); // found where it went

    EXPECT_EQ(contents(at(MailName)), first);
    EXPECT_EQ(contents(at(NextName)), second);
    EXPECT_EQ(entries(), (QStringList{MailName, NextName, QStringLiteral("[2001115-93747]taro.TXT")}));
}

TEST_F(FileIoTest, PlantedLinkOrFifoUnderTheMailNameIsLeftAlone)
{
    const QByteArray bytes = Mail("Lunch", "Hi");
    const QString victim = temp.path() + QStringLiteral("/victim");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes); // even the same bytes behind a link do not count as delivered
    }
    ASSERT_TRUE(QFile::link(victim, at(MailName)));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at(NextName)).constData(), 0666), 0);

    const QString written = WriteMailFile(folder, MailName, bytes);
    EXPECT_EQ(written, QStringLiteral("[2001115-93747]taro.TXT"));
    EXPECT_EQ(contents(at(written)), bytes);
    EXPECT_EQ(contents(victim), bytes);
    EXPECT_TRUE(QFileInfo(at(MailName)).isSymLink());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(at(NextName)).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileIoTest, CreateFailures)
{
    const QString cannot = QStringLiteral("ﾌｧｲﾙ %1 を作成できません").arg(MailName);
    EXPECT_EQ(ErrorOf([&] { WriteMailFile(temp.path() + QStringLiteral("/missing"), MailName, "x"); }), cannot);
    plant(QStringLiteral("plain"), "x");
    EXPECT_EQ(ErrorOf([&] { WriteMailFile(at(QStringLiteral("plain")), MailName, "x"); }), cannot);
    EXPECT_EQ(ErrorOf([&] { WriteMailFile(folder, QStringLiteral("../escape.TXT"), "x"); }),
              QStringLiteral("ﾌｧｲﾙ ../escape.TXT を作成できません"));
    EXPECT_FALSE(QFile::exists(temp.path() + QStringLiteral("/escape.TXT")));
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
        EXPECT_EQ(ErrorOf([&] { WriteMailFile(folder, MailName, "x"); }), cannot);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }
    EXPECT_TRUE(entries().contains(QStringLiteral("plain")));
    EXPECT_EQ(entries().size(), 1);
}

TEST_F(FileIoTest, MailFolderSwappedForALinkIsNotFollowed)
{
    // A folder put in the mail folder's place after it was checked.
    const QString elsewhere = temp.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString swapped = temp.path() + QStringLiteral("/Swapped");
    ASSERT_TRUE(QFile::link(elsewhere, swapped));
    EXPECT_EQ(ErrorOf([&] { WriteMailFile(swapped, MailName, Mail("Lunch", "Hi")); }),
              QStringLiteral("ﾌｧｲﾙ %1 を作成できません").arg(MailName));
    EXPECT_TRUE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(FileIoTest, WriteFailingPartWayLeavesNoMail)
{
    // A file size limit makes write() fail with EFBIG after a few bytes, as
    // a full disk would; it is set in a child so this process keeps none.
    const QByteArray bytes = Mail("Lunch", QByteArray(100000, 'x'));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const QString error = ErrorOf([&] { WriteMailFile(folder, MailName, bytes); });
        ::_exit(error == QStringLiteral("ｽﾄﾘｰﾑへの書き込みｴﾗｰ") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw no write error";
    EXPECT_EQ(entries(), QStringList{});
    // The same write, without the limit, goes through.
    EXPECT_EQ(WriteMailFile(folder, MailName, bytes), MailName);
    EXPECT_EQ(contents(at(MailName)), bytes);
}

TEST(NextMailName, OneMillisecondLaterLikeAClock)
{
    struct Case { const char *name; const char *next; };
    const Case cases[] = {
        {"[2001115-93745]taro.TXT", "[2001115-93746]taro.TXT"},
        {"[2001115-9379]taro.TXT", "[2001115-93710]taro.TXT"},
        {"[2001115-937999]a.TXT", "[2001115-9380]a.TXT"},
        {"[2001115-95959999]a.TXT", "[2001115-10000]a.TXT"},
        {"[20011231-235959999]a b.TXT", "[200211-0000]a b.TXT"},
        {"[2001228-235959999]x.TXT", "[200131-0000]x.TXT"},
        {"[2004228-235959999]x.TXT", "[2004229-0000]x.TXT"},
        {"[200111-0000]].TXT", "[200111-0001]].TXT"},
        // Not the mail format: a counter before the extension.
        {"notes.txt", "notes(2).txt"},
        {"notes(2).txt", "notes(3).txt"},
        {"noext", "noext(2)"},
        {"[bad]x.TXT", "[bad]x(2).TXT"},
        {"[2001-1399999]x.TXT", "[2001-1399999]x(2).TXT"}, // no valid date or time reading
    };
    for (const Case &c : cases)
        EXPECT_EQ(NextMailName(QString::fromUtf8(c.name)), QString::fromUtf8(c.next)) << c.name;

    // An ambiguous stamp still steps to some valid name of the format.
    const QString next = NextMailName(QStringLiteral("[2001111-1111]t.TXT"));
    EXPECT_NE(next, QStringLiteral("[2001111-1111]t.TXT"));
    EXPECT_TRUE(next.startsWith(QStringLiteral("[2001111-"))) << next.toStdString();
}

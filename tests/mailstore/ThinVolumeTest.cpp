// A file system that gives less than a local disk, as a network volume
// does: renameat2(RENAME_NOREPLACE) refused with EINVAL, a creation that
// answers EEXIST with nothing made (two clients creating one name at once),
// hard links to another account's file refused, a volume that is away
// (ENOTCONN), a remount that changes device numbers. This program takes the
// place of those calls so that the store's fallbacks run here.
#include "OpenatHook.h"

#include "mailstore/Archive.h"
#include "mailstore/Delivery.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::atomic<bool> refuseNoReplace{false};
std::atomic<bool> refuseLinks{false};
std::atomic<int> spuriousMkdirs{0}; // EEXIST answers still to give with nothing made
std::atomic<int> mkdirCalls{0};
std::atomic<const char *> lostName{nullptr}; // openat of this name finds the volume away
std::atomic<dev_t> deviceShift{0};               // added to every device number fstat gives
} // namespace

// A remount of a network volume: the same folders under a new device number.
extern "C" int fstat(int fd, struct stat *st)
{
    const int result = int(::syscall(SYS_fstat, fd, st));
    if (result == 0)
        st->st_dev += deviceShift;
    return result;
}

int OpenatRefusal(const char *path, int)
{
    const char *lost = lostName;
    return lost && std::strcmp(path, lost) == 0 ? ENOTCONN : 0;
}

extern "C" int renameat2(int oldDirFd, const char *oldPath, int newDirFd, const char *newPath,
                         unsigned int flags)
{
    if (refuseNoReplace && (flags & RENAME_NOREPLACE)) {
        errno = EINVAL;
        return -1;
    }
    return int(::syscall(SYS_renameat2, oldDirFd, oldPath, newDirFd, newPath, flags));
}

extern "C" int mkdirat(int dirFd, const char *path, mode_t mode)
{
    ++mkdirCalls;
    if (spuriousMkdirs > 0) {
        --spuriousMkdirs;
        errno = EEXIST;
        return -1;
    }
    return int(::syscall(SYS_mkdirat, dirFd, path, mode));
}

extern "C" int linkat(int oldDirFd, const char *oldPath, int newDirFd, const char *newPath, int flags)
{
    // Only links between named files: the unnamed temporary's link (by
    // descriptor or /proc) is the write path's own, not what is refused.
    if (refuseLinks && (flags & AT_EMPTY_PATH) == 0 && std::strncmp(oldPath, "/proc/", 6) != 0) {
        errno = EPERM;
        return -1;
    }
    return int(::syscall(SYS_linkat, oldDirFd, oldPath, newDirFd, newPath, flags));
}

namespace {

using namespace quill;

struct Conditions
{
    Conditions(bool noReplace, bool links)
    {
        refuseNoReplace = noReplace;
        refuseLinks = links;
    }
    ~Conditions()
    {
        refuseNoReplace = false;
        refuseLinks = false;
        spuriousMkdirs = 0;
    }
};

QByteArray Bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void Put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class Folders : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString from = temp.path() + QStringLiteral("/from");
    QString to = temp.path() + QStringLiteral("/to");
    int fromFd = -1;
    int toFd = -1;

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(from));
        ASSERT_TRUE(QDir().mkpath(to));
        fromFd = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_DIRECTORY);
        toFd = ::open(QFile::encodeName(to).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fromFd, 0);
        ASSERT_GE(toFd, 0);
    }
    void TearDown() override
    {
        ::close(fromFd);
        ::close(toFd);
    }
};

TEST_F(Folders, MoveWithoutNoReplaceNeverReplacesAndFinishesACutMove)
{
    const Conditions volume(true, false);
    Put(from + "/free", "a");
    Put(from + "/taken", "b");
    Put(to + "/taken", "theirs");
    Put(from + "/cut", "c");
    ASSERT_EQ(::link(QFile::encodeName(from + "/cut").constData(), QFile::encodeName(to + "/cut").constData()), 0);
    ASSERT_TRUE(QDir().mkpath(from + "/folder"));

    EXPECT_EQ(RenameFileNoReplaceAt(fromFd, "free", toFd, "free"), 0);
    EXPECT_EQ(Bytes(to + "/free"), "a");
    EXPECT_FALSE(QFile::exists(from + "/free"));

    EXPECT_EQ(RenameFileNoReplaceAt(fromFd, "taken", toFd, "taken"), EEXIST);
    EXPECT_EQ(Bytes(to + "/taken"), "theirs");
    EXPECT_EQ(Bytes(from + "/taken"), "b");

    // Both names for one file: the link was made, the unlink was not.
    EXPECT_EQ(RenameFileNoReplaceAt(fromFd, "cut", toFd, "cut"), 0);
    EXPECT_EQ(Bytes(to + "/cut"), "c");
    EXPECT_FALSE(QFile::exists(from + "/cut"));

    // Only plain files move this way.
    EXPECT_NE(RenameFileNoReplaceAt(fromFd, "folder", toFd, "folder"), 0);
    EXPECT_TRUE(QFileInfo(from + "/folder").isDir());
    EXPECT_FALSE(QFile::exists(to + "/folder"));
}

TEST_F(Folders, FolderCreationBelievesEexistOnlyWhenSomethingIsThere)
{
    const Conditions volume(false, false);
    struct Case
    {
        const char *name;
        int spurious;      // EEXIST answers with nothing made
        bool fileThere;    // a plain file already under the name
        FolderMade made;
        bool folderAfter;
    };
    const Case cases[] = {
        {"fresh", 0, false, FolderMade::Created, true},
        {"raced", 2, false, FolderMade::Created, true},
        {"never", 1000, false, FolderMade::Failed, false},
        {"file", 0, true, FolderMade::Existed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileThere)
            Put(to + '/' + c.name, "x");
        spuriousMkdirs = c.spurious;
        const int callsBefore = mkdirCalls;
        EXPECT_EQ(MakeFolderAt(toFd, c.name), c.made);
        EXPECT_EQ(QFileInfo(to + '/' + c.name).isDir(), c.folderAfter);
        if (c.spurious > 0 && c.spurious < 5) {
            EXPECT_EQ(mkdirCalls - callsBefore, c.spurious + 1);
        }
        spuriousMkdirs = 0;
    }
    // A real folder already there is found, not made again.
    EXPECT_EQ(MakeFolderAt(toFd, "fresh"), FolderMade::Existed);
}

QString OwnAccount()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// A Received another account made (a composer delivering before she ever
// started a program) is taken over on a volume that refuses all three
// calls: put aside by a plain rename and her own made despite a raced
// creation. The waiting mail, which she can neither rename without
// replacing nor link there, stays in the put-aside folder as it was: it is
// never copied into a file of hers.
TEST(Adoption, WorksWithoutNoReplaceLinksOrAtomicCreation)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another account";
    QTemporaryDir temp;
    const QString programDir = temp.path() + QLatin1Char('/');
    const QString me = OwnAccount();
    const QString user = programDir + QStringLiteral("UserMail/") + me;
    ASSERT_TRUE(QDir().mkpath(user + QStringLiteral("/Received")));
    const QByteArray lf = "2026/1/1\r\n0:00\r\nx\r\n\r\ns\r\nbare\nLF\n";
    Put(user + QStringLiteral("/Received/[2026101-0000]a.TXT"), "one\r\n");
    Put(user + QStringLiteral("/Received/[2026101-0001]b.TXT"), lf);
    for (const char *name : {"/Received", "/Received/[2026101-0000]a.TXT", "/Received/[2026101-0001]b.TXT"})
        ASSERT_EQ(::chown(QFile::encodeName(user + name).constData(), 65534, 65534), 0);

    const Conditions volume(true, true);
    spuriousMkdirs = 3; // UserMail, her folder and the fresh Received each meet a raced creation
    const Fd received = EnsureUserFolder(programDir, me, MailFolder::Received).fd;
    ASSERT_TRUE(received.valid());
    struct stat st {};
    ASSERT_EQ(::fstat(received.get(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ListMailFolder(user + QStringLiteral("/Received")), QStringList());
    const QStringList left = QDir(user).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left.first().startsWith(QStringLiteral(".Received-old-")));
    const QString aside = user + QLatin1Char('/') + left.first();
    EXPECT_EQ(Bytes(aside + QStringLiteral("/[2026101-0000]a.TXT")), "one\r\n");
    EXPECT_EQ(Bytes(aside + QStringLiteral("/[2026101-0001]b.TXT")), lf);
}

// The run's summary cache still knows a folder after a remount changed its
// device number, and reads none of its unchanged mails again.
TEST(Remount, KeepsTheSummaryCache)
{
    QTemporaryDir temp;
    for (int i = 0; i < 3; ++i)
        Put(temp.path() + QStringLiteral("/[2026101-000%1]a.TXT").arg(i), "2026/1/1\r\n0:00\r\na\r\n\r\ns\r\nbody\r\n");
    // A clock far ahead: every file counts as settled.
    SummaryCache cache([] { return timespec{std::numeric_limits<time_t>::max() / 2, 0}; });
    const QList<MailRow> first = ListMailFolderSummaries(cache, temp.path());
    EXPECT_EQ(cache.lastCounts().read, 3);
    deviceShift = 7;
    const QList<MailRow> again = ListMailFolderSummaries(cache, temp.path());
    deviceShift = 0;
    EXPECT_EQ(cache.lastCounts().reused, 3);
    EXPECT_EQ(cache.lastCounts().read, 0);
    EXPECT_EQ(again, first);
}

// A volume that is away (stopped, unreachable) is an input/output error at
// whatever level of the tree it shows, never a claim that a folder is
// unsafe or missing.
TEST(LostVolume, IsAnInputOutputErrorAtEveryLevel)
{
    QTemporaryDir temp;
    const QString programDir = temp.path() + QLatin1Char('/');
    const QString me = OwnAccount();
    const QByteArray me8 = QFile::encodeName(me);
    for (const MailFolder f : {MailFolder::Received, MailFolder::Sended})
        EnsureUserFolder(programDir, me, f);
    const std::string expected = MailError::ioError(ENOTCONN).what();
    struct Case
    {
        const char *name;
        MailFolder folder;
        bool create;
    };
    const Case cases[] = {
        {"UserMail", MailFolder::Sended, false},
        {me8.constData(), MailFolder::Sended, true},
        {"Sended", MailFolder::Sended, false},
        {"Received", MailFolder::Received, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lostName = c.name;
        try {
            if (c.create)
                EnsureUserFolder(programDir, me, c.folder);
            else
                OpenUserFolder(programDir, me, c.folder);
            ADD_FAILURE() << "opened although the volume is away";
        } catch (const MailError &e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        lostName = nullptr;
    }
}

// An archive that meets a volume gone away stops with the mail's file error
// instead of leaving every mail in Received without a word; the mails before
// it are archived, that one and those after stay.
TEST(LostVolume, ArchiveStopsWithTheFileError)
{
    QTemporaryDir temp;
    const QString programDir = temp.path() + QLatin1Char('/');
    const QString me = OwnAccount();
    const Fd received = EnsureUserFolder(programDir, me, MailFolder::Received).fd;
    const Fd saved = EnsureUserFolder(programDir, me, MailFolder::Saved).fd;
    const QList<QByteArray> names {"a.TXT", "b.TXT", "c.TXT"};
    for (const QByteArray &name : names)
        WriteMailFileAt(received.get(), QString::fromLatin1(name), "mail " + name + "\r\n", 0600);
    ArchiveResult result;
    lostName = "b.TXT";
    try {
        ArchiveMails(received.get(), saved.get(), names, result);
        ADD_FAILURE() << "archived although the volume is away";
    } catch (const MailError &e) {
        EXPECT_EQ(std::string(e.what()), MailError::cannotOpen(QStringLiteral("b.TXT")).what());
    }
    lostName = nullptr;
    EXPECT_EQ(result.moved, QList<QByteArray> {"a.TXT"});
    EXPECT_EQ(SortedLikeMailFolder(MailFileNamesAt(received.get())), (QList<QByteArray> {"b.TXT", "c.TXT"}));
}

// A send while the volume is away fails as writing its copies would, with
// the write error, and nothing is delivered.
TEST(LostVolume, SendFailsWithTheWriteError)
{
    QTemporaryDir temp;
    const QString programDir = temp.path() + QLatin1Char('/');
    const QString me = OwnAccount();
    const QByteArray me8 = QFile::encodeName(me);
    EnsureUserFolder(programDir, me, MailFolder::Received);
    const std::string expected = MailError::writeFailed().what();
    for (const char *lost : {"UserMail", me8.constData(), "Sended", "Received"}) {
        SCOPED_TRACE(lost);
        lostName = lost;
        try {
            PrepareDelivery(programDir, me, {me});
            ADD_FAILURE() << "prepared although the volume is away";
        } catch (const MailError &e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        lostName = nullptr;
    }
}

} // namespace

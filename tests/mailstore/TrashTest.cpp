// The trash: deleting into it, bringing back, removing for good, the age
// rule, and the trash folder held to the rules of Saved.
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"
#include "mailstore/Trash.h"
#include "support/MailTree.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace quill;

namespace {

// Fixed instant in UTC used as the clock for every delete and purge, so entry times and the
// thirty-day rule give the same results on any machine and in any time zone.
const QDateTime Now(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);

// Each test gets its own temporary program directory, removed with the fixture. Members are built
// in declaration order, so temp must stay above programDir, which reads its path.
class TrashTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString programDir = temp.path() + QLatin1Char('/');
    QString user = QStringLiteral("q28trash");

    Fd saved() { return EnsureUserFolder(programDir, user, MailFolder::Saved).fd; }
    Fd sended() { return EnsureUserFolder(programDir, user, MailFolder::Sended).fd; }
    Fd trash() { return EnsureTrashFolder(programDir, user); }
    QString folderPath(MailFolder folder) const { return test::UserFolderPath(programDir, user, folder); }
    // Spelled out by hand as UserMail/<user>/Trash under the program directory, so the tests check
    // the disk without going through the trash code.
    QString trashPath() const { return programDir + QStringLiteral("UserMail/") + user + QStringLiteral("/Trash"); }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        // A missing file reads as "<missing>", which matches no expected mail, so an absent file
        // fails instead of comparing equal to empty content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    static QByteArray writerRecord(const QString &path)
    {
        char value[64] = {};
        const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), WriterAttribute, value, sizeof value);
        return n < 0 ? QByteArray("<none>") : QByteArray(value, int(n));
    }
};

TEST_F(TrashTest, DeletedMailComesBackUnderItsOwnNameWithItsBytesAndWriterRecord)
{
    const Fd savedFd = saved();
    const Fd sendedFd = sended();
    const Fd trashFd = trash();
    // The same name in both folders: each comes back to its own.
    const QByteArray a = "From : hanako\r\nSubject : \x93\xfa\x96\x7b\r\n\r\nbody a\r\n";
    const QByteArray b = "From : taro\r\n\r\nbody b\r\n";
    ASSERT_FALSE(test::PutFile(folderPath(MailFolder::Saved), QStringLiteral("[20261101]hanako.TXT"), a).isEmpty());
    ASSERT_FALSE(test::PutFile(folderPath(MailFolder::Sended), QStringLiteral("[20261101]hanako.TXT"), b).isEmpty());
    const QByteArray savedFile = QFile::encodeName(folderPath(MailFolder::Saved) + QStringLiteral("/[20261101]hanako.TXT"));
    // Only a file system without extended attribute support is tolerated; then recorded is false
    // and the writer-record check after restore is skipped.
    const bool recorded = ::setxattr(savedFile.constData(), WriterAttribute, "1234", 4, 0) == 0;
    if (!recorded) {
        ASSERT_EQ(errno, ENOTSUP);
    }

    // The second delete is stamped 5 ms later, so the two entries never tie and the newer one is
    // listed first.
    const QByteArray first = MoveToTrashAt(savedFd.get(), MailFolder::Saved, "[20261101]hanako.TXT", trashFd.get(), Now);
    const QByteArray second = MoveToTrashAt(sendedFd.get(), MailFolder::Sended, "[20261101]hanako.TXT", trashFd.get(),
                                            Now.addMSecs(5));
    EXPECT_TRUE(MailFileNamesAt(savedFd.get()).isEmpty());
    EXPECT_TRUE(MailFileNamesAt(sendedFd.get()).isEmpty());

    const QList<TrashEntry> entries = TrashEntriesAt(trashFd.get());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].id, second); // newest first
    EXPECT_EQ(entries[0].origin, MailFolder::Sended);
    EXPECT_EQ(entries[1].origin, MailFolder::Saved);
    // The stored time is the one passed in, not the wall clock: exactly Now in milliseconds since
    // the epoch.
    EXPECT_EQ(entries[1].deletedMs, Now.toMSecsSinceEpoch());
    EXPECT_EQ(entries[1].fileName, QByteArray("[20261101]hanako.TXT"));

    // One entry comes from the listing, the other is looked up by the id the delete returned; both
    // must restore the original name.
    EXPECT_EQ(RestoreFromTrashAt(trashFd.get(), entries[0], sendedFd.get()), QByteArray("[20261101]hanako.TXT"));
    EXPECT_EQ(RestoreFromTrashAt(trashFd.get(), *TrashEntryAt(trashFd.get(), first), savedFd.get()),
              QByteArray("[20261101]hanako.TXT"));
    EXPECT_EQ(readAll(QString::fromLocal8Bit(savedFile)), a);
    EXPECT_EQ(readAll(folderPath(MailFolder::Sended) + QStringLiteral("/[20261101]hanako.TXT")), b);
    if (recorded) {
        EXPECT_EQ(writerRecord(QString::fromLocal8Bit(savedFile)), QByteArray("1234"));
    }
    EXPECT_TRUE(TrashEntriesAt(trashFd.get()).isEmpty());
    // Hidden entries are listed too, so no leftover of either entry may remain once both mails are
    // back.
    EXPECT_TRUE(QDir(trashPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(TrashTest, RestoreNeverReplacesAMailThatTookTheName)
{
    const Fd savedFd = saved();
    const Fd trashFd = trash();
    test::PutFile(folderPath(MailFolder::Saved), QStringLiteral("note.txt"), "old");
    MoveToTrashAt(savedFd.get(), MailFolder::Saved, "note.txt", trashFd.get(), Now);
    test::PutFile(folderPath(MailFolder::Saved), QStringLiteral("note.txt"), "new");
    const TrashEntry entry = TrashEntriesAt(trashFd.get()).value(0);
    // The newer mail holds the name, so the restored one gets a counter before its extension:
    // note.txt becomes note(2).txt, and neither file's bytes change.
    EXPECT_EQ(RestoreFromTrashAt(trashFd.get(), entry, savedFd.get()), QByteArray("note(2).txt"));
    EXPECT_EQ(readAll(folderPath(MailFolder::Saved) + QStringLiteral("/note.txt")), QByteArray("new"));
    EXPECT_EQ(readAll(folderPath(MailFolder::Saved) + QStringLiteral("/note(2).txt")), QByteArray("old"));
}

TEST_F(TrashTest, DeleteOfAMissingMailLeavesNoEntry)
{
    const Fd savedFd = saved();
    const Fd trashFd = trash();
    // No mail of that name exists, so the delete throws and the trash folder must stay empty, with
    // no half-made entry.
    EXPECT_THROW(MoveToTrashAt(savedFd.get(), MailFolder::Saved, "gone.txt", trashFd.get(), Now), MailError);
    EXPECT_TRUE(QDir(trashPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(TrashTest, PurgeRemovesWhatIsOlderThanThirtyDaysAndWhatADeleteLeftEmpty)
{
    const Fd savedFd = saved();
    const Fd trashFd = trash();
    for (const char *name : {"old.txt", "young.txt"})
        test::PutFile(folderPath(MailFolder::Saved), QString::fromLatin1(name), name);
    MoveToTrashAt(savedFd.get(), MailFolder::Saved, "old.txt", trashFd.get(), Now.addDays(-31));
    const QByteArray young = MoveToTrashAt(savedFd.get(), MailFolder::Saved, "young.txt", trashFd.get(),
                                           Now.addDays(-29));
    // An entry a killed delete left empty, and things the trash never made.
    const QByteArray empty = "Saved-" + QByteArray::number(Now.addDays(-1).toMSecsSinceEpoch()) + "-0";
    ASSERT_TRUE(QDir(trashPath()).mkdir(QString::fromLatin1(empty)));
    ASSERT_TRUE(QDir(trashPath()).mkdir(QStringLiteral("keep me")));
    // A link named like an entry and pointing at the root directory; the purge must leave it, and
    // what it points to, alone.
    ASSERT_EQ(::symlink("/", QFile::encodeName(trashPath() + QStringLiteral("/Saved-1-0")).constData()), 0);

    // Two go: the 31-day-old mail and the empty entry; the young entry, the foreign folder and the
    // link stay.
    EXPECT_EQ(PurgeTrashAt(trashFd.get(), Now), 2);
    const QList<TrashEntry> left = TrashEntriesAt(trashFd.get());
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].id, young);
    QStringList names = QDir(trashPath()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // Sorted case-sensitively: in "Saved-1-0" the '-' sorts before the digits of the young id, and
    // lowercase "keep me" sorts after both.
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("Saved-1-0"), QString::fromLatin1(young), QStringLiteral("keep me")}));
    // A day later the young one is still kept; past thirty days it goes.
    EXPECT_EQ(PurgeTrashAt(trashFd.get(), Now.addDays(1)), 0);
    // The young entry dates from Now minus 29 days: at Now plus 1 it is exactly 30 days old and
    // kept, at Now plus 2 it is 31 and counted.
    EXPECT_EQ(PurgeTrashAt(trashFd.get(), Now.addDays(2)), 1);
}

TEST_F(TrashTest, RemoveForGoodTakesTheMailAndItsEntry)
{
    const Fd savedFd = saved();
    const Fd trashFd = trash();
    test::PutFile(folderPath(MailFolder::Saved), QStringLiteral("x.txt"), "x");
    const QByteArray id = MoveToTrashAt(savedFd.get(), MailFolder::Saved, "x.txt", trashFd.get(), Now);
    // Removal by id deletes the mail from the trash for good; the Saved folder stays empty, so
    // nothing is put back.
    RemoveFromTrashAt(trashFd.get(), id);
    EXPECT_FALSE(TrashEntryAt(trashFd.get(), id));
    EXPECT_TRUE(QDir(trashPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(MailFileNamesAt(savedFd.get()).isEmpty());
}

TEST_F(TrashTest, TrashFolderIsMadePrivateAndRefusedLikeSaved)
{
    trash();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(trashPath()).constData(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, set-id and sticky
    // bits, so exactly 0700 is required.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A loose mode of her own is narrowed.
    ASSERT_EQ(::chmod(QFile::encodeName(trashPath()).constData(), 0755), 0);
    // The folder already exists here, so the narrowing must happen when it is reopened, not only
    // when it is first made.
    trash();
    ASSERT_EQ(::stat(QFile::encodeName(trashPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A link in its place is refused, never followed.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(trashPath()).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), QFile::encodeName(trashPath()).constData()), 0);
    // ErrorOf returns the message of what trash() throws; it must carry the full trash path and
    // the reason, word for word.
    EXPECT_EQ(test::ErrorOf([&] { trash(); }),
              QStringLiteral("フォルダ %1 は安全ではありません (シンボリックリンクです)").arg(trashPath()));
    ASSERT_EQ(::unlink(QFile::encodeName(trashPath()).constData()), 0);

    // A folder of another account in its place is refused.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another account needs root";
    ASSERT_TRUE(QDir().mkdir(trashPath()));
    // The folder is handed to uid and gid 65534, so it no longer belongs to the account running
    // the test.
    ASSERT_EQ(::chown(QFile::encodeName(trashPath()).constData(), 65534, 65534), 0);
    EXPECT_EQ(test::ErrorOf([&] { trash(); }),
              QStringLiteral("フォルダ %1 は安全ではありません (ほかのユーザーのフォルダです)").arg(trashPath()));
}

} // namespace

// Drafts: kept whole as typed, told apart by whether their composer still
// runs, aged out, and only her own plain files taken for drafts.
#include "mailstore/Drafts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill;

namespace {

const QDateTime Now(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);

class DraftsTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    Fd folder{::open(QFile::encodeName(temp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

    static Draft sample(const QByteArray &id, qint64 savedMs)
    {
        Draft draft;
        draft.id = id;
        // A reply's command line: Shift-JIS bytes, kept as they came.
        draft.arguments = {"\\Received\\[2001115-93745]\x89\xd4\x8e\x71.TXT", "\x89\xd4\x8e\x71", "Re:\x8e\x91\x97\xbf"};
        draft.replyPending = true;
        draft.chosen = {QStringLiteral("hanako"), QStringLiteral("田中")};
        draft.recipients = QStringLiteral("hanako , 田中");
        // Text Shift-JIS cannot carry stays as typed.
        draft.subject = QStringLiteral("会議 \U0001F600 𠮷");
        draft.body = QStringLiteral("一行目\n\n  二行目\t\r\n末尾 ");
        draft.savedMs = savedMs;
        return draft;
    }
    QString path(const QByteArray &name) const { return temp.path() + QLatin1Char('/') + QString::fromLatin1(name); }
};

void ExpectSame(const Draft &got, const Draft &want)
{
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.arguments, want.arguments);
    EXPECT_EQ(got.replyPending, want.replyPending);
    EXPECT_EQ(got.chosen, want.chosen);
    EXPECT_EQ(got.recipients, want.recipients);
    EXPECT_EQ(got.subject, want.subject);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.savedMs, want.savedMs);
    EXPECT_EQ(got.closed, want.closed);
}

TEST_F(DraftsTest, DraftComesBackExactlyAsWrittenFromAPrivateUtf8File)
{
    const Draft draft = sample("1764583200000-42", Now.toMSecsSinceEpoch());
    ASSERT_TRUE(WriteDraftAt(folder.get(), draft));
    const QList<Draft> drafts = DraftsAt(folder.get());
    ASSERT_EQ(drafts.size(), 1);
    ExpectSame(drafts[0], draft);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path("draft-1764583200000-42.json")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    QFile file(path("draft-1764583200000-42.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("会議 \U0001F600 𠮷"));
    // Written again: replaced whole, nothing else left beside it.
    Draft later = draft;
    later.body = QStringLiteral("短く");
    ASSERT_TRUE(WriteDraftAt(folder.get(), later));
    ExpectSame(DraftsAt(folder.get()).value(0), later);
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("draft-1764583200000-42.json")});
}

TEST_F(DraftsTest, OnlyDraftsOfComposersThatEndedWithoutACloseAreLeftBehind)
{
    Draft running = sample("1-10", 1000);
    Draft killed = sample("2-20", 3000);
    Draft older = sample("3-30", 2000);
    Draft closed = sample("4-40", 4000);
    closed.closed = true;
    for (const Draft &draft : {running, killed, older, closed})
        ASSERT_TRUE(WriteDraftAt(folder.get(), draft));
    DraftLock lock;
    ASSERT_TRUE(lock.claim(folder.get(), running.id));
    DraftLock second;
    EXPECT_FALSE(second.claim(folder.get(), running.id)); // one composer per draft
    // A lock file a killed composer left holds nobody.
    DraftLock killedLock;
    ASSERT_TRUE(killedLock.claim(folder.get(), killed.id));
    killedLock.release();

    QList<QByteArray> ids;
    for (const Draft &draft : DraftsLeftBehindAt(folder.get()))
        ids.append(draft.id);
    EXPECT_EQ(ids, (QList<QByteArray>{"2-20", "3-30"})); // newest first
    EXPECT_EQ(DraftsAt(folder.get()).size(), 4);         // every kept draft

    lock.release();
    EXPECT_EQ(DraftsLeftBehindAt(folder.get()).size(), 3);
    RemoveDraftAt(folder.get(), killed.id);
    EXPECT_FALSE(QFile::exists(path("draft-2-20.json")));
    EXPECT_FALSE(QFile::exists(path("draft-2-20.lock")));
}

TEST_F(DraftsTest, DraftsOlderThanThirtyDaysAreRemoved)
{
    ASSERT_TRUE(WriteDraftAt(folder.get(), sample("1-1", Now.addDays(-31).toMSecsSinceEpoch())));
    ASSERT_TRUE(WriteDraftAt(folder.get(), sample("2-2", Now.addDays(-29).toMSecsSinceEpoch())));
    // A killed composer that kept nothing left its lock file; a running one holds its own.
    DraftLock killed;
    ASSERT_TRUE(killed.claim(folder.get(), "3-3"));
    killed.release();
    DraftLock running;
    ASSERT_TRUE(running.claim(folder.get(), "4-4"));
    EXPECT_EQ(PurgeDraftsAt(folder.get(), Now), 1);
    ASSERT_EQ(DraftsAt(folder.get()).size(), 1);
    EXPECT_EQ(DraftsAt(folder.get())[0].id, QByteArray("2-2"));
    QStringList left = QDir(temp.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("draft-2-2.json"), QStringLiteral("draft-4-4.lock")}));
}

TEST_F(DraftsTest, LinksForeignFilesAndStrangersAreNoDrafts)
{
    QTemporaryDir elsewhere;
    QFile outside(elsewhere.path() + QStringLiteral("/x"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(DraftBytes(sample("5-5", 5)));
    outside.close();
    ASSERT_TRUE(QFile::link(outside.fileName(), path("draft-5-5.json")));
    // A copy under another draft's name, and a file that is no draft.
    ASSERT_TRUE(QFile::copy(outside.fileName(), path("draft-6-6.json")));
    QFile junk(path("draft-7-7.json"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not json");
    junk.close();
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("draft-8-8.json")).constData(), 0600), 0);
    EXPECT_TRUE(DraftsAt(folder.get()).isEmpty());
    // A link planted at a lock's name is never followed nor taken.
    ASSERT_TRUE(QFile::link(outside.fileName(), path("draft-9-9.lock")));
    DraftLock lock;
    EXPECT_FALSE(lock.claim(folder.get(), "9-9"));
    // Writing a draft whose name holds a link replaces the link, never its target.
    ASSERT_TRUE(QFile::link(outside.fileName(), path("draft-11-11.json")));
    ASSERT_TRUE(WriteDraftAt(folder.get(), sample("11-11", 11)));
    EXPECT_FALSE(QFileInfo(path("draft-11-11.json")).isSymLink());
    QFile target(outside.fileName());
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), DraftBytes(sample("5-5", 5)));
    RemoveDraftAt(folder.get(), "11-11");
    // An id that could lead out of the folder is never written.
    Draft strange = sample("../x", 1);
    EXPECT_FALSE(WriteDraftAt(folder.get(), strange));

    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    ASSERT_TRUE(WriteDraftAt(folder.get(), sample("10-10", 10)));
    ASSERT_EQ(::chown(QFile::encodeName(path("draft-10-10.json")).constData(), 65534, 65534), 0);
    EXPECT_TRUE(DraftsAt(folder.get()).isEmpty());
}

} // namespace

// Telling a mail's writer from the sender its From line names: the verdict
// with the accounts looked up once, the record a copy in Saved carries, and
// the close that sets it.
#include "mailstore/ArrivalNotice.h"
#include "mailstore/Archive.h"
#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShiftJis.h"
#include "support/MailSamples.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace quill;

namespace {

constexpr uid_t Reader = 1000; // hanako
constexpr uid_t Taro = 1001;
constexpr uid_t Jiro = 1002;
constexpr uid_t NoAccount = 4242;

// A small account database that counts how often it is asked.
class Accounts : public AccountLookup
{
public:
    QMap<uid_t, QByteArray> byUid {{Reader, "hanako"}, {Taro, "taro"}, {Jiro, "jiro"}, {0, "root"}};
    QMap<QByteArray, uid_t> aliases {{"taro2", Taro}};
    int asked = 0;

    std::optional<QByteArray> accountName(uid_t uid) override
    {
        ++asked;
        return byUid.contains(uid) ? std::optional(byUid.value(uid)) : std::nullopt;
    }
    std::optional<uid_t> accountUid(const QByteArray &name) override
    {
        ++asked;
        if (aliases.contains(name))
            return aliases.value(name);
        const uid_t uid = byUid.key(name, uid_t(-1));
        return uid == uid_t(-1) ? std::nullopt : std::optional(uid);
    }
};

} // namespace

TEST(WriterCheck, TellsTheWriterWhereTheFromLineNamesAnother)
{
    struct Case
    {
        const char *what;
        uid_t writer;
        QByteArray claimed;
        QByteArray forger;
    };
    const Case cases[] = {
        {"taro's own mail", Taro, "taro", ""},
        {"jiro writing as taro", Jiro, "taro", "jiro"},
        {"jiro writing as the reader herself", Jiro, "hanako", "jiro"},
        {"a From naming no account", Jiro, "nobody", "jiro"},
        {"no From at all", Jiro, "", "jiro"},
        {"the case of a name counts", Jiro, "Taro", "jiro"},
        {"another name of the writer's account", Taro, "taro2", ""},
        {"a writer without an account", NoAccount, "taro", "uid 4242"},
        {"root, trusted, whatever it names", 0, "taro", ""},
        {"the reader's own file", Reader, "taro", ""},
        {"a file of hers others could write", UnknownWriter, "taro", "不明な書き手"},
    };
    Accounts accounts;
    WriterCheck check(accounts, Reader);
    for (const Case &c : cases)
        EXPECT_EQ(check.forger(c.writer, c.claimed), c.forger) << c.what;

    // Each account is looked up once, however many mails it wrote.
    const int asked = accounts.asked;
    for (int i = 0; i < 100; ++i)
        check.forger(Jiro, "taro");
    EXPECT_EQ(accounts.asked, asked);
    // ...until the check forgets: a renamed account is seen at the next view.
    accounts.byUid[Jiro] = "jiro2";
    EXPECT_EQ(check.forger(Jiro, "taro"), "jiro");
    check.forget();
    EXPECT_EQ(check.forger(Jiro, "taro"), "jiro2");
}

TEST(WriterCheck, TheClaimedSenderIsLineZeroWhole)
{
    EXPECT_EQ(ClaimedSender("From : taro"), "taro");
    EXPECT_EQ(ClaimedSender("From : taro   "), "taro");
    EXPECT_EQ(ClaimedSender("From : yamada.taro.of.the.sales.office"), "yamada.taro.of.the.sales.office");
    EXPECT_EQ(ClaimedSender("From :"), "");
    EXPECT_EQ(ClaimedSender(""), "");
    // The texts the list and the pane show.
    const QByteArray claimed = EncodeSjis(QStringLiteral("太郎"));
    EXPECT_EQ(WriterNotice("jiro", claimed), QStringLiteral("このメールは jiro が書きました（差出人 : 太郎）"));
    EXPECT_EQ(MarkedSenderCell("jiro", claimed), QStringLiteral("※jiro（太郎）"));
    // A name holding "%2" is shown as it is.
    EXPECT_EQ(WriterNotice("%2", "%1"), QStringLiteral("このメールは %2 が書きました（差出人 : %1）"));
}

TEST(WriterRecord, OnlyAnIdInDecimalIsTaken)
{
    EXPECT_EQ(ParseRecordedWriter("1001"), std::optional<uid_t>(1001));
    EXPECT_EQ(ParseRecordedWriter("0"), std::optional<uid_t>(0));
    EXPECT_EQ(ParseRecordedWriter("4294967294"), std::optional<uid_t>(4294967294u));
    EXPECT_EQ(ParseRecordedWriter("4294967295"), std::optional<uid_t>(UnknownWriter));
    for (const QByteArray bad : {"", "01001", "-1", "+5", " 5", "5 ", "1001\n", "4294967296", "99999999999",
                                 "taro", "0x10"})
        EXPECT_EQ(ParseRecordedWriter(bad), std::nullopt) << bad.constData();
}

// The record on a copy in Saved, set by the close and believed only on the
// reader's own file in a folder of hers nobody else may enter (Saved).
class WriterRecordTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString received = temp.path() + QStringLiteral("/Received");
    QString saved = temp.path() + QStringLiteral("/Saved");

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(received) && QDir().mkpath(saved));
        ASSERT_EQ(::chmod(QFile::encodeName(received).constData(), 01733), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(saved).constData(), 0700), 0);
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving a file to another account needs root";
    }

    // A mail in Received (or another folder), owned by owner.
    void put(const char *name, const QByteArray &from, uid_t owner, mode_t mode = 0644)
    {
        putIn(received, name, from, owner, mode);
    }
    void putIn(const QString &folder, const char *name, const QByteArray &from, uid_t owner, mode_t mode = 0644)
    {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("From : " + from + "\nTo : hanako\nDate : 1\nTime : 2\nSubject : s\n---\nbody\n");
        file.close();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, uid_t(-1)), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }
    void record(const QString &folder, const char *name, const QByteArray &value)
    {
        const QByteArray path = QFile::encodeName(folder) + '/' + name;
        ASSERT_EQ(::setxattr(path.constData(), WriterAttribute, value.constData(), size_t(value.size()), 0), 0);
    }
    uid_t writerOf(const QString &folder, const char *name) const
    {
        const Fd dir = OpenFolderPath(folder);
        uid_t writer = 12345;
        ReadFileStartAt(dir.get(), name, 100, nullptr, QString(), &writer);
        return writer;
    }
    QByteArray recordOf(const QString &folder, const char *name) const
    {
        char value[64];
        const QByteArray path = QFile::encodeName(folder) + '/' + name;
        const ssize_t got = ::getxattr(path.constData(), WriterAttribute, value, sizeof value);
        return got < 0 ? QByteArray("<none>") : QByteArray(value, got);
    }
};

TEST_F(WriterRecordTest, TheCloseRecordsTheWriterOnTheSavedCopy)
{
    put("forged.TXT", "taro", Jiro);
    put("real.TXT", "taro", Taro);
    put("root.TXT", "taro", 0);
    // A copy an older version made of another account's mail, hers but
    // open to all, carrying a record its writer chose.
    put("laundered.TXT", "taro", ::geteuid(), 0666);
    record(received, "laundered.TXT", "0");
    EXPECT_EQ(writerOf(received, "forged.TXT"), Jiro);
    EXPECT_EQ(writerOf(received, "laundered.TXT"), UnknownWriter);

    const Fd in = OpenFolderPath(received);
    const Fd out = OpenFolderPath(saved);
    ArchiveResult result;
    ArchiveMails(in.get(), out.get(), {"forged.TXT", "real.TXT", "root.TXT", "laundered.TXT"}, result);
    ASSERT_EQ(result.moved.size(), 4);

    // The copies are the reader's (root here); each tells its writer.
    EXPECT_EQ(recordOf(saved, "forged.TXT"), "1002");
    EXPECT_EQ(recordOf(saved, "real.TXT"), "1001");
    EXPECT_EQ(writerOf(saved, "forged.TXT"), Jiro);
    EXPECT_EQ(writerOf(saved, "real.TXT"), Taro);
    EXPECT_EQ(writerOf(saved, "root.TXT"), 0u);
    EXPECT_EQ(recordOf(saved, "laundered.TXT"), "4294967295");
    EXPECT_EQ(writerOf(saved, "laundered.TXT"), UnknownWriter);
}

TEST_F(WriterRecordTest, ARecordCountsOnlyOnTheReadersOwnFileInSaved)
{
    put("planted.TXT", "taro", Jiro);
    put("mine.TXT", "taro", ::geteuid());
    put("open.TXT", "taro", ::geteuid(), 0620);
    putIn(saved, "mine.TXT", "taro", ::geteuid(), 0600);
    putIn(saved, "bad.TXT", "taro", ::geteuid(), 0600);
    putIn(saved, "open.TXT", "taro", ::geteuid(), 0602);
    // jiro's own word on his file would make it taro's.
    record(received, "planted.TXT", "1001");
    // In Received a file of hers may come from an older tree: its record
    // is nobody's word.
    record(received, "mine.TXT", "1002");
    record(received, "open.TXT", "1002");
    record(saved, "mine.TXT", "1002");
    record(saved, "bad.TXT", "10O2");
    record(saved, "open.TXT", "1002");
    EXPECT_EQ(writerOf(received, "planted.TXT"), Jiro);
    EXPECT_EQ(writerOf(received, "mine.TXT"), ::geteuid());
    EXPECT_EQ(writerOf(received, "open.TXT"), UnknownWriter);
    EXPECT_EQ(writerOf(saved, "mine.TXT"), Jiro);
    EXPECT_EQ(writerOf(saved, "bad.TXT"), ::geteuid());
    EXPECT_EQ(writerOf(saved, "open.TXT"), UnknownWriter);

    // No record goes on a file that is not the reader's.
    const Fd in = OpenFolderPath(received);
    const Fd source(OpenMailFileAt(in.get(), "mine.TXT"));
    struct stat st {};
    ASSERT_EQ(::fstat(source.get(), &st), 0);
    const WriterPlace place = WriterPlaceOf(in.get());
    EXPECT_FALSE(RecordMailWriterAt(source.get(), st, place, in.get(), "planted.TXT"));
    EXPECT_FALSE(RecordMailWriterAt(source.get(), st, place, in.get(), "missing.TXT"));
    EXPECT_EQ(recordOf(received, "planted.TXT"), "1001");
}

TEST(ArrivalNotice, OneLineAMailMarkedAndEscapedAsAsked)
{
    const auto row = [](uid_t writer, const QByteArray &from, const QByteArray &subject) {
        MailRow r;
        r.cut(quill::test::MailText(from, subject, "body\r\n"));
        r.writer = writer;
        return r;
    };
    Accounts accounts;
    WriterCheck check(accounts, Reader);
    // A subject with an escape and a line separator's bytes cannot add a
    // line that looks like a further mail; a forged sender is marked.
    const QList<MailRow> rows = {row(Taro, "taro", "a\x1b<b>b"), row(Jiro, "taro", "c\td")};
    const ArrivalNotice plain = NoticeFor(rows, check, false);
    EXPECT_EQ(plain.summary, QStringLiteral("新しいメールが 2 通届きました"));
    const QStringList lines = plain.body.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << qPrintable(plain.body);
    EXPECT_EQ(lines[0], QStringLiteral("taro : a\uFFFD<b>b"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("※jiro"))) << qPrintable(lines[1]);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" : c\uFFFDd"))) << qPrintable(lines[1]);
    EXPECT_EQ(NoticeFor(rows, check, true).body.split(QLatin1Char('\n'))[0], QStringLiteral("taro : a\uFFFD&lt;b&gt;b"));

    QList<MailRow> many;
    for (int i = 0; i < MaxNoticeLines + 3; ++i)
        many.append(row(Taro, "taro", "s"));
    const QStringList manyLines = NoticeFor(many, check, false).body.split(QLatin1Char('\n'));
    ASSERT_EQ(manyLines.size(), MaxNoticeLines + 1);
    EXPECT_EQ(manyLines.last(), QStringLiteral("ほか 3 通"));
}

// Rules of the composer that need no window: the start-up fill from the
// command line, the chosen-list rules and the checks before a send.
#include "composer/ComposeLogic.h"

#include "mailstore/CommandLine.h"
#include "mailstore/MailError.h"
#include "mailstore/ShiftJis.h"
#include "support/FakePlatform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace composer;

namespace {

// Gives the Shift-JIS bytes of a text, used to build the byte arguments the mailbox would pass.
QByteArray sjis(const QString &text)
{
    return quill::EncodeSjis(text);
}

// A program folder with one mail of hanako's in taro's Received folder.
class StartupFillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // The trailing slash matches the program folder form that FillFromArguments joins
        // UserMail/ onto.
        dir = tmp.path() + QLatin1Char('/');
        // The mail is stored with CRLF line ends. mailArg below names this file.
        writeMail(QStringLiteral("taro"), QStringLiteral("Received"), mailName,
                  "From : hanako\r\nTo : taro\r\nDate :  11/5/01\r\nTime :  9:03:07\r\n"
                  "Subject : Lunch  plan\r\n----------------------------------------------\r\n"
                  "Hi\r\n\r\nBye");
    }

    // The layout is dir/UserMail/user/folder/name. A failing ASSERT here returns only from this
    // helper, not from the test that called it.
    void writeMail(const QString &user, const QString &folder, const QString &name,
                   const QByteArray &bytes)
    {
        const QString path = dir + QStringLiteral("UserMail/") + user + QLatin1Char('/') + folder;
        ASSERT_TRUE(QDir().mkpath(path));
        QFile file(path + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir tmp;
    QString dir;
    const QString mailName = QStringLiteral("[2001115-93745]hanako.TXT");
    // The mailbox form of a mail argument is a backslash, the folder, a backslash and the file
    // name, taken relative to the user's own folder.
    const QByteArray mailArg = QByteArray("\\Received\\[2001115-93745]hanako.TXT");
    // A reply body is each line of the mail prefixed with ">> ", an empty line becoming ">> " with
    // its blank. CRLF turns into LF, and one empty line closes the body. The forward body below is
    // the same without the prefix.
    const QString quoted = QStringLiteral(
        ">> From : hanako\n>> To : taro\n>> Date :  11/5/01\n>> Time :  9:03:07\n"
        ">> Subject : Lunch  plan\n>> ----------------------------------------------\n"
        ">> Hi\n>> \n>> Bye\n\n");
    const QString plain = QStringLiteral(
        "From : hanako\nTo : taro\nDate :  11/5/01\nTime :  9:03:07\n"
        "Subject : Lunch  plan\n----------------------------------------------\n"
        "Hi\n\nBye\n\n");
};

// With no arguments nothing is pending and every field is empty.
TEST_F(StartupFillTest, NewMailIsEmpty)
{
    const StartupFill fill = FillFromArguments(dir, QStringLiteral("taro"), {});
    EXPECT_FALSE(fill.replyPending);
    EXPECT_TRUE(fill.recipients.isEmpty());
    EXPECT_TRUE(fill.subject.isEmpty());
    EXPECT_TRUE(fill.body.isEmpty());
}

TEST_F(StartupFillTest, ReplyAndForwardFromTheMailboxArguments)
{
    // The sender field comes blank-filled to 18 bytes, as the mailbox cuts it.
    const QByteArray senderField = QByteArray("hanako").leftJustified(18, ' ');
    struct Case
    {
        const char *name;
        QList<QByteArray> arguments;
        QString recipients;
        QString subject;
        QString body;
    };
    // The expected subjects show the pattern. "Lunch  plan" comes back as "Re:Lunch plan ", with
    // one blank between words and one trailing. An existing Re: is prefixed again. A forward gives
    // no recipient and the plain body but still sets replyPending. A lone mail argument quotes
    // with the subject "Re:".
    const Case cases[] = {
        {"two words, two blanks between",
         quill::ReplyArguments(mailArg, senderField, "Lunch  plan"), QStringLiteral("hanako"),
         QStringLiteral("Re:Lunch plan "), quoted},
        {"empty subject", quill::ReplyArguments(mailArg, senderField, ""),
         QStringLiteral("hanako"), QStringLiteral("Re:"), quoted},
        {"subject with a Re: already", quill::ReplyArguments(mailArg, senderField, "Re:Lunch "),
         QStringLiteral("hanako"), QStringLiteral("Re:Re:Lunch "), quoted},
        {"forward", quill::ForwardArguments(mailArg, "Lunch  plan"), QString(),
         QStringLiteral("Re:Lunch plan "), plain},
        {"exactly one argument", {mailArg}, QString(), QStringLiteral("Re:"), quoted},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const StartupFill fill = FillFromArguments(dir, QStringLiteral("taro"), c.arguments);
        EXPECT_TRUE(fill.replyPending);
        // The 18-byte padded sender field comes back as the bare name.
        EXPECT_EQ(fill.recipients, c.recipients);
        EXPECT_EQ(fill.subject, c.subject);
        EXPECT_EQ(fill.body, c.body);
    }
}

TEST_F(StartupFillTest, ShiftJisSenderAndLongSubjectComeBackWhole)
{
    // Well over 256 bytes of Japanese without a blank: one argument.
    QString longSubject;
    for (int i = 0; i < 20; ++i)
        longSubject += QStringLiteral("会議の議事録について");
    const QByteArray subjectBytes = sjis(longSubject);
    // This guards the premise that the subject is longer than 256 bytes.
    ASSERT_GT(subjectBytes.size(), 256);
    // ソ and 表 hold 0x5C as their second byte.
    const QString sender = QStringLiteral("ソ表花子");
    const auto arguments =
        quill::ReplyArguments(mailArg, sjis(sender).leftJustified(18, ' '), subjectBytes);
    const StartupFill fill = FillFromArguments(dir, QStringLiteral("taro"), arguments);
    // The padded Shift-JIS field must come back as the exact name, both 0x5C-bearing characters
    // intact.
    EXPECT_EQ(fill.recipients, sender);
    EXPECT_EQ(fill.subject, QStringLiteral("Re:") + longSubject + QLatin1Char(' '));
}

// A mail whose writer is not the account its From line names goes on with
// the mailbox's notice first, so that the next reader is warned too.
TEST_F(StartupFillTest, ForgedMailIsQuotedAndForwardedWithItsNotice)
{
    // The test is skipped unless run as root, because giving the file to another uid needs that.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the mail to another account needs root";
    quill::test::FakePlatform platform;
    // The fake resolves file owners by uid: 1001 is the From line's hanako, and 1002 is someone
    // else.
    platform.accountsByUid = {{1001, "hanako"}, {1002, "jiro"}};
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("UserMail/taro/Received/") + mailName);
    const QString notice = QStringLiteral("このメールは jiro が書きました（差出人 : hanako）\n");
    const QByteArray senderField = QByteArray("hanako").leftJustified(18, ' ');

    // A group id of −1 leaves the file's group unchanged, so only the owner moves to jiro.
    ASSERT_EQ(::chown(path.constData(), 1002, gid_t(-1)), 0);
    const StartupFill reply = FillFromArguments(dir, QStringLiteral("taro"),
                                                quill::ReplyArguments(mailArg, senderField, "Lunch"));
    // In a reply the notice line is quoted like the mail. In a forward it stays plain, ahead of
    // the body.
    EXPECT_EQ(reply.body, QStringLiteral(">> ") + notice + quoted);
    EXPECT_EQ(reply.recipients, QStringLiteral("hanako")); // the reply still goes to the From line's name
    EXPECT_EQ(FillFromArguments(dir, QStringLiteral("taro"), quill::ForwardArguments(mailArg, "Lunch")).body,
              notice + plain);

    // hanako's own mail is quoted as ever.
    ASSERT_EQ(::chown(path.constData(), 1001, gid_t(-1)), 0);
    EXPECT_EQ(FillFromArguments(dir, QStringLiteral("taro"), quill::ReplyArguments(mailArg, senderField, "Lunch")).body,
              quoted);
}

TEST_F(StartupFillTest, MailInSavedAndSendedAndAnEmptyMail)
{
    // Saved and Sended are the other accepted folders. The second argument, jiro, is just some
    // sender.
    writeMail(QStringLiteral("taro"), QStringLiteral("Saved"), QStringLiteral("a.TXT"), "x\ny");
    writeMail(QStringLiteral("taro"), QStringLiteral("Sended"), QStringLiteral("e.TXT"), "");
    EXPECT_EQ(FillFromArguments(dir, QStringLiteral("taro"), {"\\Saved\\a.TXT", "jiro"}).body,
              QStringLiteral(">> x\n>> y\n\n"));
    // An empty mail still gives one empty line, which is a body.
    EXPECT_EQ(FillFromArguments(dir, QStringLiteral("taro"), {"\\Sended\\e.TXT", "jiro"}).body,
              QStringLiteral("\n"));
}

TEST_F(StartupFillTest, HugeMailIsQuotedOnlyAtItsBeginning)
{
    // A sparse 1 GiB file: quoting it whole would take a gigabyte.
    writeMail(QStringLiteral("taro"), QStringLiteral("Saved"), QStringLiteral("big.TXT"),
              "From : jiro\r\nSubject : big\r\n");
    QFile big(dir + QStringLiteral("UserMail/taro/Saved/big.TXT"));
    // Resizing the freshly written file extends it to 1 GiB, leaving the two header lines at its
    // start.
    ASSERT_TRUE(big.resize(qint64(1) << 30));
    const QString body = FillFromArguments(dir, QStringLiteral("taro"), {"\\Saved\\big.TXT", "jiro"}).body;
    EXPECT_TRUE(body.startsWith(QStringLiteral(">> From : jiro\n>> Subject : big\n")));
    // The bound is 2 << 20 characters, about two million, far below the file's size. The body
    // begins with the quoted header lines and ends with a quoted notice line.
    EXPECT_LT(body.size(), 2 << 20);
    EXPECT_TRUE(body.endsWith(QStringLiteral(">> (大きなメールのため先頭だけを引用しています)\n\n")));
}

TEST_F(StartupFillTest, UserFolderInAnotherLetterCase)
{
    // The user name TARO still finds the folder taro, so the quote comes back as in the plain
    // reply.
    const StartupFill fill =
        FillFromArguments(dir, QStringLiteral("TARO"), {mailArg, "hanako", "x"});
    EXPECT_EQ(fill.body, quoted);
}

TEST_F(StartupFillTest, MailThatCannotBeOpenedNamesThePathTried)
{
    try {
        FillFromArguments(dir, QStringLiteral("taro"), {"\\Received\\gone.TXT", "hanako", "x"});
        FAIL() << "no error";
    } catch (const quill::MailError &error) {
        // The message must equal the one cannotOpen builds for the full resolved path, so it names
        // the file that was tried.
        EXPECT_EQ(error.message(), quill::MailError::cannotOpen(
                                       dir + QStringLiteral("UserMail/taro/Received/gone.TXT"))
                                       .message());
    }
}

TEST_F(StartupFillTest, ArgumentOutsideTheThreeFoldersIsNeverFollowed)
{
    // A mail that a path outside the user's folders would reach.
    writeMail(QStringLiteral("jiro"), QStringLiteral("Received"), mailName, "secret");
    QFile outside(dir + QStringLiteral("outside.TXT"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("secret");
    outside.close();

    // The rejected forms are parent or current directory names, an empty file name, a slash inside
    // the name, an unknown folder, a missing leading backslash, a folder in another letter case, a
    // forward-slash path and an empty argument.
    const QByteArray bad[] = {
        "\\Received\\..\\..\\jiro\\Received\\[2001115-93745]hanako.TXT",
        "\\Received\\..",
        "\\Received\\.",
        "\\Received\\",
        "\\Received\\sub/x.TXT",
        "\\Inbox\\[2001115-93745]hanako.TXT",
        "Received\\[2001115-93745]hanako.TXT",
        "\\received\\[2001115-93745]hanako.TXT",
        "/../../../outside.TXT",
        "",
    };
    for (const QByteArray &argument : bad) {
        SCOPED_TRACE(argument.constData());
        // Each form is refused twice: by parsing alone, and by FillFromArguments throwing.
        EXPECT_FALSE(ParseMailArgument(argument).has_value());
        try {
            FillFromArguments(dir, QStringLiteral("taro"), {argument, "hanako"});
            ADD_FAILURE() << "no error";
        } catch (const quill::MailError &error) {
            // The error names a path under dir wrapped in the cannot-open text, instead of
            // returning the secret content.
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("ﾌｧｲﾙ ") + dir));
            EXPECT_TRUE(error.message().endsWith(QStringLiteral(" は開けません")));
        }
    }
    // Without a user name there is no own folder to read from.
    EXPECT_THROW(FillFromArguments(dir, QString(), {mailArg, "hanako"}), quill::MailError);
}

// The duplicate check is case-sensitive. The call returns true only when the entry was added, and
// the order of adding is kept.
TEST(ChosenList, AddKeepsOneOfEachSpelling)
{
    QStringList chosen;
    EXPECT_TRUE(AddChosenEntry(chosen, QStringLiteral("hanako")));
    EXPECT_FALSE(AddChosenEntry(chosen, QStringLiteral("hanako")));
    EXPECT_TRUE(AddChosenEntry(chosen, QStringLiteral("Hanako")));
    EXPECT_EQ(chosen, QStringList({QStringLiteral("hanako"), QStringLiteral("Hanako")}));
}

TEST(ChosenList, RecipientsTextJoinsWithSpacedComma)
{
    // Entries are joined with " , ", and an empty list gives an empty text.
    EXPECT_EQ(RecipientsText({}), QString());
    EXPECT_EQ(RecipientsText({QStringLiteral("hanako")}), QStringLiteral("hanako"));
    EXPECT_EQ(RecipientsText({QStringLiteral("hanako"), QStringLiteral("jiro")}),
              QStringLiteral("hanako , jiro"));
}

// While pending, the second argument is decoded from Shift-JIS and returned once, and pending is
// cleared. The forward marker clears pending without giving a sender.
TEST(ChosenList, PendingReplyOffersTheSenderOnce)
{
    const QList<QByteArray> reply{"\\Received\\a.TXT", sjis(QStringLiteral("花子"))};
    bool pending = true;
    EXPECT_EQ(TakePendingReply(pending, reply), QStringLiteral("花子"));
    EXPECT_FALSE(pending);
    EXPECT_EQ(TakePendingReply(pending, reply), std::nullopt);

    pending = true;
    EXPECT_EQ(TakePendingReply(pending, {"\\Received\\a.TXT", quill::ForwardMarker}),
              std::nullopt);
    EXPECT_FALSE(pending);
}

TEST(SendChecks, RecipientsFirstThenBodyThenEncoding)
{
    const QStringList one{QStringLiteral("hanako")};
    const QString me = QStringLiteral("taro");
    const QString to = QStringLiteral("hanako");
    const QString noRecipients = QStringLiteral("送信先を指定してください。");
    const QString noBody = QStringLiteral("本文がありません。");
    // The arguments are the chosen list, the sender, the recipients text, the subject and the
    // body. An empty result means nothing blocks the send.
    EXPECT_EQ(SendBlocker({}, me, {}, {}, {}), noRecipients);
    // The empty chosen list is reported first, even though the sender cannot be written in
    // Shift-JIS.
    EXPECT_EQ(SendBlocker({}, QStringLiteral("😀"), {}, {}, QStringLiteral("x")), noRecipients);
    // A subject alone is not a body.
    EXPECT_EQ(SendBlocker(one, me, to, QStringLiteral("subject"), {}), noBody);
    // A newline or blanks alone count as a body.
    EXPECT_EQ(SendBlocker(one, me, to, {}, QStringLiteral("\n")), QString());
    EXPECT_EQ(SendBlocker(one, me, to, {}, QStringLiteral("   ")), QString());
    // The dashes that input methods give are writable.
    EXPECT_EQ(SendBlocker(one, me, to, QStringLiteral("\u301C\u2212"),
                          QStringLiteral("\u2016\u2014\u00A2\u00A3\u00AC")),
              QString());
}

// Each text the mail writes as Shift-JIS is checked; the error names the
// characters that cannot be written.
TEST(SendChecks, EveryMailTextMustBeCodePage932)
{
    const QStringList one{QStringLiteral("hanako")};
    struct Case
    {
        const char *what;
        QString sender, recipients, subject, body, bad;
    };
    const QString ok = QStringLiteral("ok");
    // Each unwritable character is listed once, in order of first appearance. In the first case 😀
    // comes from the subject and 𠮷 from the body, and the body's second 😀 is dropped. Ω passes,
    // while the emoji after it does not.
    const Case cases[] = {
        {"subject and body", QStringLiteral("taro"), QStringLiteral("hanako"), QStringLiteral("a😀"),
         QStringLiteral("b\U00020BB7c😀"), QStringLiteral("😀\U00020BB7")},
        {"sender", QStringLiteral("josé"), QStringLiteral("hanako"), ok, ok, QStringLiteral("é")},
        {"recipients", QStringLiteral("taro"), QStringLiteral("hanako , müller"), ok, ok,
         QStringLiteral("ü")},
        {"sender and recipients", QStringLiteral("Ωmega😀"), QStringLiteral("zoë"), ok, ok,
         QStringLiteral("😀ë")},
    };
    for (const Case &c : cases) {
        const QString blocked = SendBlocker(one, c.sender, c.recipients, c.subject, c.body);
        EXPECT_EQ(blocked, QStringLiteral("次の文字は Shift-JIS で書けないため送信できません: ") + c.bad)
            << c.what;
    }
}

TEST(SendChecks, BodyBytesUseCrLfAndCodePage932)
{
    // A bare LF becomes CRLF.
    EXPECT_EQ(BodyBytes(QStringLiteral("a\nb\n")), QByteArray("a\r\nb\r\n"));
    // An existing CRLF is kept and a lone CR also becomes CRLF.
    EXPECT_EQ(BodyBytes(QStringLiteral("a\r\nb\rc")), QByteArray("a\r\nb\r\nc"));
    // EditorText turns the paragraph and line separators into line breaks, which BodyBytes then
    // writes as CRLF.
    EXPECT_EQ(BodyBytes(EditorText(QStringLiteral("a\u2029b\u2028c"))), QByteArray("a\r\nb\r\nc"));
    // The wave dash and minus that input methods give are written as their code page 932 bytes,
    // next to a kanji whose second byte is 0x5C.
    EXPECT_EQ(BodyBytes(QStringLiteral("\u301C\u2212表")), QByteArray("\x81\x60\x81\x7C\x95\x5C"));
}

} // namespace

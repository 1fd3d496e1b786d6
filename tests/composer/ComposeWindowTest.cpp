// The compose window and the recipient dialog on the offscreen platform,
// with the desktop replaced by FakePlatform and the program folder by a
// temporary folder.
#include "composer/ComposeLogic.h"
#include "composer/SendForm.h"
#include "composer/SendSelect.h"

#include "support/FakePlatform.h"
#include "mailstore/CommandLine.h"
#include "mailstore/ShiftJis.h"
#include "platform/AppSupport.h"

#include <QDir>
#include <QFile>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace composer;
using quill::MessageIcon;

namespace {

const QString Separator(46, QLatin1Char('-'));
const QString MailName = QStringLiteral("[2001115-93745]taro.TXT");

// The compose window with its dialog, wired as the program wires them.
struct Composer
{
    // The form is built from the arguments the composer would get on its command line; an empty
    // list makes a new mail. The dialog is handed the form, and setUserSelect then gives the form
    // the dialog to open. Members start in declaration order, so the form is fully built before
    // the dialog's constructor sees it and is destroyed after the dialog.
    explicit Composer(const QList<QByteArray> &arguments = {})
        : form(arguments), select(&form)
    {
        form.setUserSelect(&select);
    }
    TForm1 form;
    TUserSelect select;
};

// The next widget that Tab reaches from w.
QWidget *nextTabStop(QWidget *w)
{
    // Walks the focus chain and skips widgets without Qt::TabFocus. If no other widget takes Tab,
    // the walk comes back round to w and returns w itself.
    QWidget *next = w->nextInFocusChain();
    while (next != w && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

// Sends an input method event that only commits text, as an input method does when it finishes a
// composition. No key events are produced, so tests can enter characters such as the wave dash or
// emoji that QTest::keyClicks cannot type.
void commit(QWidget *widget, const QString &text)
{
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(widget, &event);
}

// Builds the header bytes a sent mail must start with, in Shift-JIS with CRLF line ends. The
// sender taro and the date and time are fixed to what FakePlatform reports. The two blanks after
// "Date :" and "Time :" are part of the expected bytes.
QByteArray header(const QString &to, const QString &subject)
{
    return quill::EncodeSjis(QStringLiteral("From : taro\r\nTo : ") + to
                             + QStringLiteral("\r\nDate :  11/5/01\r\nTime :  9:03:07\r\nSubject : ")
                             + subject + QStringLiteral("\r\n") + Separator + QStringLiteral("\r\n"));
}

} // namespace

// init and cleanup give each test its own temporary folder and a FakePlatform that points into it.
// No mail, folder or message from one test reaches the next.
class ComposeWindowTest : public QObject
{
    Q_OBJECT

private:
    // Declared before fake, so on destruction of the test object the platform goes first; cleanup
    // resets them in the same order.
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<quill::test::FakePlatform> fake;

    // Ends in '/' as init sets it, so the helpers below join paths by plain concatenation.
    QString dir() const { return fake->dir; }
    QString mailPath(const QString &user, const QString &folder, const QString &name = MailName) const
    {
        return dir() + QStringLiteral("UserMail/") + user + QLatin1Char('/') + folder
               + QLatin1Char('/') + name;
    }
    // A missing file gives a marker text instead of a failure. A QCOMPARE against the expected
    // bytes then shows in its output which mail was absent.
    QByteArray readMail(const QString &user, const QString &folder,
                        const QString &name = MailName) const
    {
        QFile file(mailPath(user, folder, name));
        if (!file.open(QIODevice::ReadOnly))
            return "<missing " + name.toUtf8() + '>';
        return file.readAll();
    }
    // Sorted by name and counting hidden files too, so any stray file left beside a delivered mail
    // makes a size check fail. A folder that does not exist gives an empty list.
    QStringList filesOf(const QString &user, const QString &folder) const
    {
        return QDir(dir() + QStringLiteral("UserMail/") + user + QLatin1Char('/') + folder)
            .entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    // Always writes under taro's folder. A folder such as "../jiro" lets a test put a file outside
    // it. A failed QVERIFY returns from this helper only, and the test keeps going.
    void writeMail(const QString &folder, const QString &name, const QByteArray &bytes)
    {
        const QString path = dir() + QStringLiteral("UserMail/taro/") + folder;
        QVERIFY(QDir().mkpath(path));
        QFile file(path + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Double-clicks an entry of the user list as the user would.
    static void doubleClickUser(TUserSelect &select, const QString &user)
    {
        // An exact, case-sensitive match that must find exactly one entry, so "hanako" never picks
        // "Hanako".
        const auto found = select.ListBox1->findItems(user, Qt::MatchExactly);
        QCOMPARE(found.size(), 1);
        // Scrolls first so the centre of the item's rectangle lies inside the viewport before the
        // clicks.
        select.ListBox1->scrollToItem(found.first());
        const QPoint at = select.ListBox1->visualItemRect(found.first()).center();
        // A single click precedes the double-click, the same order of presses and releases that a
        // real double-click delivers.
        QTest::mouseClick(select.ListBox1->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(select.ListBox1->viewport(), Qt::LeftButton, {}, at);
    }
    // A double-click on the read-only recipients field opens the dialog; the form is shown first
    // so the click reaches a visible widget.
    static void openDialog(Composer &c)
    {
        c.form.show();
        QTest::mouseDClick(c.form.Edit1, Qt::LeftButton);
        QVERIFY(c.select.isVisible());
    }
    // Button2 confirms. As okSetsTheRecipientsText checks, it writes the chosen list into Edit1
    // and hides the dialog.
    static void chooseAndConfirm(Composer &c, const QStringList &users)
    {
        openDialog(c);
        for (const QString &user : users)
            doubleClickUser(c.select, user);
        QTest::mouseClick(c.select.Button2, Qt::LeftButton);
    }

private slots:
    // Runs once before all tests, so every window in the run uses the same fonts, which the pixel
    // sizes below depend on.
    void initTestCase()
    {
        quill::InstallJapaneseFonts();
    }

    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        fake = std::make_unique<quill::test::FakePlatform>();
        // The trailing '/' is what dir() relies on.
        fake->dir = tmp->path() + QLatin1Char('/');
        fake->exeName = QStringLiteral("QUB_S");
        fake->user = QStringLiteral("taro");
        // Tests depend on this order: the Del test selects rows 0, 2 and 3 to remove hanako,
        // saburo and taro and keep Jiro.
        fake->accounts = {QStringLiteral("hanako"), QStringLiteral("Jiro"), QStringLiteral("saburo"),
                          QStringLiteral("taro")};
        // The window position is kept in these settings across Composer instances, as
        // closingWritesThePositionAndNoMail shows. Clearing them puts every test back at the
        // default place.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                  QStringLiteral("QUB"))
            .clear();
    }

    void cleanup()
    {
        // The platform is dropped before the temporary folder is deleted.
        fake.reset();
        tmp.reset();
    }

    // Start-up fill.

    void newMailWindow()
    {
        Composer c;
        QCOMPARE(c.form.windowTitle(), QStringLiteral("Quillbox -SendForm-"));
        QCOMPARE(c.form.Label2->text(), QStringLiteral("taro"));
        QVERIFY(c.form.Edit1->text().isEmpty());
        QVERIFY(c.form.Edit2->text().isEmpty());
        QVERIFY(c.form.Memo1->toPlainText().isEmpty());
        QVERIFY(!c.form.ReplyPending);
        QVERIFY(c.form.Edit1->isReadOnly());
        // With no stored settings the window stands at (64, 64).
        QCOMPARE(c.form.pos(), QPoint(64, 64));
        // Tab cycles through recipients, subject, body and Send, then back to the recipients.
        QCOMPARE(nextTabStop(c.form.Edit1), c.form.Edit2);
        QCOMPARE(nextTabStop(c.form.Edit2), c.form.Memo1);
        QCOMPARE(nextTabStop(c.form.Memo1), c.form.SendButton);
        QCOMPARE(nextTabStop(c.form.SendButton), c.form.Edit1);
        QVERIFY(fake->messages.isEmpty());
        c.form.show();
        // Frame sizes are only final once the window is shown. The dialog's size and place are
        // checked while it is still hidden.
        QCOMPARE(c.form.frameGeometry().size(), QSize(646, 484));
        QCOMPARE(c.select.frameGeometry().size(), QSize(357, 320));
        QCOMPARE(c.select.pos(), QPoint(183, 327));
        QVERIFY(!c.select.isVisible());
    }

    void replyFillsTheWindow()
    {
        writeMail(QStringLiteral("Received"), QStringLiteral("m.TXT"),
                  quill::EncodeSjis(QStringLiteral("From : 花子\r\nSubject : 昼食  の件\r\n本文")));
        // The sender is padded with blanks to 18 bytes; the field shows it without the padding.
        const QByteArray sender = quill::EncodeSjis(QStringLiteral("花子")).leftJustified(18, ' ');
        Composer c(quill::ReplyArguments("\\Received\\m.TXT", sender,
                                         quill::EncodeSjis(QStringLiteral("昼食  の件"))));
        QCOMPARE(c.form.Edit1->text(), QStringLiteral("花子"));
        // Two blanks inside the subject become one, a blank is added at the end, and "Re:" is put
        // in front.
        QCOMPARE(c.form.Edit2->text(), QStringLiteral("Re:昼食 の件 "));
        // Each line of the original mail is quoted with ">> ". CRLF becomes '\n' in the editor,
        // and an empty line follows for the answer.
        QCOMPARE(c.form.Memo1->toPlainText(),
                 QStringLiteral(">> From : 花子\n>> Subject : 昼食  の件\n>> 本文\n\n"));
        QVERIFY(c.form.ReplyPending);
        // The dialog's chosen list stays empty until the dialog is first opened;
        // doubleClickTwiceAndReplySenderInAnotherCase shows the sender is added then.
        QVERIFY(c.select.chosen().isEmpty());
    }

    void mailThatCannotBeOpened_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QString>("tried");
        QTest::newRow("missing") << QByteArray("\\Received\\gone.TXT")
                                 << QStringLiteral("UserMail/taro/Received/gone.TXT");
        // The expected message shows the path joined after UserMail/taro with its backslashes
        // kept. The ".." steps lead into jiro's folder, where the test puts a file.
        QTest::newRow("outside the folders") << QByteArray("\\Received\\..\\..\\jiro\\x.TXT")
                                             << QStringLiteral("UserMail/taro\\Received\\..\\..\\jiro\\x.TXT");
    }
    void mailThatCannotBeOpened()
    {
        QFETCH(QByteArray, argument);
        QFETCH(QString, tried);
        // This lands at UserMail/jiro/x.TXT, the place the "outside the folders" row points to.
        // The test still expects the error message for that row.
        writeMail(QStringLiteral("../jiro"), QStringLiteral("x.TXT"), "secret");
        // Only Left is stored, so the window's top stays at the default 64.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                  QStringLiteral("QUB"))
            .setValue(QStringLiteral("Window/Left"), QStringLiteral("200"));

        // The arguments are the mail's path, its sender and its subject, in that order.
        Composer c({argument, "hanako", "subject"});
        QCOMPARE(fake->messages.size(), 1);
        QCOMPARE(fake->messages[0].caption, QStringLiteral("Quillbox SendForm"));
        QCOMPARE(fake->messages[0].icon, MessageIcon::Error);
        QCOMPARE(fake->messages[0].text,
                 QStringLiteral("ﾌｧｲﾙ ") + dir() + tried + QStringLiteral(" は開けません."));
        // Then the window of a new mail, placed as the settings say.
        QVERIFY(c.form.Edit1->text().isEmpty());
        QVERIFY(c.form.Edit2->text().isEmpty());
        QVERIFY(c.form.Memo1->toPlainText().isEmpty());
        QVERIFY(!c.form.ReplyPending);
        QCOMPARE(c.form.pos(), QPoint(200, 64));
    }

    void closingWritesThePositionAndNoMail()
    {
        {
            Composer c;
            c.form.show();
            c.form.move(130, 90);
            QTest::keyClicks(c.form.Memo1, "unsent");
            c.form.close();
        }
        // Closing with unsent text in the body creates no mail folder at all.
        QVERIFY(!QDir(dir() + QStringLiteral("UserMail")).exists());
        Composer again;
        QCOMPARE(again.form.pos(), QPoint(130, 90));
    }

    void bodyEditorKeys()
    {
        Composer c;
        c.form.show();
        c.form.activateWindow();
        // Focus and key handling need an active window on the offscreen platform.
        QVERIFY(QTest::qWaitForWindowActive(&c.form));
        c.form.Memo1->setFocus();
        QTest::keyClick(c.form.Memo1, Qt::Key_A);
        // Tab inside the body inserts a tab character and keeps the focus there.
        QTest::keyClick(c.form.Memo1, Qt::Key_Tab);
        QTest::keyClick(c.form.Memo1, Qt::Key_B);
        QTest::keyClick(c.form.Memo1, Qt::Key_Return);
        QTest::keyClick(c.form.Memo1, Qt::Key_C);
        QCOMPARE(c.form.bodyText(), QStringLiteral("a\tb\nc"));
        QVERIFY(c.form.Memo1->hasFocus());
        // Shift held, then Ctrl pressed: the focus goes to Send, nothing is sent.
        QTest::keyPress(c.form.Memo1, Qt::Key_Shift);
        QVERIFY(c.form.Memo1->hasFocus());
        QTest::keyPress(c.form.Memo1, Qt::Key_Control, Qt::ShiftModifier);
        QVERIFY(c.form.SendButton->hasFocus());
        QVERIFY(c.form.isVisible());
        QVERIFY(fake->messages.isEmpty());
    }

    // Recipient dialog.

    void userListFromTheAccounts()
    {
        fake->accounts = {QStringLiteral("zeta"), QStringLiteral("Alpha"), QStringLiteral("ソ表"),
                          QStringLiteral("beta")};
        Composer c;
        // The user list keeps the order the accounts come in, unsorted.
        QCOMPARE(c.select.users(), fake->accounts);
        QCOMPARE(c.select.ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(c.select.ListBox2->selectionMode(), QAbstractItemView::ExtendedSelection);
        QVERIFY(fake->messages.isEmpty());

        // Both lists stack their items 12 pixels apart.
        c.select.appendChosen(QStringLiteral("ソ表"));
        c.select.appendChosen(QStringLiteral("beta"));
        c.select.show();
        for (QListWidget *list : {c.select.ListBox1, c.select.ListBox2}) {
            const QRect first = list->visualItemRect(list->item(0));
            const QRect second = list->visualItemRect(list->item(1));
            // Needs the dialog shown, so that item rectangles have their laid-out sizes.
            QCOMPARE(first.height(), 12);
            QCOMPARE(second.top() - first.top(), 12);
        }
    }

    void unreadableAccountsLeaveTheListEmpty()
    {
        fake->accountsFail = true;
        Composer c({"\\Received\\m.TXT", "hanako"});
        // Only the second message is checked here, the one about the reply's missing mail.
        QCOMPARE(fake->messages.size(), 2); // the mail is missing too
        QCOMPARE(fake->messages[1].caption, QStringLiteral("Quillbox SendForm"));
        QCOMPARE(fake->messages[1].icon, MessageIcon::Error);
        QVERIFY(c.select.users().isEmpty());
    }

    void doubleClickTwiceAndReplySenderInAnotherCase()
    {
        writeMail(QStringLiteral("Received"), QStringLiteral("m.TXT"), "From : Hanako\r\n");
        Composer c({"\\Received\\m.TXT", "Hanako", "Hi"});
        openDialog(c);
        // At the dialog's first opening the reply's sender is added with the spelling it has in
        // the arguments.
        QCOMPARE(c.select.chosen(), QStringList{QStringLiteral("Hanako")});
        doubleClickUser(c.select, QStringLiteral("hanako"));
        // A second double-click on the same name adds nothing. "hanako" is kept beside "Hanako"
        // because the two differ in case.
        doubleClickUser(c.select, QStringLiteral("hanako"));
        QCOMPARE(c.select.chosen(), QStringList({QStringLiteral("Hanako"), QStringLiteral("hanako")}));
        // The sender is offered only at the first double-click on Edit1.
        QTest::mouseDClick(c.form.Edit1, Qt::LeftButton);
        QCOMPARE(c.select.chosen().size(), 2);
        QVERIFY(!c.form.ReplyPending);

        // Both spellings name one folder, which then holds the mail once.
        QTest::keyClicks(c.form.Memo1, "x");
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QVERIFY(fake->messages.isEmpty());
        // Only "Hanako" appears under UserMail: both chosen spellings were delivered into one
        // folder, and it holds the mail once.
        QCOMPARE(QDir(dir() + QStringLiteral("UserMail")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral("Hanako"), QStringLiteral("taro")}));
        QCOMPARE(filesOf(QStringLiteral("Hanako"), QStringLiteral("Received")), QStringList{MailName});
    }

    void allReplacesTheReplySender()
    {
        writeMail(QStringLiteral("Received"), QStringLiteral("m.TXT"), "From : zed\r\n");
        Composer c({"\\Received\\m.TXT", "zed"});
        openDialog(c);
        QCOMPARE(c.select.chosen(), QStringList{QStringLiteral("zed")});
        // Button1 replaces the whole chosen list with all accounts, in their order. The sender
        // zed, who is no account, is dropped.
        QTest::mouseClick(c.select.Button1, Qt::LeftButton);
        QCOMPARE(c.select.chosen(), fake->accounts);
    }

    void delRemovesExactlyTheSelected()
    {
        Composer c;
        openDialog(c);
        QTest::mouseClick(c.select.Button1, Qt::LeftButton);
        // With nothing selected, Button3 removes nothing.
        QTest::mouseClick(c.select.Button3, Qt::LeftButton); // nothing selected
        QCOMPARE(c.select.chosen(), fake->accounts);
        // Rows 0, 2 and 3 are hanako, saburo and taro in init's account order.
        c.select.ListBox2->item(0)->setSelected(true);
        c.select.ListBox2->item(2)->setSelected(true);
        c.select.ListBox2->item(3)->setSelected(true);
        QTest::mouseClick(c.select.Button3, Qt::LeftButton);
        QCOMPARE(c.select.chosen(), QStringList{QStringLiteral("Jiro")});
    }

    void okSetsTheRecipientsText_data()
    {
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one") << QStringList{QStringLiteral("Jiro")} << QStringLiteral("Jiro");
        // Recipients are joined with " , ". An empty list clears the field, so "old" never stays.
        QTest::newRow("two") << QStringList{QStringLiteral("saburo"), QStringLiteral("hanako")}
                             << QStringLiteral("saburo , hanako");
    }
    void okSetsTheRecipientsText()
    {
        QFETCH(QStringList, users);
        QFETCH(QString, text);
        Composer c;
        c.form.Edit1->setText(QStringLiteral("old"));
        chooseAndConfirm(c, users);
        QCOMPARE(c.form.Edit1->text(), text);
        QVERIFY(!c.select.isVisible());
        QVERIFY(c.form.isVisible());
    }

    void closeBoxLeavesEdit1()
    {
        Composer c;
        chooseAndConfirm(c, {QStringLiteral("hanako")});
        openDialog(c);
        doubleClickUser(c.select, QStringLiteral("Jiro"));
        // Closing the dialog by its close box leaves Edit1 unchanged but keeps Jiro in the chosen
        // list.
        c.select.close();
        QVERIFY(!c.select.isVisible());
        QCOMPARE(c.form.Edit1->text(), QStringLiteral("hanako"));
        QCOMPARE(c.select.chosen(), QStringList({QStringLiteral("hanako"), QStringLiteral("Jiro")}));
        QVERIFY(c.form.isVisible());
    }

    // Sending.

    void twoRecipientsAndTheSenderGetOneMail()
    {
        Composer c;
        chooseAndConfirm(c, {QStringLiteral("hanako"), QStringLiteral("Jiro")});
        QTest::keyClicks(c.form.Edit2, "Lunch");
        QTest::keyClicks(c.form.Memo1, "Hi");
        QTest::keyClick(c.form.Memo1, Qt::Key_Return);
        QTest::keyClicks(c.form.Memo1, "Bye");
        // Moved before the send, so the test can check that the send stores the new position.
        c.form.move(120, 80);
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);

        // The body ends without a final CRLF because none was typed.
        const QByteArray expected = header(QStringLiteral("hanako , Jiro"), QStringLiteral("Lunch"))
                                    + "Hi\r\nBye";
        QCOMPARE(readMail(QStringLiteral("hanako"), QStringLiteral("Received")), expected);
        QCOMPARE(readMail(QStringLiteral("Jiro"), QStringLiteral("Received")), expected);
        // The sender's copy goes to "Sended", the folder name the program uses.
        QCOMPARE(readMail(QStringLiteral("taro"), QStringLiteral("Sended")), expected);
        QCOMPARE(filesOf(QStringLiteral("hanako"), QStringLiteral("Received")).size(), 1);
        QVERIFY(fake->messages.isEmpty());
        // The editor shows the whole mail; the window closed and kept its place.
        QCOMPARE(quill::EncodeSjis(c.form.bodyText()).replace("\n", "\r\n"), expected);
        QVERIFY(!c.form.isVisible());
        Composer again;
        QCOMPARE(again.form.pos(), QPoint(120, 80));
    }

    void replyWithoutTheDialogGoesToItsSender()
    {
        writeMail(QStringLiteral("Received"), QStringLiteral("m.TXT"), "From : taro\r\n");
        // The sender is among the recipients: one in Received, one in Sended.
        Composer c({"\\Received\\m.TXT", "taro", "Hi"});
        c.form.show();
        // Sending without opening the dialog delivers to the reply's pending sender.
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        const QByteArray expected =
            header(QStringLiteral("taro"), QStringLiteral("Re:Hi ")) + ">> From : taro\r\n\r\n";
        QCOMPARE(readMail(QStringLiteral("taro"), QStringLiteral("Received")), expected);
        QCOMPARE(readMail(QStringLiteral("taro"), QStringLiteral("Sended")), expected);
        // taro's Received now holds the new mail beside the original m.TXT.
        QCOMPARE(filesOf(QStringLiteral("taro"), QStringLiteral("Received")),
                 QStringList({MailName, QStringLiteral("m.TXT")}));
    }

    void sendStopsWithSendError_data()
    {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        const QString noRecipients = QStringLiteral("送信先を指定してください。");
        QTest::newRow("no recipients, no body") << QList<QByteArray>() << QStringList() << QString()
                                                << noRecipients;
        // A forward names no recipient, so without the dialog there is nobody to send to.
        QTest::newRow("forward never through the dialog")
            << QList<QByteArray>{"\\Received\\m.TXT", quill::ForwardMarker} << QStringList()
            << QStringLiteral("x") << noRecipients;
        QTest::newRow("empty editor") << QList<QByteArray>() << QStringList{QStringLiteral("hanako")}
                                      << QString() << QStringLiteral("本文がありません。");
    }
    void sendStopsWithSendError()
    {
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(QStringList, users);
        QFETCH(QString, body);
        QFETCH(QString, text);
        // An empty m.TXT lets the forward row open its mail; the other rows never read it.
        writeMail(QStringLiteral("Received"), QStringLiteral("m.TXT"), "");
        Composer c(arguments);
        c.form.show();
        // Opening the dialog only for rows that have users keeps the "no recipients" rows free of
        // the dialog.
        if (!users.isEmpty())
            chooseAndConfirm(c, users);
        // The body is set after the dialog so the dialog cannot change it.
        c.form.Memo1->setPlainText(body);
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QCOMPARE(fake->messages.size(), 1);
        QCOMPARE(fake->messages[0].text, text);
        QCOMPARE(fake->messages[0].caption, QStringLiteral("Send Error"));
        QCOMPARE(fake->messages[0].icon, MessageIcon::None);
        // A refused send leaves the body as it was.
        QCOMPARE(c.form.bodyText(), body);
        QVERIFY(c.form.isVisible());
        QVERIFY(!c.form.ReplyPending);
        QVERIFY(filesOf(QStringLiteral("taro"), QStringLiteral("Sended")).isEmpty());
        QVERIFY(!QDir(dir() + QStringLiteral("UserMail/hanako")).exists());
    }

    void singleLineBreakIsABody()
    {
        Composer c;
        chooseAndConfirm(c, {QStringLiteral("hanako")});
        // A lone line break counts as a body; the mail is the header plus one CRLF.
        QTest::keyClick(c.form.Memo1, Qt::Key_Return);
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QCOMPARE(readMail(QStringLiteral("hanako"), QStringLiteral("Received")),
                 header(QStringLiteral("hanako"), QString()) + "\r\n");
    }

    void chosenListChangedAfterOk()
    {
        Composer c;
        chooseAndConfirm(c, {QStringLiteral("hanako")});
        openDialog(c);
        // saburo is added after OK and never confirmed. He still gets the mail, while the To line
        // lists only hanako, taken from Edit1.
        doubleClickUser(c.select, QStringLiteral("saburo"));
        QTest::keyClicks(c.form.Memo1, "x");
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        const QByteArray expected = header(QStringLiteral("hanako"), QString()) + "x";
        QCOMPARE(readMail(QStringLiteral("hanako"), QStringLiteral("Received")), expected);
        QCOMPARE(readMail(QStringLiteral("saburo"), QStringLiteral("Received")), expected);
    }

    void replyToANameNoAccountCanHaveIsASendError_data()
    {
        QTest::addColumn<QByteArray>("sender");
        // Each row is a sender name that no account folder could have: a path separator, a parent
        // step or a control byte.
        QTest::newRow("backslash") << QByteArray("a\\b");
        QTest::newRow("slash") << QByteArray("a/b");
        QTest::newRow("dot dot") << QByteArray("..");
        QTest::newRow("control character") << QByteArray("a\x01b");
    }

    void replyToANameNoAccountCanHaveIsASendError()
    {
        // Only a reply's sender can bring such an entry; ソ ends in byte 0x5C
        // and is no backslash. Nobody gets a copy, not even the sender.
        QFETCH(QByteArray, sender);
        writeMail(QStringLiteral("Received"), QStringLiteral("m.TXT"), "x");
        Composer c({"\\Received\\m.TXT", sender});
        c.form.show();
        openDialog(c);
        doubleClickUser(c.select, QStringLiteral("hanako"));
        // This entry's Shift-JIS form holds the byte 0x5C and must not count as a separator.
        c.select.appendChosen(QStringLiteral("ソ"));
        const QString typed = c.form.Memo1->toPlainText();
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QCOMPARE(fake->messages.size(), 1);
        // The error names the reply's sender as it was passed in.
        QCOMPARE(fake->messages[0].text, quill::InvalidRecipientText(QString::fromLatin1(sender)));
        QVERIFY(fake->messages[0].text.contains(QStringLiteral("ユーザー名が正しくありません")));
        QCOMPARE(fake->messages[0].caption, QStringLiteral("Send Error"));
        QCOMPARE(fake->messages[0].icon, quill::MessageIcon::None);
        QVERIFY(c.form.isVisible());
        QCOMPARE(c.form.Memo1->toPlainText(), typed);
        // No recipient folder was made. taro's folder holds only the Received that writeMail made,
        // and no Sended.
        QCOMPARE(QDir(dir() + QStringLiteral("UserMail")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("taro")});
        QCOMPARE(QDir(dir() + QStringLiteral("UserMail/taro")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Received")});
    }

    void refusedRecipientAndSecondPress()
    {
        Composer c;
        chooseAndConfirm(c, {QStringLiteral("hanako"), QStringLiteral("Jiro"), QStringLiteral("saburo")});
        QTest::keyClicks(c.form.Memo1, "Hi");
        // Jiro's Received cannot become a folder: a file stands in its place.
        QVERIFY(QDir().mkpath(dir() + QStringLiteral("UserMail/Jiro")));
        QFile blocker(dir() + QStringLiteral("UserMail/Jiro/Received"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        // Every folder is opened before any copy goes out: nobody gets it.
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QCOMPARE(fake->messages.size(), 1);
        QCOMPARE(fake->messages[0].caption, QStringLiteral("Send Error"));
        QCOMPARE(fake->messages[0].icon, MessageIcon::None);
        QCOMPARE(fake->messages[0].text,
                 QStringLiteral("送信先 Jiro のメールフォルダに配達できません (フォルダではありません)"));
        QVERIFY(filesOf(QStringLiteral("hanako"), QStringLiteral("Received")).isEmpty());
        QVERIFY(filesOf(QStringLiteral("taro"), QStringLiteral("Sended")).isEmpty());
        QVERIFY(c.form.isVisible());
        QCOMPARE(c.form.bodyText(), QStringLiteral("Hi"));

        // Second press, a minute later, once the blocker is gone.
        QVERIFY(blocker.remove());
        // The fake clock moves on 60 seconds, so the second mail gets a new name and a new time in
        // its header.
        fake->clock = fake->clock.addSecs(60);
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        // Still one message: the first refusal's, with none added by the second press.
        QCOMPARE(fake->messages.size(), 1);
        const QString secondName = QStringLiteral("[2001115-94745]taro.TXT");
        const QByteArray second =
            header(QStringLiteral("hanako , Jiro , saburo"), QString()).replace("9:03:07", "9:04:07") + "Hi";
        for (const QString &user : {QStringLiteral("hanako"), QStringLiteral("Jiro"), QStringLiteral("saburo")})
            QCOMPARE(readMail(user, QStringLiteral("Received"), secondName), second);
        QCOMPARE(readMail(QStringLiteral("taro"), QStringLiteral("Sended"), secondName), second);
        QVERIFY(!c.form.isVisible());
    }

    void inputMethodDashesBecomeCodePage932()
    {
        Composer c;
        chooseAndConfirm(c, {QStringLiteral("hanako")});
        c.form.Edit2->setFocus();
        // U+301C and U+2212 are committed as an input method would send them; the fields keep them
        // as they are.
        commit(c.form.Edit2, QStringLiteral("予定\u301C変更\u2212"));
        commit(c.form.Memo1, QStringLiteral("10\u301C12時\u2212確認"));
        QCOMPARE(c.form.Edit2->text(), QStringLiteral("予定\u301C変更\u2212"));
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        const QByteArray mail = readMail(QStringLiteral("hanako"), QStringLiteral("Received"));
        // In the sent mail each of the two characters must stand as the two-byte sequence spelled
        // out here.
        const QByteArray subject = QByteArray("Subject : ") + quill::EncodeSjis(QStringLiteral("予定"))
                                   + "\x81\x60" + quill::EncodeSjis(QStringLiteral("変更")) + "\x81\x7C\r\n";
        const QByteArray body = QByteArray("10\x81\x60") + "12" + quill::EncodeSjis(QStringLiteral("時"))
                                + "\x81\x7C" + quill::EncodeSjis(QStringLiteral("確認"));
        QVERIFY(mail.contains(subject));
        QVERIFY(mail.endsWith(body));
    }

    // A character code page 932 cannot hold, in any text the mail writes,
    // stops the send before anything is written.
    void characterShiftJisCannotHoldStopsTheSend_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("bad");
        QTest::newRow("in the body") << QStringLiteral("taro") << QStringLiteral("hanako")
                                     << QStringLiteral("よろしく😀") << QStringLiteral("😀");
        QTest::newRow("in the sender's name") << QStringLiteral("josé") << QStringLiteral("hanako")
                                              << QStringLiteral("よろしく") << QStringLiteral("é");
        QTest::newRow("in a recipient's name") << QStringLiteral("taro") << QStringLiteral("müller")
                                               << QStringLiteral("よろしく") << QStringLiteral("ü");
    }
    void characterShiftJisCannotHoldStopsTheSend()
    {
        QFETCH(QString, sender);
        QFETCH(QString, recipient);
        QFETCH(QString, body);
        QFETCH(QString, bad);
        // The sender's name comes from the platform user, so it can carry the bad character too.
        fake->user = sender;
        // Appended only when missing, so "hanako" stays in the list once.
        if (!fake->accounts.contains(recipient))
            fake->accounts.append(recipient);
        Composer c;
        chooseAndConfirm(c, {recipient});
        QCOMPARE(c.form.Edit1->text(), recipient);
        // Committed through the input method because key clicks cannot type these characters.
        commit(c.form.Edit2, QStringLiteral("件名"));
        commit(c.form.Memo1, body);
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QCOMPARE(fake->messages.size(), 1);
        QCOMPARE(fake->messages[0].caption, QStringLiteral("Send Error"));
        QCOMPARE(fake->messages[0].icon, MessageIcon::None);
        QCOMPARE(fake->messages[0].text,
                 QStringLiteral("次の文字は Shift-JIS で書けないため送信できません: ") + bad);
        QCOMPARE(c.form.bodyText(), body);
        QVERIFY(c.form.isVisible());
        // The check happens before anything is written: not even the UserMail folder exists.
        QVERIFY(!QDir(dir() + QStringLiteral("UserMail")).exists());
    }
};

// Creates the application and runs every private slot in order, with init and cleanup around each
// one.
QTEST_MAIN(ComposeWindowTest)
#include "ComposeWindowTest.moc"

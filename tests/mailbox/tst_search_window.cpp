// Search in the mailbox's main window on the offscreen platform: the
// dialog from the menu and Ctrl+F, the results view of all three folders,
// and what Show, Reply, Delete and the folder buttons do from there; a
// search before the index exists, and stopping one.

#include "mailbox/MailFileList.h"
#include "mailbox/MailGrid.h"
#include "mailbox/MailboxSession.h"
#include "mailbox/ReceiveForm.h"
#include "mailbox/SearchForm.h"
#include "platform/AppSupport.h"
#include "support/MailSamples.h"
#include "support/MailboxFixture.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include <sys/xattr.h>
#include <unistd.h>

using mailbox::TForm1;
using mailbox::TSearchForm;
using quill::MailFolder;

namespace {

QByteArray mailBytes(const QString &from, const QString &subject, const QString &body)
{
    return quill::test::SjisMailText(from, subject, body, QStringLiteral("taro"));
}

} // namespace

class TestSearchWindow : public QObject, protected quill::test::MailboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void theDialogFromTheMenuAndCtrlF();
    void cancelLeavesTheView();
    void resultsOfAllThreeFolders();
    void resultsActAsInTheirFolder();
    void forgedSendersAreMarkedInResults();
    void deletedArchivedAndArrivedMail();
    void beforeTheIndexIsBuilt();
    void aSearchIsStoppedByEscOrANewSearch();
    void withoutACacheFolderSearchSaysSo();

private:
    void putMail(MailFolder folder, const QString &name, const QString &from, const QString &subject,
                 const QString &body)
    {
        MailboxFixture::putMail(folder, name, mailBytes(from, subject, body));
    }
    // Received: R1 (unread), R2; Saved: S1; Sended: D1. 会議室 is in R1,
    // S1 and D1; newest first D1, R1, S1.
    void putFixture()
    {
        putMail(MailFolder::Received, QStringLiteral("[20241120-93000]jiro.TXT"), QStringLiteral("jiro"),
                QStringLiteral("会議室の予約"), QStringLiteral("第二会議室です"));
        putMail(MailFolder::Received, QStringLiteral("[20241121-93000]hanako.TXT"), QStringLiteral("hanako"),
                QStringLiteral("昼食"), QStringLiteral("ｶﾚｰにします"));
        putMail(MailFolder::Saved, QStringLiteral("[20241115-93000]saburo.TXT"), QStringLiteral("saburo"),
                QStringLiteral("lunch"), QStringLiteral("会議室の後で"));
        putMail(MailFolder::Sended, QStringLiteral("[20241125-93000]taro.TXT"), QStringLiteral("taro"),
                QStringLiteral("Re: 会議室の予約"), QStringLiteral("了解"));
    }

    // Opens the dialog with open(), and once it is up hands it to act.
    // The dialog is always closed, also when act fails, so that no modal
    // loop is left running.
    static void withDialog(const std::function<void()> &open, const std::function<void(TSearchForm *)> &act)
    {
        bool seen = false;
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
            auto *dialog = qobject_cast<TSearchForm *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll->stop();
            seen = true;
            act(dialog);
            if (dialog->isVisible())
                dialog->reject();
        });
        poll->start(10);
        QTimer::singleShot(20000, poll, [poll] {
            if (auto *w = QApplication::activeModalWidget())
                w->close();
            poll->stop();
        });
        open();
        delete poll;
        QVERIFY(seen);
    }
    static void typeInto(QLineEdit *edit, const QString &text)
    {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(edit, &commit);
    }
    // A search runs off the window's thread: its view comes later.
    static void waitForSearch(const TForm1 &form) { QTRY_VERIFY_WITH_TIMEOUT(!form.searching(), 60000); }
    // Searches through the menu item, pressing Enter in the dialog.
    static void search(TForm1 &form, const QString &text)
    {
        withDialog([&] { form.MenuSearch->trigger(); },
                   [&](TSearchForm *dialog) {
                       typeInto(dialog->Edit1, text);
                       QTest::keyClick(dialog->Edit1, Qt::Key_Return);
                   });
        waitForSearch(form);
    }
};

void TestSearchWindow::init()
{
    openMailbox();
    const QString cache = m_tree->dir.path() + QStringLiteral("/cache");
    QVERIFY(QDir().mkpath(cache));
    QFile::setPermissions(cache, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_tree->platform.cacheDir = cache;
}

void TestSearchWindow::cleanup()
{
    closeMailbox();
}

void TestSearchWindow::theDialogFromTheMenuAndCtrlF()
{
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    // The first item of the File menu; the rest as before.
    const QList<QAction *> items = form->MenuFile->actions();
    QCOMPARE(items.first(), form->MenuSearch);
    QCOMPARE(form->MenuSearch->text(), QStringLiteral("検索(&F)..."));
    QCOMPARE(items.mid(1), (QList<QAction *>{form->MenuMail, form->MenuDrafts, form->MenuUndo, form->MenuTrash, form->N2,
                                              form->WaveSet, form->MenuExit}));
    QCOMPARE(form->MenuSearch->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));

    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    withDialog([&] { QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier); },
               [&](TSearchForm *dialog) {
                   QCOMPARE(dialog->windowTitle(), QStringLiteral("検索"));
                   QVERIFY(dialog->isModal());
                   QCOMPARE(dialog->font(), quill::DesignFont());
                   QCOMPARE(QApplication::focusWidget(), dialog->Edit1);
                   QCOMPARE(dialog->Button1->text(), QStringLiteral("検索"));
                   QVERIFY(dialog->Button1->isDefault());
                   QCOMPARE(dialog->Button2->text(), QStringLiteral("キャンセル"));
                   typeInto(dialog->Edit1, QStringLiteral("会議室"));
                   QTest::mouseClick(dialog->Button1, Qt::LeftButton);
               });
    waitForSearch(*form);
    QCOMPARE(panelText(*form, 0), QStringLiteral("検索結果"));
    QCOMPARE(panelText(*form, 1), QStringLiteral("検索結果 : 3 通 「会議室」"));
}

void TestSearchWindow::cancelLeavesTheView()
{
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    const QStringList before = column(*form, 4);
    withDialog([&] { form->MenuSearch->trigger(); },
               [&](TSearchForm *dialog) {
                   typeInto(dialog->Edit1, QStringLiteral("会議室"));
                   QTest::mouseClick(dialog->Button2, Qt::LeftButton);
               });
    QCOMPARE(panelText(*form, 0), QStringLiteral("受信フォルダ"));
    QCOMPARE(column(*form, 4), before);
    QVERIFY(!form->MailBox->showsResults());
}

void TestSearchWindow::resultsOfAllThreeFolders()
{
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    search(*form, QStringLiteral("会議室"));
    QVERIFY(m_tree->platform.messages.isEmpty());
    // Newest first, the columns of the folder views; the unread mark on the
    // Received mail only.
    QCOMPARE(column(*form, 4), (QStringList{"Re: 会議室の予約", "会議室の予約", "lunch"}));
    QCOMPARE(column(*form, 3), (QStringList{"taro              ", "jiro              ", "saburo            "}));
    QCOMPARE(column(*form, 1), (QStringList(3, QStringLiteral(" 11/5/01"))));
    QCOMPARE(column(*form, 0), (QStringList{QString(), QStringLiteral("  *"), QString()}));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     3"));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("了解\n"));

    // Half-width finds full-width; nothing found is a view of its own.
    search(*form, QStringLiteral("カレー"));
    QCOMPARE(column(*form, 4), QStringList{"昼食"});
    search(*form, QStringLiteral("<b>nothing</b>"));
    QCOMPARE(column(*form, 4), QStringList{QString()});
    QCOMPARE(panelText(*form, 1), QStringLiteral("検索結果 : 0 通 「<b>nothing</b>」"));
    QCOMPARE(form->panel(1)->textFormat(), Qt::PlainText);
    QVERIFY(!form->Reply->isEnabled());
    QVERIFY(!form->DelBtn->isEnabled());

    // The folder buttons leave the results.
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    QCOMPARE(panelText(*form, 0), QStringLiteral("保存フォルダ"));
    QCOMPARE(panelText(*form, 1), QString());
    QCOMPARE(column(*form, 4), QStringList{"lunch"});
    QVERIFY(!form->MailBox->showsResults());
}

// A result names its writer as its folder's list does: by the file's
// owner in Received, by the close's record on a copy in Saved.
void TestSearchWindow::forgedSendersAreMarkedInResults()
{
    if (::geteuid() != 0)
        QSKIP("giving mail files to other accounts needs root");
    putFixture();
    m_tree->platform.accountsByUid = {{1002, "jiro"}, {1003, "goro"}};
    const QByteArray received = QFile::encodeName(folderPath(MailFolder::Received) + "/[20241120-93000]jiro.TXT");
    const QByteArray saved = QFile::encodeName(folderPath(MailFolder::Saved) + "/[20241115-93000]saburo.TXT");
    QCOMPARE(::chown(received.constData(), 1003, gid_t(-1)), 0);
    QCOMPARE(::setxattr(saved.constData(), quill::WriterAttribute, "1003", 4, 0), 0);
    auto form = openForm();
    QVERIFY(form);
    search(*form, QStringLiteral("会議室"));
    QCOMPARE(column(*form, 3), (QStringList{"taro              ", "※goro（jiro）", "※goro（saburo）"}));
    clickRow(*form, 2);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("このメールは goro が書きました（差出人 : jiro）\n第二会議室です\n"));
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestSearchWindow::resultsActAsInTheirFolder()
{
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    2"));
    search(*form, QStringLiteral("会議室"));

    // Sended: no Reply, Delete allowed; Forward names its folder.
    QVERIFY(!form->Reply->isEnabled());
    QVERIFY(form->DelBtn->isEnabled());
    QTest::mouseClick(form->Forward, Qt::LeftButton);
    QCOMPARE(m_tree->platform.starts.last().arguments.first(), QByteArray("\\Sended\\[20241125-93000]taro.TXT"));

    // Received: shown, read, replied to; never deleted.
    clickRow(*form, 2);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("第二会議室です\n"));
    QCOMPARE(column(*form, 0), QStringList(3, QString()));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    1"));
    QCOMPARE(form->session()->marks().readNames(), QList<QByteArray>{"[20241120-93000]jiro.TXT"});
    QVERIFY(form->Reply->isEnabled());
    QVERIFY(!form->DelBtn->isEnabled());
    QVERIFY(!form->PopDelete->isEnabled());
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QCOMPARE(m_tree->platform.starts.last().arguments.mid(0, 2),
             (QList<QByteArray>{"\\Received\\[20241120-93000]jiro.TXT", "jiro"}));

    // Saved: Reply and Delete; deleting removes the file and the row.
    clickRow(*form, 3);
    QVERIFY(form->Reply->isEnabled());
    QVERIFY(form->DelBtn->isEnabled());
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);
    QVERIFY(m_tree->platform.messages.isEmpty());
    QVERIFY(!QFile::exists(folderPath(MailFolder::Saved) + QStringLiteral("/[20241115-93000]saburo.TXT")));
    QCOMPARE(column(*form, 4), (QStringList{"Re: 会議室の予約", "会議室の予約"}));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     2"));

    // The mail read from the results is archived at the close.
    QVERIFY(form->close());
    QVERIFY(QFile::exists(folderPath(MailFolder::Saved) + QStringLiteral("/[20241120-93000]jiro.TXT")));
    QVERIFY(QFile::exists(folderPath(MailFolder::Received) + QStringLiteral("/[20241121-93000]hanako.TXT")));
}

void TestSearchWindow::deletedArchivedAndArrivedMail()
{
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    search(*form, QStringLiteral("会議室"));
    QCOMPARE(column(*form, 4).size(), 3);

    // Behind the window's back: Sended's mail deleted, Received's moved to
    // Saved, and a new one arrives.
    QVERIFY(QFile::remove(folderPath(MailFolder::Sended) + QStringLiteral("/[20241125-93000]taro.TXT")));
    QVERIFY(QFile::rename(folderPath(MailFolder::Received) + QStringLiteral("/[20241120-93000]jiro.TXT"),
                          folderPath(MailFolder::Saved) + QStringLiteral("/[20241120-93000]jiro.TXT")));
    putMail(MailFolder::Received, QStringLiteral("[20241126-93000]jiro.TXT"), QStringLiteral("jiro"),
            QStringLiteral("また会議室"), QStringLiteral("どうぞ"));
    search(*form, QStringLiteral("会議室"));
    QCOMPARE(column(*form, 4), (QStringList{"また会議室", "会議室の予約", "lunch"}));
    QCOMPARE(column(*form, 0), (QStringList{QStringLiteral("  *"), QString(), QString()}));
    clickRow(*form, 2);
    QVERIFY(form->DelBtn->isEnabled()); // now in Saved
    QCOMPARE(form->CurrentFolder, QStringLiteral("\\Saved"));
}

// Before the index holds anything, a search reads the mails itself: it is
// complete from the first moment, and the status says the index is not.
void TestSearchWindow::beforeTheIndexIsBuilt()
{
    for (int i = 10; i < 210; ++i)
        putMail(MailFolder(i % 3),
                QStringLiteral("[20241110-9300%1]taro.TXT").arg(i), QStringLiteral("taro"),
                QStringLiteral("議事録 %1").arg(i), QStringLiteral("定例会議の議事録です。"));
    auto form = std::make_unique<TForm1>();
    form->FormCreate();
    form->showResults(QStringLiteral("議事録"));
    // The window goes on meanwhile, and says the search runs.
    QVERIFY2(panelText(*form, 1).startsWith(QStringLiteral("検索中 「議事録」")), qPrintable(panelText(*form, 1)));
    waitForSearch(*form);
    QVERIFY2(panelText(*form, 1).startsWith(QStringLiteral("検索結果 : 200 通 「議事録」  索引作成中 ")),
             qPrintable(panelText(*form, 1)));
    QCOMPARE(form->MailBox->count(), 200);
    QCOMPARE(column(*form, 4).first(), QStringLiteral("議事録 209")); // newest first
    QCOMPARE(column(*form, 4).last(), QStringLiteral("議事録 10"));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    clickRow(*form, 5);
    const QString shown = form->Memo2->toPlainText();
    // The background completes the index, and the list follows by itself:
    // the same answer, the mail shown still shown.
    QTRY_COMPARE_WITH_TIMEOUT(panelText(*form, 1), QStringLiteral("検索結果 : 200 通 「議事録」"), 120000);
    QCOMPARE(form->MailBox->count(), 200);
    QCOMPARE(form->MailBox2->selectedRow(), 5);
    QCOMPARE(form->Memo2->toPlainText(), shown);
    QCOMPARE(column(*form, 4).at(4), QStringLiteral("議事録 205"));
}

// Esc stops a search and leaves the view as it was; a new search replaces
// one that runs, and only its own answer is shown.
void TestSearchWindow::aSearchIsStoppedByEscOrANewSearch()
{
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    const QStringList before = column(*form, 4);
    form->showResults(QStringLiteral("会議室"));
    QVERIFY(form->searching());
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QVERIFY(!form->searching());
    QCOMPARE(panelText(*form, 1), QStringLiteral("検索を中止しました 「会議室」"));
    QCOMPARE(panelText(*form, 0), QStringLiteral("受信フォルダ"));
    QCOMPARE(column(*form, 4), before);
    form->showResults(QStringLiteral("会議室"));
    form->showResults(QStringLiteral("カレー"));
    waitForSearch(*form);
    QCOMPARE(panelText(*form, 1), QStringLiteral("検索結果 : 1 通 「カレー」"));
    QCOMPARE(column(*form, 4), QStringList{"昼食"});
    // Whatever the stopped searches' threads still tell the window is
    // dropped.
    QTest::qWait(200);
    QCOMPARE(column(*form, 4), QStringList{"昼食"});
    // Esc with no search running leaves the results alone.
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QCOMPARE(panelText(*form, 1), QStringLiteral("検索結果 : 1 通 「カレー」"));
}

void TestSearchWindow::withoutACacheFolderSearchSaysSo()
{
    m_tree->platform.cacheDir.clear();
    putFixture();
    auto form = openForm();
    QVERIFY(form);
    search(*form, QStringLiteral("会議室"));
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text, QStringLiteral("検索の索引を作れないため、検索できません."));
    QCOMPARE(panelText(*form, 0), QStringLiteral("受信フォルダ"));
}

QTEST_MAIN(TestSearchWindow)
#include "tst_search_window.moc"

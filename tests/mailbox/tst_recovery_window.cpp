// What the mailbox brings back: a delete that 元に戻す (Ctrl+Z) takes back,
// the trash view after a restart, the trash's age rule at the close on a
// fake clock, a planted trash refused; and her kept drafts (下書き), resumed
// in a new composer or removed.

#include "mailbox/DraftsForm.h"
#include "mailbox/MailFileList.h"
#include "mailbox/MailGrid.h"
#include "mailbox/ReceiveForm.h"
#include "mailbox/TrashForm.h"
#include "mailstore/Drafts.h"
#include "mailstore/MailStore.h"
#include "support/MailSamples.h"
#include "support/MailboxFixture.h"

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

using mailbox::TForm1;
using mailbox::TrashForm;
using quill::MailFolder;

namespace {

// Builds distinct mail bytes for index i, so a restored file can be compared byte for byte with
// what was planted; for example, 2 gives sender2, subject 2 and body 2 ending in CRLF.
QByteArray mailBytes(int i)
{
    const QByteArray n = QByteArray::number(i);
    return quill::test::MailText("sender" + n, "subject " + n, "body " + n + "\r\n", "taro");
}

// Pads to three digits, so 1 becomes m001.TXT, and text order matches number order for up to 999
// mails.
QString mailName(int i)
{
    return QStringLiteral("m%1.TXT").arg(i, 3, 10, QLatin1Char('0'));
}

} // namespace

// Each slot runs between init and cleanup, so every test gets a freshly opened mailbox fixture,
// and the fixture's platform records messages, starts and the clock.
class TestRecoveryWindow : public QObject, protected quill::test::MailboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void undoBringsBackBothDeletedMails();
    void trashViewRestoresAfterARestart();
    void trashViewRemovesForGoodAndEmpties();
    void closeRemovesWhatIsOlderThanThirtyDays();
    void plantedTrashIsRefusedAndTheMailStays();
    void draftsAreListedToResumeOrRemove();

private:
    // The per-user Trash folder inside the fixture's tree; the planted-trash test replaces this
    // path with a symlink.
    QString trashPath() const { return m_tree->dir.path() + QStringLiteral("/UserMail/taro/Trash"); }
    QStringList trashEntries() const
    {
        // Hidden entries are counted too, so the isEmpty checks fail if any dot-named file is left
        // in the trash.
        return QDir(trashPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    void putMails(MailFolder folder, int count)
    {
        // Writes m001 up to the count, each with its matching bytes; a count of zero writes
        // nothing.
        for (int i = 1; i <= count; ++i)
            putMail(folder, mailName(i), mailBytes(i));
    }
    // Opens a view from its menu command and hands it to act while it is up.
    template<typename View>
    static void withView(QAction *command, const std::function<void(View &)> &act)
    {
        // Stays false if the timer never finds a modal view of the right type, so QVERIFY fails
        // the test instead of passing silently.
        bool acted = false;
        // Queued before trigger() because the command opens a modal view; the zero-delay timer
        // then fires from inside that view's event loop. The locals captured by reference outlive
        // it because trigger() only returns once the view is closed.
        QTimer::singleShot(0, command, [&] {
            auto *view = qobject_cast<View *>(QApplication::activeModalWidget());
            if (!view)
                return;
            act(*view);
            acted = true;
            // act may already have closed the view (Resume does in the drafts test), so Close is
            // clicked only while the view is still shown, ending the modal loop.
            if (view->isVisible())
                view->CloseBtn->click();
        });
        command->trigger();
        QVERIFY(acted);
    }
    static void withTrashView(TForm1 &form, const std::function<void(TrashForm &)> &act)
    {
        withView<TrashForm>(form.MenuTrash, act);
    }
};

void TestRecoveryWindow::init()
{
    openMailbox();
    // A fixed moment on the fake clock makes trash timestamps comparable as exact text and makes
    // the age rule testable by moving the clock.
    m_tree->platform.clock = QDateTime(QDate(2026, 12, 1), QTime(10, 0));
}

void TestRecoveryWindow::cleanup()
{
    closeMailbox();
}

// After the two deletes only m003 is left, so row 1 picked m001 and then m002. Undo brings them
// back last-deleted first: m002, then m001.
void TestRecoveryWindow::undoBringsBackBothDeletedMails()
{
    putMails(MailFolder::Saved, 3);
    auto form = openForm();
    QVERIFY(form);
    QVERIFY(!form->MenuUndo->isEnabled());
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    clickRow(*form, 1);
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);
    clickRow(*form, 1);
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);
    // An empty messages list means no message box was raised by any delete.
    QVERIFY(m_tree->platform.messages.isEmpty());
    QCOMPARE(names(MailFolder::Saved), QStringList{mailName(3)});
    QCOMPARE(trashEntries().size(), 2);
    QVERIFY(form->MenuUndo->isEnabled());

    // Ctrl+Z, as she types it in the window, once for each delete.
    form->activateWindow();
    // The Ctrl+Z shortcut only reaches the form while its window is active, so the key press waits
    // for activation.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(2), mailName(3)}));
    // Also from the reading pane, which has no undo of its own.
    form->Memo2->setFocus();
    // With the reading pane focused, Ctrl+Z still goes to the form's undo; the second undo empties
    // the history, which disables the menu entry.
    QTest::keyClick(form->Memo2, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(!form->MenuUndo->isEnabled());

    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(2), mailName(3)}));
    QVERIFY(trashEntries().isEmpty());
    // The view shows them again.
    QCOMPARE(form->MailBox->count(), 3);
    QVERIFY(m_tree->platform.messages.isEmpty());
}

// Undo history ends with the run, but the trash is on disk, so the trash view can still restore
// after a restart.
void TestRecoveryWindow::trashViewRestoresAfterARestart()
{
    putMails(MailFolder::Sended, 2);
    {
        auto form = openForm();
        QVERIFY(form);
        QTest::mouseClick(form->SendedFolderBtn, Qt::LeftButton);
        clickRow(*form, 2);
        QTest::mouseClick(form->DelBtn, Qt::LeftButton);
        // Closing ends the first run; the block's end destroys that form before the second one is
        // opened.
        QVERIFY(form->close());
    }
    QCOMPARE(names(MailFolder::Sended), QStringList{mailName(1)});
    auto form = openForm();
    QVERIFY(form);
    QVERIFY(!form->MenuUndo->isEnabled()); // undo is for this run's deletes
    QTest::mouseClick(form->SendedFolderBtn, Qt::LeftButton);
    withTrashView(*form, [&](TrashForm &view) {
        QCOMPARE(view.TrashList->topLevelItemCount(), 1);
        // Columns are 1 for the source folder, 2 for the file name and 0 for the delete time taken
        // from the fake clock.
        QCOMPARE(view.TrashList->topLevelItem(0)->text(1), QStringLiteral("送信済みフォルダ"));
        QCOMPARE(view.TrashList->topLevelItem(0)->text(2), mailName(2));
        QCOMPARE(view.TrashList->topLevelItem(0)->text(0), QStringLiteral("2026/12/01 10:00:00"));
        view.TrashList->topLevelItem(0)->setSelected(true);
        view.RestoreBtn->click();
        QCOMPARE(view.TrashList->topLevelItemCount(), 0);
    });
    // The restored file is byte for byte the mail that was planted.
    QCOMPARE(fileBytes(MailFolder::Sended, mailName(2)), mailBytes(2));
    QCOMPARE(form->MailBox->count(), 2);
    QVERIFY(trashEntries().isEmpty());
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestRecoveryWindow::trashViewRemovesForGoodAndEmpties()
{
    putMails(MailFolder::Saved, 3);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    for (int i = 0; i < 3; ++i) {
        // Each delete is one second later than the one before, so the entries have distinct times
        // and a fixed newest-first order.
        m_tree->platform.clock = m_tree->platform.clock.addSecs(1);
        clickRow(*form, 1);
        QTest::mouseClick(form->DelBtn, Qt::LeftButton);
    }
    withTrashView(*form, [&](TrashForm &view) {
        // Newest first: m003 was deleted last.
        QCOMPARE(view.TrashList->topLevelItem(0)->text(2), mailName(3));
        view.TrashList->clearSelection();
        // Item 1 is m002; after it is removed, item 1 is m001, which shows that only the selected
        // entry went.
        view.TrashList->topLevelItem(1)->setSelected(true);
        view.DeleteBtn->click();
        QCOMPARE(view.TrashList->topLevelItemCount(), 2);
        QCOMPARE(view.TrashList->topLevelItem(1)->text(2), mailName(1));
        view.EmptyBtn->click();
        QCOMPARE(view.TrashList->topLevelItemCount(), 0);
        // Empty is disabled once there is nothing left to empty.
        QVERIFY(!view.EmptyBtn->isEnabled());
    });
    QVERIFY(trashEntries().isEmpty());
    QVERIFY(names(MailFolder::Saved).isEmpty());
    // Nothing left to take back.
    form->MenuUndo->trigger();
    QVERIFY(names(MailFolder::Saved).isEmpty());
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestRecoveryWindow::closeRemovesWhatIsOlderThanThirtyDays()
{
    putMails(MailFolder::Saved, 2);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    clickRow(*form, 1);
    QTest::mouseClick(form->DelBtn, Qt::LeftButton); // m001 on day 0
    m_tree->platform.clock = m_tree->platform.clock.addDays(10);
    clickRow(*form, 1);
    QTest::mouseClick(form->DelBtn, Qt::LeftButton); // m002 on day 10
    QVERIFY(form->close());
    QCOMPARE(trashEntries().size(), 2);

    // Day 31: only the first is past its time.
    m_tree->platform.clock = m_tree->platform.clock.addDays(21);
    form = openForm();
    QVERIFY(form);
    QVERIFY(form->close());
    QCOMPARE(trashEntries().size(), 1);
    // Trash entry names begin with the source folder's name and a dash.
    QVERIFY(trashEntries().constFirst().startsWith(QStringLiteral("Saved-")));
    form = openForm();
    QVERIFY(form);
    withTrashView(*form, [&](TrashForm &view) {
        QCOMPARE(view.TrashList->topLevelItemCount(), 1);
        QCOMPARE(view.TrashList->topLevelItem(0)->text(2), mailName(2));
    });
    // Day 41: the second goes too.
    m_tree->platform.clock = m_tree->platform.clock.addDays(10);
    QVERIFY(form->close());
    QVERIFY(trashEntries().isEmpty());
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestRecoveryWindow::plantedTrashIsRefusedAndTheMailStays()
{
    putMails(MailFolder::Saved, 2);
    QTemporaryDir elsewhere;
    // The link's parent directory must exist before QFile::link can create the symlink there.
    QVERIFY(QDir().mkpath(m_tree->dir.path() + QStringLiteral("/UserMail/taro")));
    QVERIFY(QFile::link(elsewhere.path(), trashPath()));
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    clickRow(*form, 1);
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);

    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text,
             QStringLiteral("フォルダ %1 は安全ではありません (シンボリックリンクです)").arg(trashPath()));
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(2)}));
    QCOMPARE(form->MailBox->count(), 2);
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    QVERIFY(QFileInfo(trashPath()).isSymLink());
}

void TestRecoveryWindow::draftsAreListedToResumeOrRemove()
{
    QTemporaryDir state;
    m_tree->platform.stateDir = state.path();
    // WriteDraftAt writes relative to a directory descriptor, so the state directory is opened
    // with O_DIRECTORY.
    const int folder = ::open(QFile::encodeName(state.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    const qint64 now = m_tree->platform.clock.toMSecsSinceEpoch();
    for (int i = 1; i <= 3; ++i) {
        quill::Draft draft;
        // Ids take the form i-1, for example 2-1, which becomes the file name draft-2-1.json.
        draft.id = QByteArray::number(i) + "-1";
        draft.recipients = QStringLiteral("hanako");
        draft.subject = QStringLiteral("件名 %1").arg(i);
        draft.body = QStringLiteral("本文");
        draft.closed = i == 2; // closed ones are listed too
        // The first is past its thirty days and goes.
        draft.savedMs = i == 1 ? now - 31LL * 24 * 3600 * 1000 : now - (10 - i) * 1000;
        QVERIFY(quill::WriteDraftAt(folder, draft));
    }
    ::close(folder);
    auto form = openForm();
    QVERIFY(form);

    withView<mailbox::DraftsForm>(form->MenuDrafts, [&](mailbox::DraftsForm &view) {
        QCOMPARE(view.windowTitle(), QStringLiteral("下書き"));
        // Only two drafts are listed, because draft 1 was past its thirty days.
        QCOMPARE(view.DraftList->topLevelItemCount(), 2);
        QCOMPARE(view.DraftList->topLevelItem(0)->text(2), QStringLiteral("件名 3")); // newest first
        QCOMPARE(view.DraftList->topLevelItem(1)->text(2), QStringLiteral("件名 2"));
        QCOMPARE(view.DraftList->topLevelItem(0)->text(1), QStringLiteral("hanako"));
        // After Remove and Resume, draft 2 is the one resumed and kept, so Remove took draft 3,
        // the top item.
        view.RemoveBtn->click();
        QCOMPARE(view.DraftList->topLevelItemCount(), 1);
        view.ResumeBtn->click();
    });
    // Resume records a single start of QUB_S with --draft and the id 2-1.
    QCOMPARE(m_tree->platform.starts.size(), 1);
    QCOMPARE(m_tree->platform.starts[0].program, m_tree->dir.path() + QStringLiteral("/QUB_S"));
    QCOMPARE(m_tree->platform.starts[0].arguments, (QList<QByteArray>{"--draft", "2-1"}));
    // Only draft 2's file is left: draft 3 was removed, draft 1 aged out, and the resumed draft
    // stays on disk.
    QCOMPARE(QDir(state.path()).entryList(QDir::Files), QStringList{QStringLiteral("draft-2-1.json")});
    QVERIFY(m_tree->platform.messages.isEmpty());
}

QTEST_MAIN(TestRecoveryWindow)
#include "tst_recovery_window.moc"

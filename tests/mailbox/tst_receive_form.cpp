// The mailbox's main window on the offscreen platform, with the desktop
// replaced in-process: listing, unread marks, reading, deleting, the popup,
// the unprepared start, archiving and settings at close, and the composer
// starts.

#include "mailbox/AboutForm.h"
#include "mailbox/MailFileList.h"
#include "mailbox/MailGrid.h"
#include "mailbox/MailboxSession.h"
#include "mailbox/ReceiveForm.h"
#include "mailbox/ScrollBarPicture.h"
#include "mailstore/Archive.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"
#include "support/MailSamples.h"
#include "support/MailboxFixture.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

using mailbox::MailGridModel;
using mailbox::TForm1;
using quill::MailFolder;
using quill::MessageIcon;

namespace {

// Drives the mailbox main window against a test platform that records message boxes, program
// starts and account lookups, and checks the grid, the status panels, the mail pane and the
// folders on disk. QTest runs each slot between init and cleanup. A slot writes mail files into
// Received, Saved or Sended with the helpers, opens the form, acts by mouse, keys or triggered
// actions, and compares the results. Grid rows count from 1: row 0 is the header and row r shows
// the mail at list position r - 1, so an empty folder still has two rows. Settings written at
// close are read back by a separate probe process, as another program would see them.
QByteArray mailBytes(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    // Every sample passes the same fixed last argument to the shared MailText builder, so the
    // tests vary only sender, subject and body; the bodies use CRLF breaks, which the pane later
    // shows as single newlines.
    return quill::test::MailText(from, subject, body, "taro");
}

QString mailName(int i)
{
    // Pads the number to three digits: 7 gives m007.TXT and 40 gives m040.TXT, so names sort in
    // numeric order and the deleting case can read the number back with mid(1, 3).
    return QStringLiteral("m%1.TXT").arg(i, 3, 10, QLatin1Char('0'));
}

} // namespace

// The fixture base holds the mailbox tree m_tree and its platform, whose messages, starts,
// startSucceeds, user and accountsByUid fields record or steer what the form asks of the desktop;
// helpers such as openForm, putMail, names, column, cell, clickRow and panelText also come from
// it.
class TestReceiveForm : public QObject, protected quill::test::MailboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startWithEmptyReceived();
    void startWithThreeMails();
    void keyboardOrder();
    void viewsSetPanelsAndCommands_data();
    void viewsSetPanelsAndCommands();
    void subjectWidthFollowsTheMailCount();
    void scrollBarsDrawnAsTheStyleDrawsThem();
    void selectingByClickAndKeys();
    void mailDeliveredWhileOpen_data();
    void mailDeliveredWhileOpen();
    void viewsFollowTheirFolders();
    void aNoticeOpensItsMail();
    void listingSelectsTheFirstRow();
    void mailWithoutBodyLinesReportsAndKeepsTheMark();
    void deleting_data();
    void deleting();
    void fileThatCannotBeDeletedIsReported();
    void unreadableFilesHideNothing();
    void popupOpensBelowThePointer();
    void unpreparedStart();
    void archivingAtClose();
    void closeEndsWhateverStaysAndNamesItOnce();
    void closeForLogoutWaitsForNoClick();
    void settingsFirstRunAndReadBack();
    void aboutBoxOpensBesideTheWindow();
    void composerStarts();
    void replyCutsTheSenderAtTheClick();
    void forgedSenderIsMarkedAndGenuineShowsAsBefore();
    void composerStartFailures();

private:
    // Mails named m001.TXT.. with bodies "body 1".. and subjects "subject 1"..
    void putMails(MailFolder folder, int count, int first = 1)
    {
        for (int i = first; i < first + count; ++i)
            putMail(folder, mailName(i),
                    mailBytes("sender" + QByteArray::number(i), "subject " + QByteArray::number(i),
                              "body " + QByteArray::number(i) + "\r\nline 2"));
    }
    // The names as the folder holds them, also those that are not UTF-8.
    QList<QByteArray> rawNames(MailFolder folder) const
    {
        // Lists through a directory descriptor and returns byte arrays, so a name that is not
        // UTF-8 keeps its exact bytes rather than being decoded into a QString.
        const quill::Fd fd(::open(QFile::encodeName(folderPath(folder)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return quill::MailFileNamesAt(fd.get());
    }

    // Counts grid rows including the header row: three mails give 4, and an empty folder still
    // gives 2 because one blank data row stays.
    static int rows(const TForm1 &form) { return form.MailBox2->cells()->gridRowCount(); }
    // The settings as another process reads them.
    static QMap<QString, QString> settingsFromAnotherProcess()
    {
        // Starts the probe binary with no arguments and waits up to 30 seconds; because a separate
        // process reads the store, only what the form actually wrote can show up.
        QProcess probe;
        probe.start(QStringLiteral(SETTINGS_PROBE), {});
        probe.waitForFinished(30000);
        QMap<QString, QString> values;
        for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
            // Splits at the first '=' only, so a value may itself contain '='; lines with no '='
            // or with an empty key (eq of -1 or 0) are dropped. For a key never written, the tests
            // expect the probe's "<absent>" text.
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return values;
    }
};

void TestReceiveForm::init()
{
    // Each case starts on a fresh mailbox tree, which is why settingsFirstRunAndReadBack sees the
    // first-run position and no case sees another case's mails or marks.
    openMailbox();
}

void TestReceiveForm::cleanup()
{
    closeMailbox();
}

void TestReceiveForm::startWithEmptyReceived()
{
    auto form = openForm();
    QVERIFY(form);
    QVERIFY(m_tree->platform.messages.isEmpty());
    QVERIFY(QFileInfo(folderPath(MailFolder::Received)).isDir());
    // An empty folder lists as the header row plus one blank data row, so column 1 reads back as
    // one empty string rather than as no rows.
    QCOMPARE(rows(*form), 2);
    QCOMPARE(column(*form, 1), QStringList{QString()});
    QVERIFY(form->Memo2->toPlainText().isEmpty());
    QCOMPARE(panelText(*form, 0), QStringLiteral("受信フォルダ"));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数      0"));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     0"));
    const QHeaderView *header = form->MailBox2->horizontalHeader();
    QCOMPARE(form->MailBox2->model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("Subject"));
    const QList<int> widths{header->sectionSize(0), header->sectionSize(1), header->sectionSize(2),
                            header->sectionSize(3), header->sectionSize(4)};
    // These are the starting column widths. The subject width of 383 holds while fewer than 15
    // mails are listed; see subjectWidthFollowsTheMailCount.
    QCOMPARE(widths, (QList<int>{40, 60, 60, 110, 383}));
    // Delete is off in Received, while Reply stays on even with no mail; composerStartFailures
    // shows that Reply then starts nothing.
    QVERIFY(!form->DelBtn->isEnabled());
    QVERIFY(!form->PopDelete->isEnabled());
    QVERIFY(form->Reply->isEnabled());
    QVERIFY(form->session()->inReceived());
    // CurrentFolder is the backslash suffix put in front of a file name when the composer starts,
    // as in "\\Received\\m002.TXT" in composerStarts.
    QCOMPARE(form->CurrentFolder, QStringLiteral("\\Received"));
    QCOMPARE(form->centralWidget()->size(), QSize(676, 529));
    // The help path is the platform directory with the file name appended directly, with no
    // separator added.
    QCOMPARE(form->HelpFile, m_tree->platform.dir + QStringLiteral("QUB.HLP"));
}

void TestReceiveForm::startWithThreeMails()
{
    putMails(MailFolder::Received, 3);
    auto form = openForm();
    QVERIFY(form);
    QCOMPARE(rows(*form), 4);
    // Every freshly listed mail in Received carries the unread mark "  *".
    QCOMPARE(column(*form, 0), QStringList(3, QStringLiteral("  *")));
    // Sender cells are padded with blanks to 18 characters: "sender1" plus 11 blanks.
    QCOMPARE(column(*form, 3).first(), QStringLiteral("sender1           "));
    QCOMPARE(column(*form, 4), (QStringList{"subject 1", "subject 2", "subject 3"}));
    QCOMPARE(cell(*form, 1, 1), QStringLiteral(" 11/5/01"));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    3"));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     3"));
    // At start the first row is selected and its body is shown, with the CRLF breaks turned into
    // newline-ended lines.
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 1\nline 2\n"));
    QCOMPARE(form->CurrentMailName, mailName(1));
    QCOMPARE(form->CurrentSubject, QByteArray("subject 1"));
    QCOMPARE(form->MailBox2->selectedRow(), 1);
    QVERIFY(form->session()->marks().readNames().isEmpty());
    QVERIFY(form->MailBox2->hasFocus() || QApplication::focusWidget() == form->MailBox2);

    // Showing a mail does not read it; pressing Received again keeps all marks.
    QTest::mouseClick(form->ReceivedFolderBtn, Qt::LeftButton);
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    3"));
    QCOMPARE(column(*form, 0), QStringList(3, QStringLiteral("  *")));
}

void TestReceiveForm::keyboardOrder()
{
    auto form = openForm();
    QVERIFY(form);
    // Tab only moves focus inside an active window, so the test activates the form and waits
    // before reading focusWidget.
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QCOMPARE(QApplication::focusWidget(), form->MailBox2);
    // DelBtn is disabled in Received and the spacers never take the focus.
    const QList<QWidget *> order{form->Memo2, form->Mail, form->Reply, form->Forward,
                                 form->ReceivedFolderBtn, form->SavedFolderBtn,
                                 form->SendedFolderBtn, form->MailBox2};
    // Each Tab goes to whatever holds the focus now. The cycle must return to MailBox2 after the
    // last folder button, which closes the loop.
    for (QWidget *expected : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected);
    }
}

void TestReceiveForm::viewsSetPanelsAndCommands_data()
{
    // Each row gives the button to press and what that view must set: the panel 0 text, the
    // CurrentFolder suffix, whether Reply and Delete are enabled, the panel 2 text and the first
    // row's mark.
    QTest::addColumn<int>("button"); // 0 Received, 1 Saved, 2 Sended
    QTest::addColumn<QString>("folderText");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("reply");
    QTest::addColumn<bool>("del");
    QTest::addColumn<QString>("unreadText");
    QTest::addColumn<QString>("newMark");
    // Only Received disables deleting and shows unread marks; only Sended disables Reply.
    QTest::newRow("Received") << 0 << "受信フォルダ" << "\\Received" << true << false << "未読数    3" << "  *";
    QTest::newRow("Saved") << 1 << "保存フォルダ" << "\\Saved" << true << true << "未読数    0" << "";
    QTest::newRow("Sended") << 2 << "送信済みフォルダ" << "\\Sended" << false << true << "未読数    0" << "";
}

void TestReceiveForm::viewsSetPanelsAndCommands()
{
    QFETCH(int, button);
    QFETCH(QString, folderText);
    QFETCH(QString, suffix);
    QFETCH(bool, reply);
    QFETCH(bool, del);
    QFETCH(QString, unreadText);
    QFETCH(QString, newMark);

    putMails(MailFolder::Received, 3);
    putMails(MailFolder::Saved, 2, 10);
    putMails(MailFolder::Sended, 2, 20);
    auto form = openForm();
    QVERIFY(form);
    // Start from another view, so every state is really set by the switch.
    QTest::mouseClick(button == 2 ? form->SavedFolderBtn : form->SendedFolderBtn, Qt::LeftButton);
    // The buttons array is indexed by the data column: 0 Received, 1 Saved, 2 Sended. For button 2
    // the test first goes to Saved, otherwise to Sended, so the view pressed is never the current
    // one.
    QPushButton *buttons[] = {form->ReceivedFolderBtn, form->SavedFolderBtn, form->SendedFolderBtn};
    QTest::mouseClick(buttons[button], Qt::LeftButton);

    QCOMPARE(panelText(*form, 0), folderText);
    QCOMPARE(form->CurrentFolder, suffix);
    QCOMPARE(form->session()->inReceived(), button == 0);
    QCOMPARE(form->Reply->isEnabled(), reply);
    QCOMPARE(form->PopReply->isEnabled(), reply);
    QCOMPARE(form->DelBtn->isEnabled(), del);
    QCOMPARE(form->PopDelete->isEnabled(), del);
    for (QObject *always : {static_cast<QObject *>(form->Mail), static_cast<QObject *>(form->Forward)})
        QVERIFY(qobject_cast<QWidget *>(always)->isEnabled());
    QVERIFY(form->MenuMail->isEnabled());
    QVERIFY(form->PopForward->isEnabled());
    // Outside Received the panel shows 0 unread, although Received still holds three unread mails.
    QCOMPARE(panelText(*form, 2), unreadText);
    // Panel 3 counts the shown folder: three in Received, two in Saved (m010, m011) or in Sended
    // (m020, m021).
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     %1").arg(button == 0 ? 3 : 2));
    QCOMPARE(column(*form, 0).first(), newMark);
    QCOMPARE(form->session()->unreadCount(), 3); // other views leave the count alone
    QVERIFY(form->Memo2->toPlainText().startsWith(QStringLiteral("body ")));
    QVERIFY(QFileInfo(folderPath(MailFolder::Saved)).isDir());

    // An empty folder of the same view: one empty row, nothing shown.
    const MailFolder shown = button == 0 ? MailFolder::Received
                             : button == 1 ? MailFolder::Saved
                                           : MailFolder::Sended;
    // Removes every file of the shown folder without the form's knowledge, then presses the same
    // view again so that it lists afresh.
    for (const QString &name : names(shown))
        QVERIFY(QFile::remove(folderPath(shown) + QLatin1Char('/') + name));
    QTest::mouseClick(buttons[button], Qt::LeftButton);
    QCOMPARE(rows(*form), 2);
    QCOMPARE(column(*form, 4), QStringList{QString()});
    QVERIFY(form->Memo2->toPlainText().isEmpty());
    // After a listing the unread panel puts four blanks before the number; the text set before any
    // listing, as in startWithEmptyReceived and unpreparedStart, has six.
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    0"));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     0"));
}

void TestReceiveForm::subjectWidthFollowsTheMailCount()
{
    // Received gets 14 mails and Saved 15. The subject column is 383 wide for 14 and 367 for 15,
    // and going back restores 383, so the width is set again at each listing.
    putMails(MailFolder::Received, 14);
    putMails(MailFolder::Saved, 15);
    auto form = openForm();
    QVERIFY(form);
    QCOMPARE(form->MailBox2->columnWidth(4), 383);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    QCOMPARE(form->MailBox2->columnWidth(4), 367);
    QTest::mouseClick(form->ReceivedFolderBtn, Qt::LeftButton);
    QCOMPARE(form->MailBox2->columnWidth(4), 383);
}

// The list and the mail pane draw their scroll bars from kept pictures, and
// the list its header's sections in narrow pieces: they must look exactly
// as the style draws a bar or a header, and follow every change of what it
// shows.
void TestReceiveForm::scrollBarsDrawnAsTheStyleDrawsThem()
{
    // The kept pictures are compared with what the Fusion style draws, so the case requires that
    // style to be active.
    QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
    QWidget window;
    window.resize(980, 420);
    auto *kept = new QAbstractScrollArea(&window);
    auto *plain = new QAbstractScrollArea(&window);
    // Only kept draws from a picture; plain keeps the style's own painting and serves as the
    // reference, at the same 480 by 400 size.
    mailbox::DrawScrollBarFromPicture(kept);
    kept->setGeometry(0, 0, 480, 400);
    plain->setGeometry(500, 0, 480, 400);
    for (QAbstractScrollArea *area : {kept, plain}) {
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const Qt::Orientation orientation : {Qt::Vertical, Qt::Horizontal}) {
        const auto barOf = [orientation](QAbstractScrollArea *area) {
            return orientation == Qt::Vertical ? area->verticalScrollBar() : area->horizontalScrollBar();
        };
        // Sets both bars alike: range 0 to maximum, page step 20, then the value.
        const auto show = [&](int maximum, int value) {
            for (QScrollBar *bar : {barOf(kept), barOf(plain)}) {
                bar->setRange(0, maximum);
                bar->setPageStep(20);
                bar->setValue(value);
            }
        };
        // Renders both bars and compares the images pixel for pixel.
        const auto sameLook = [&] {
            return barOf(kept)->grab().toImage() == barOf(plain)->grab().toImage();
        };
        // The bar must be longer than 300 pixels, so that changes in the handle's place and length
        // show in the images.
        QVERIFY(std::max(barOf(kept)->width(), barOf(kept)->height()) > 300);
        // Moved, then a longer handle, then back where it was drawn first.
        for (const auto &[maximum, value] : {std::pair(500, 0), {500, 250}, {500, 500}, {60, 30}, {500, 0}}) {
            show(maximum, value);
            // On failure the message names the maximum and the value of the step that differed.
            QVERIFY2(sameLook(), qPrintable(QStringLiteral("%1 %2").arg(maximum).arg(value)));
        }
        // A disabled window changes how the style draws, so the kept picture must follow the
        // enabled state as well.
        window.setEnabled(false);
        QVERIFY(sameLook());
        window.setEnabled(true);
    }

    // A header whose sections are drawn in narrow pieces: the same look,
    // for sections narrower than a piece, a whole number of pieces wide,
    // and wider with a rest, first, between and last, and as they change.
    QStandardItemModel columns(1, 4);
    // The narrow header draws its sections in pieces and the whole header is the style's
    // reference; both share one four-column model and a height of 15 pixels.
    QHeaderView *narrow = new QHeaderView(Qt::Horizontal, &window);
    QHeaderView *whole = new QHeaderView(Qt::Horizontal, &window);
    mailbox::DrawHeaderSectionsNarrow(narrow);
    for (QHeaderView *header : {narrow, whole}) {
        header->setModel(&columns);
        header->setFixedHeight(15);
        // With no stretching, each section keeps exactly the width set below.
        header->setStretchLastSection(false);
        header->show();
    }
    narrow->setGeometry(0, 402, 900, 15);
    whole->setGeometry(0, 0, 900, 15);
    whole->raise();
    const auto sameHeader = [&] { return narrow->grab().toImage() == whole->grab().toImage(); };
    // Each width set goes to both headers before they are compared. The second set follows the
    // first, so a change of widths is compared too.
    for (const auto &widths : {std::vector {20, 80, 383, 150}, std::vector {367, 40, 41, 300}}) {
        for (QHeaderView *header : {narrow, whole}) {
            for (int i = 0; i < 4; ++i)
                header->resizeSection(i, widths[std::size_t(i)]);
        }
        // The message shows the first width, which is enough to tell the two sets apart.
        QVERIFY2(sameHeader(), qPrintable(QStringLiteral("%1").arg(widths[0])));
    }
    window.setEnabled(false);
    QVERIFY(sameHeader());
}

void TestReceiveForm::selectingByClickAndKeys()
{
    putMails(MailFolder::Received, 3);
    putMails(MailFolder::Saved, 2, 10);
    auto form = openForm();
    QVERIFY(form);

    // Clicking row 2 selects and shows m002 and clears its mark, so two unread remain, in rows 1
    // and 3.
    clickRow(*form, 2);
    QCOMPARE(form->MailBox2->selectedRow(), 2);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 2\nline 2\n"));
    QCOMPARE(column(*form, 0), (QStringList{"  *", "", "  *"}));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    2"));
    clickRow(*form, 2); // again: nothing more to clear
    QCOMPARE(form->session()->unreadCount(), 2);
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    2"));

    // Arrow keys select as clicks do. Down reads m003; two Ups then reach row 1 and read m001,
    // leaving none unread and all three names recorded as read.
    QTest::keyClick(form->MailBox2, Qt::Key_Down);
    QCOMPARE(form->MailBox2->selectedRow(), 3);
    QCOMPARE(form->CurrentMailName, mailName(3));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    1"));
    QTest::keyClick(form->MailBox2, Qt::Key_Up);
    QTest::keyClick(form->MailBox2, Qt::Key_Up);
    QCOMPARE(form->MailBox2->selectedRow(), 1);
    QCOMPARE(column(*form, 0), (QStringList{"", "", ""}));
    QCOMPARE(form->session()->unreadCount(), 0);
    QCOMPARE(form->session()->marks().readNames().size(), 3);

    // The header row and the right button select nothing.
    const QHeaderView *header = form->MailBox2->horizontalHeader();
    // x 50 falls in the header's second section (widths 40 and 60). The click must leave row 1
    // selected.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(50, header->height() / 2));
    QCOMPARE(form->MailBox2->selectedRow(), 1);
    // A right click opens PopupMenu1. Hiding it lets the test go on, and the selection and the
    // shown mail stay those of row 1.
    clickRow(*form, 3, Qt::RightButton);
    form->PopupMenu1->hide();
    QCOMPARE(form->MailBox2->selectedRow(), 1);
    QCOMPARE(form->CurrentMailName, mailName(1));

    // In Saved a click shows the mail (row 2 is m011) but there are no marks, so the panel stays
    // at 0 and no box appears.
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    clickRow(*form, 2);
    QCOMPARE(form->CurrentMailName, mailName(11));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    0"));
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestReceiveForm::mailDeliveredWhileOpen_data()
{
    // delivered is the number of the mail written while the form is open; marks is the mark column
    // expected afterwards.
    QTest::addColumn<int>("delivered");
    QTest::addColumn<QStringList>("marks");
    // Listed: m002, m004, m006; m004 (row 2) is read before the delivery.
    QTest::newRow("sorts after") << 8 << QStringList{"  *", "", "  *", "  *"};
    // The read mark stays with m004, now at row 3; the new mail is unread.
    QTest::newRow("sorts before") << 1 << QStringList{"  *", "  *", "", "  *"};
}

void TestReceiveForm::mailDeliveredWhileOpen()
{
    QFETCH(int, delivered);
    QFETCH(QStringList, marks);
    // Writes m002, m004 and m006 one at a time, leaving gaps so that the new mail can sort before
    // or after m004.
    for (int i : {2, 4, 6})
        putMails(MailFolder::Received, 1, i);
    auto form = openForm();
    QVERIFY(form);
    // Reads m004 before the delivery.
    clickRow(*form, 2);
    // No click follows this write; the form has to take in the new file by itself.
    putMails(MailFolder::Received, 1, delivered);

    // Listed without a click; the mail read stays selected and shown.
    QTRY_COMPARE_WITH_TIMEOUT(rows(*form), 5, 10000);
    QCOMPARE(column(*form, 0), marks);
    QCOMPARE(form->session()->unreadCount(), 3);
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    3"));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     4"));
    // m004 moves to row 3 when the new mail sorts before it (1 < 4) and stays at row 2 when it
    // sorts after it (8).
    const int selected = delivered < 4 ? 3 : 2;
    QCOMPARE(form->MailBox2->selectedRow(), selected);
    QCOMPARE(form->CurrentMailName, mailName(4));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 4\nline 2\n"));

    // Exactly what a fresh view lists.
    const QStringList followed = column(*form, 4);
    // Pressing Received lists from scratch; both the subjects and the marks must match what the
    // live update produced.
    QTest::mouseClick(form->ReceivedFolderBtn, Qt::LeftButton);
    QCOMPARE(column(*form, 4), followed);
    QCOMPARE(column(*form, 0), marks);
}

void TestReceiveForm::viewsFollowTheirFolders()
{
    // Saved holds enough mails to scroll; another mailbox of hers archives
    // into it and removes from it meanwhile.
    putMails(MailFolder::Saved, 40, 10);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    // Saved holds m010 to m049, so row 30 is list position 29, which is m039.
    clickRow(*form, 30);
    QScrollBar *bar = form->MailBox2->verticalScrollBar();
    // Scrolls so that the top visible data row is row 21, and remembers that row's subject.
    bar->setValue(20);
    const QString topMail = cell(*form, 4, 21);
    putMails(MailFolder::Saved, 2, 1); // sort before every listed mail
    QTRY_COMPARE_WITH_TIMEOUT(rows(*form), 43, 10000);
    // Two mails sort in front, so the selection moves from row 30 to 32 and still shows m039; the
    // scroll value also moves, so the same subject stays on top.
    QCOMPARE(form->MailBox2->selectedRow(), 32);
    QCOMPARE(form->CurrentMailName, mailName(39));
    QCOMPARE(cell(*form, 4, bar->value() + 1), topMail);
    QCOMPARE(column(*form, 0), QStringList(42, QString())); // no marks outside Received
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    0"));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     42"));

    // A mail that leaves takes its row; the one shown leaving shows the row
    // at its place.
    QVERIFY(QFile::remove(folderPath(MailFolder::Saved) + QLatin1Char('/') + mailName(1)));
    // With m001 gone, m039 moves up one row, from 32 to 31.
    QTRY_COMPARE_WITH_TIMEOUT(rows(*form), 42, 10000);
    QCOMPARE(form->MailBox2->selectedRow(), 31);
    QVERIFY(QFile::remove(folderPath(MailFolder::Saved) + QLatin1Char('/') + mailName(39)));
    QTRY_COMPARE_WITH_TIMEOUT(rows(*form), 41, 10000);
    // Removing the shown m039 keeps the selection at row 31, which now holds the next mail, m040,
    // and the pane shows that mail.
    QCOMPARE(form->MailBox2->selectedRow(), 31);
    QCOMPARE(form->CurrentMailName, mailName(40));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 40\nline 2\n"));

    // Received follows again once shown; an unreadable arrival gets its
    // own row and hides nothing.
    QTest::mouseClick(form->ReceivedFolderBtn, Qt::LeftButton);
    // The file begins with a NUL. It still counts as one unread mail and lists with the unreadable
    // text.
    putMail(MailFolder::Received, mailName(5), QByteArray("\0junk", 5));
    QTRY_COMPARE_WITH_TIMEOUT(panelText(*form, 3), QStringLiteral("メール数     1"), 10000);
    QCOMPARE(cell(*form, 4, 1), QStringLiteral("(読めないメール)"));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    1"));
}

void TestReceiveForm::aNoticeOpensItsMail()
{
    putMails(MailFolder::Received, 3);
    putMails(MailFolder::Saved, 2, 10);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    // The mail the notice named, from another view: Received comes back with
    // it shown and read.
    form->showReceivedMail(QFile::encodeName(mailName(2)));
    // showReceivedMail switched back to Received, selected m002 at row 2 and marked it read,
    // leaving the marks star, blank, star.
    QVERIFY(form->session()->inReceived());
    QCOMPARE(form->MailBox2->selectedRow(), 2);
    QCOMPARE(form->CurrentMailName, mailName(2));
    QCOMPARE(column(*form, 0), (QStringList{"  *", "", "  *"}));
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数    2"));
    // A mail that arrived a moment ago, before the list took it in.
    putMails(MailFolder::Received, 1, 4);
    // m004 is not in the list yet, but the call still finds it and ends with it selected at row 4.
    form->showReceivedMail(QFile::encodeName(mailName(4)));
    QCOMPARE(form->MailBox2->selectedRow(), 4);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 4\nline 2\n"));
    // A name that is not there changes nothing.
    form->showReceivedMail("gone.TXT");
    // The selection from the previous call stays, and the unknown name raises no box.
    QCOMPARE(form->MailBox2->selectedRow(), 4);
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestReceiveForm::listingSelectsTheFirstRow()
{
    // Saved gets 20 mails, so that a row far below Received's three can be selected.
    putMails(MailFolder::Saved, 20);
    putMails(MailFolder::Received, 3, 30);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    clickRow(*form, 12);
    QCOMPARE(form->MailBox2->selectedRow(), 12);
    // A two-line body keeps the pane's vertical scroll bar off.
    QCOMPARE(form->Memo2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QTest::mouseClick(form->ReceivedFolderBtn, Qt::LeftButton);
    QCOMPARE(rows(*form), 4);
    // Switching views selects the first row and shows m030, not the old row 12.
    QCOMPARE(form->MailBox2->selectedRow(), 1);
    QCOMPARE(form->CurrentMailName, mailName(30));
    QCOMPARE(column(*form, 0), QStringList(3, QStringLiteral("  *"))); // no click came with the move
    // The rows given up keep their texts in the grid's store, out of sight.
    QCOMPARE(cell(*form, 4, 12), QStringLiteral("subject 12"));
}

void TestReceiveForm::mailWithoutBodyLinesReportsAndKeepsTheMark()
{
    putMails(MailFolder::Received, 1);
    // The mail has only the five header lines and no body line: it lists with the fields it has,
    // but there is nothing to show.
    putMail(MailFolder::Received, mailName(2), "From : x\r\nTo : y\r\nDate : d\r\nTime : t\r\nSubject : five");
    QStringList body;
    for (int i = 0; i < 20; ++i)
        body.append(QStringLiteral("l%1").arg(i));
    // Twenty body lines, l0 to l19, joined with CRLF.
    putMail(MailFolder::Received, mailName(3), mailBytes("z", "twenty", body.join(QStringLiteral("\r\n")).toLatin1()));
    auto form = openForm();
    QVERIFY(form);
    // The short mail still lists, with the fields it has.
    QCOMPARE(column(*form, 4), (QStringList{"subject 1", "five", "twenty"}));
    // Column 1 takes the Date field as it is, here "d".
    QCOMPARE(cell(*form, 1, 2), QStringLiteral("d"));

    clickRow(*form, 2);
    // Showing m002 raises exactly one error box, for index 0 out of range, with the Quillbox Main
    // caption.
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text,
             quill::ErrorBoxText(quill::MailError::indexOutOfRange(0).message()));
    QCOMPARE(m_tree->platform.messages[0].caption, QStringLiteral("Quillbox Main"));
    QCOMPARE(m_tree->platform.messages[0].icon, MessageIcon::Error);
    // CurrentSubject is already set when the failure happens, while the pane is left empty.
    QCOMPARE(form->CurrentSubject, QByteArray("five"));
    QVERIFY(form->Memo2->toPlainText().isEmpty());
    QCOMPARE(cell(*form, 0, 2), QStringLiteral("  *")); // the mark stays: the handler ended early
    QCOMPARE(form->session()->unreadCount(), 3);

    QTest::keyClick(form->MailBox2, Qt::Key_Down); // twenty body lines: both scroll bars
    QCOMPARE(form->Memo2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->Memo2->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Reading m003 clears its mark, so the unread count drops from three to two.
    QCOMPARE(form->session()->unreadCount(), 2);
}

void TestReceiveForm::deleting_data()
{
    QTest::addColumn<int>("mails");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("selectedAfter");
    QTest::addColumn<QString>("shownAfter");
    // Middle: deleting row 3 keeps the selection at 3, now m004. Last: deleting row 5 moves it up
    // to 4, also m004. Only: nothing is left to show. Fifteen: the subject width goes from 367
    // back to 383.
    QTest::newRow("middle of five") << 5 << 3 << 3 << mailName(4);
    QTest::newRow("last of five") << 5 << 5 << 4 << mailName(4);
    QTest::newRow("only") << 1 << 1 << 1 << QString();
    QTest::newRow("fifteen to fourteen") << 15 << 1 << 1 << mailName(2);
}

void TestReceiveForm::deleting()
{
    QFETCH(int, mails);
    QFETCH(int, row);
    QFETCH(int, selectedAfter);
    QFETCH(QString, shownAfter);
    putMails(MailFolder::Saved, mails);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    // Saved lists 15 mails in the last data row, so there the subject column starts at 367.
    QCOMPARE(form->MailBox2->columnWidth(4), mails < 15 ? 383 : 367);
    clickRow(*form, row);
    const QString deleted = mailName(row);
    // Delete removes the file of the selected row and lists the folder again, with no box.
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);

    QVERIFY(m_tree->platform.messages.isEmpty());
    QVERIFY(!names(MailFolder::Saved).contains(deleted));
    const int left = mails - 1;
    // One row fewer, but never fewer than the two rows of an empty list.
    QCOMPARE(rows(*form), std::max(left + 1, 2));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     %1").arg(left));
    QCOMPARE(form->MailBox2->columnWidth(4), 383);
    QCOMPARE(form->MailBox2->selectedRow(), selectedAfter);
    // Rows and positions agree: row r shows the mail at position r - 1.
    QStringList expected;
    // Builds the expected subjects without the deleted one; an empty result expects one blank
    // subject instead.
    for (int i = 1; i <= mails; ++i) {
        if (mailName(i) != deleted)
            expected.append(QStringLiteral("subject %1").arg(i));
    }
    if (expected.isEmpty())
        expected.append(QString());
    QCOMPARE(column(*form, 4), expected);
    QVERIFY(cell(*form, 4, mails).isEmpty()); // the row given up was emptied
    if (shownAfter.isEmpty()) {
        QVERIFY(form->Memo2->toPlainText().isEmpty());
    } else {
        QCOMPARE(form->CurrentMailName, shownAfter);
        // mid(1, 3) takes the digits, so "m004.TXT" gives 4 and the pane must start with "body 4".
        QVERIFY(form->Memo2->toPlainText().startsWith(QStringLiteral("body %1").arg(shownAfter.mid(1, 3).toInt())));
    }
}

void TestReceiveForm::fileThatCannotBeDeletedIsReported()
{
    putMails(MailFolder::Sended, 3);
    auto form = openForm();
    QVERIFY(form);
    QTest::mouseClick(form->SendedFolderBtn, Qt::LeftButton);
    // Selects m002 in Sended.
    clickRow(*form, 2);
    // A folder now stands where the mail was: removing it fails.
    const QString path = folderPath(MailFolder::Sended) + QLatin1Char('/') + mailName(2);
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    // Triggers the popup's delete action directly, without opening the menu.
    form->PopDelete->trigger();

    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text, QStringLiteral("ﾌｧｲﾙ m002.TXT を削除できません."));
    QCOMPARE(m_tree->platform.messages[0].caption, QStringLiteral("Quillbox Main"));
    QCOMPARE(m_tree->platform.messages[0].icon, MessageIcon::Error);
    // Listed afresh: the rows match the folder again.
    QCOMPARE(column(*form, 4), (QStringList{"subject 1", "subject 3"}));
    QCOMPARE(panelText(*form, 3), QStringLiteral("メール数     2"));
    QCOMPARE(panelText(*form, 0), QStringLiteral("送信済みフォルダ"));
}

void TestReceiveForm::unreadableFilesHideNothing()
{
    // What other accounts can plant in Received: binary junk with a NUL
    // before its fifth line break, and a name that is not UTF-8.
    putMails(MailFolder::Received, 1, 1);
    // This name begins with '[', and the expected order lists it before m001.
    putMail(MailFolder::Received, QStringLiteral("[2026121-9305123]jiro.TXT"),
            QByteArray("\x01\x02\r\n\0junk\r\n\r\n\r\n\r\n", 15));
    // The name contains the byte 0xff, so the file is made with POSIX calls on the encoded path
    // instead of through QString.
    const QByteArray raw = QFile::encodeName(folderPath(MailFolder::Received)) + "/m004\xff.TXT";
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    const QByteArray rawMail = mailBytes("hanako", "raw name", "body");
    // The whole mail has to go out in a single write.
    QCOMPARE(::write(fd, rawMail.constData(), size_t(rawMail.size())), ssize_t(rawMail.size()));
    ::close(fd);
    // m005 is written last; later the test swaps it for a link.
    putMails(MailFolder::Received, 1, 5);
    auto form = openForm();
    QVERIFY(form);
    QVERIFY(m_tree->platform.messages.isEmpty());
    // Every row lists; the junk shows what its name gives.
    QCOMPARE(column(*form, 4), (QStringList{"(読めないメール)", "subject 1", "raw name", "subject 5"}));
    QCOMPARE(cell(*form, 1, 1), QStringLiteral(" 1/21/26"));
    QCOMPARE(cell(*form, 3, 1).trimmed(), QStringLiteral("jiro"));
    // The junk row sorts first, so it is the mail shown at start.
    QVERIFY(form->Memo2->toPlainText().startsWith(QStringLiteral("(読めないメール)\n")));
    // The name that is not UTF-8 is shown and read by its own bytes.
    clickRow(*form, 3);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body\n"));
    // CurrentFileName holds the name unchanged as bytes, 0xff included.
    QCOMPARE(form->CurrentFileName, QByteArray("m004\xff.TXT"));
    // A file that turns into a link after the listing says why when shown.
    clickRow(*form, 1);
    clickRow(*form, 2);
    const QString fifth = folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(5);
    QVERIFY(QFile::remove(fifth));
    // m005 becomes a symbolic link after the listing. Showing it gives the unreadable text and no
    // box.
    QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), fifth));
    clickRow(*form, 4);
    QVERIFY(form->Memo2->toPlainText().startsWith(QStringLiteral("(読めないメール)\n")));
    QVERIFY(m_tree->platform.messages.isEmpty());

    // The close names the link that stays.
    QVERIFY(form->close());
    // The close moves every read mail to Saved except the link. The link stays, and the closing
    // box names it once as unreadable.
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text,
             quill::KeptMailsText({{QFile::encodeName(mailName(5)), quill::KeptReason::Unreadable}}));
    QCOMPARE(names(MailFolder::Received), QStringList{mailName(5)});
    const QByteArray rawSaved = QFile::encodeName(folderPath(MailFolder::Saved)) + "/m004\xff.TXT";
    ::unlink(rawSaved.constData()); // the temporary folder's removal cannot name it
}

void TestReceiveForm::popupOpensBelowThePointer()
{
    putMails(MailFolder::Received, 4);
    auto form = openForm();
    QVERIFY(form);
    // Puts the window at (100, 80) so that the expected popup point can be worked out.
    form->move(100, 80);
    clickRow(*form, 2);
    // The spy records the screen point carried by popupRequested.
    QSignalSpy spy(form.get(), &TForm1::popupRequested);
    const QPoint inViewport = rowCenter(*form, 4);
    clickRow(*form, 4, Qt::RightButton);
    QCOMPARE(spy.size(), 1);
    const QPoint inGrid = form->MailBox2->viewport()->mapTo(form->MailBox2, inViewport);
    // The point is the window position plus fixed offsets plus the click's place in the grid, so
    // moving the window moves the popup by the same amount: x = 106 + grid x, y = 174 + grid y.
    QCOMPARE(spy[0][0].toPoint(),
             QPoint(100 + 6 + inGrid.x(), 80 + 52 + inGrid.y() + 42));
    QVERIFY(form->PopupMenu1->isVisible());
    form->PopupMenu1->hide();
    // The right click on row 4 left the selection at row 2.
    QCOMPARE(form->MailBox2->selectedRow(), 2);

    // The popup's Forward acts on the mail selected before the right click.
    form->PopForward->trigger();
    QCOMPARE(m_tree->platform.starts.size(), 1);
    QCOMPARE(m_tree->platform.starts[0].arguments.first(), QByteArray("\\Received\\m002.TXT"));

    // A middle click requests no popup, so the spy count stays at one.
    QTest::mouseClick(form->MailBox2->viewport(), Qt::MiddleButton, {}, inViewport);
    QCOMPARE(spy.size(), 1);
}

void TestReceiveForm::unpreparedStart()
{
    // Clearing the platform's user makes the form start without a login name.
    m_tree->platform.user.reset();
    auto form = openForm();
    QVERIFY(form);
    // Exactly one error box, captioned QUB Error, appears at start.
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].caption, QStringLiteral("QUB Error"));
    QCOMPARE(m_tree->platform.messages[0].icon, MessageIcon::Error);
    QCOMPARE(m_tree->platform.messages[0].text,
             QStringLiteral("ログイン名が不正です。\r「キャンセル」でログインしていませんか？\r\r"
                            "このままではＱＵＢは正常に動作しないので終了してください。\r"
                            "詳細はヘルプをご覧ください。"));
    QVERIFY(!form->UserNameOk);
    // Without a user, the position, the ten rows and these widths all differ from a prepared
    // start.
    QCOMPARE(form->pos(), QPoint(234, 179));
    QCOMPARE(rows(*form), 10);
    const QHeaderView *header = form->MailBox2->horizontalHeader();
    const QList<int> widths{header->sectionSize(0), header->sectionSize(1), header->sectionSize(2),
                            header->sectionSize(3), header->sectionSize(4)};
    QCOMPARE(widths, (QList<int>{26, 55, 54, 144, 421}));
    QVERIFY(form->MailBox2->model()->headerData(0, Qt::Horizontal).toString().isEmpty());
    // Delete is enabled here, although a prepared Received disables it.
    QVERIFY(form->DelBtn->isEnabled());
    QVERIFY(form->PopDelete->isEnabled());
    QCOMPARE(panelText(*form, 2), QStringLiteral("未読数      0"));
    QVERIFY(form->HelpFile.isEmpty());
    // No UserMail folder may be created when there is no user.
    QVERIFY(!QFileInfo::exists(m_tree->dir.path() + QStringLiteral("/UserMail")));

    // Commands give a plain message instead of failing.
    m_tree->platform.messages.clear();
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);
    QTest::mouseClick(form->Mail, Qt::LeftButton);
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    clickRow(*form, 3);
    // Five actions produce four plain messages, none of them an error box, and no composer is
    // started.
    QCOMPARE(m_tree->platform.messages.size(), 4);
    for (const auto &message : m_tree->platform.messages) {
        QCOMPARE(message.caption, QStringLiteral("Quillbox Main"));
        QCOMPARE(message.icon, MessageIcon::None);
    }
    QVERIFY(m_tree->platform.starts.isEmpty());
    QVERIFY(!QFileInfo::exists(m_tree->dir.path() + QStringLiteral("/UserMail")));

    // Closing archives nothing and writes only the window position.
    QVERIFY(form->close());
    // Only the window position is written; both sound keys stay absent.
    const auto settings = settingsFromAnotherProcess();
    QCOMPARE(settings.value(QStringLiteral("Window/Left")), QStringLiteral("234"));
    QCOMPARE(settings.value(QStringLiteral("Window/Top")), QStringLiteral("179"));
    QCOMPARE(settings.value(QStringLiteral("ReceiveWave/WinBeep")), QStringLiteral("<absent>"));
    QCOMPARE(settings.value(QStringLiteral("ReceiveWave/FileName")), QStringLiteral("<absent>"));
}

void TestReceiveForm::archivingAtClose()
{
    // Received gets m001 and m002; m001 is read below and m002 is not.
    putMails(MailFolder::Received, 2, 1);
    // Lone LF breaks, and bytes after a NUL that the reader never shows.
    const QByteArray loneLf =
        mailBytes("lf", "lone", {}).replace("\r\n", "\n") + QByteArray("one\ntwo\0tail", 12);
    // The body lines of m003 end in bare LF, and the bytes after the NUL must not reach the pane.
    putMail(MailFolder::Received, mailName(3), loneLf);
    auto form = openForm();
    QVERIFY(form);
    clickRow(*form, 1);
    clickRow(*form, 3);
    // The pane shows the two lines and stops at the NUL.
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("one\ntwo\n"));
    putMails(MailFolder::Received, 1, 4); // arrived after the last listing: no mark
    form->move(120, 90);

    // MenuExit closes the window, which emits closed once and archives before hiding.
    QSignalSpy closed(form.get(), &TForm1::closed);
    form->MenuExit->trigger();
    QCOMPARE(closed.size(), 1);
    QVERIFY(form->isHidden());
    QVERIFY(m_tree->platform.messages.isEmpty());
    // Only the read mails moved, m001 and m003, to Saved; the unread m002 and m004 stay.
    QCOMPARE(names(MailFolder::Received), (QStringList{mailName(2), mailName(4)}));
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(3)}));

    // The position set with move is the one the probe reads back.
    const auto settings = settingsFromAnotherProcess();
    QCOMPARE(settings.value(QStringLiteral("Window/Left")), QStringLiteral("120"));
    QCOMPARE(settings.value(QStringLiteral("Window/Top")), QStringLiteral("90"));
}

void TestReceiveForm::closeEndsWhateverStaysAndNamesItOnce()
{
    // A name at the file system's limit whose place in Saved a folder takes:
    // it cannot stand there, nor can the next name, so a shorter one is made.
    const QString stuck = QStringLiteral("m002") + QString(251, QLatin1Char('x'));
    putMails(MailFolder::Received, 1, 1);
    putMail(MailFolder::Received, stuck, mailBytes("s", "stuck", "body"));
    // With m001 first, the rows run m001, the long m002xxx name, m003, m004, then m005 and m006
    // below.
    putMails(MailFolder::Received, 2, 3);
    QVERIFY(QDir().mkpath(folderPath(MailFolder::Saved) + QLatin1Char('/') + stuck));
    // Bigger than any typed mail; and one with holes where its blocks should be.
    const QByteArray big = mailBytes("b", "big", QByteArray(quill::ArchiveMailLimit, 'b'));
    putMail(MailFolder::Received, mailName(5), big);
    putMail(MailFolder::Received, mailName(6), mailBytes("h", "holes", "body"));
    // Truncating the small m006 up to 4 MiB (4 << 20 bytes) extends it with a hole at its end.
    QCOMPARE(::truncate(QFile::encodeName(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(6)).constData(),
                        4 << 20), 0);
    auto form = openForm();
    QVERIFY(form);
    for (const int row : {1, 2, 4, 5, 6}) // m003 stays unread
        clickRow(*form, row);
    form->move(120, 90);

    QVERIFY(form->close());
    QVERIFY(form->isHidden());
    // One box lists the two kept mails with their reasons; m003 is not named, because unread mails
    // simply stay.
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].caption, QStringLiteral("Quillbox Main"));
    QCOMPARE(m_tree->platform.messages[0].text,
             quill::KeptMailsText({{QFile::encodeName(mailName(5)), quill::KeptReason::TooLarge},
                                   {QFile::encodeName(mailName(6)), quill::KeptReason::Sparse}}));
    // In the box, each name is followed by two blanks and an opening parenthesis.
    QVERIFY(m_tree->platform.messages[0].text.contains(mailName(6) + QStringLiteral("  (")));
    QCOMPARE(names(MailFolder::Received), (QStringList{mailName(3), mailName(5), mailName(6)}));
    // The kept big mail is left byte for byte as it was.
    QCOMPARE(fileBytes(MailFolder::Received, mailName(5)), big);
    const QStringList saved = names(MailFolder::Saved);
    QCOMPARE(saved.size(), 3);
    QCOMPARE(saved.first(), mailName(1));
    QCOMPARE(saved.last(), mailName(4));
    // The stuck mail lands in Saved under a shorter name that still begins m002xxx, and its bytes
    // are unchanged.
    QVERIFY(saved[1].startsWith(QStringLiteral("m002xxx")));
    QVERIFY(saved[1].size() < stuck.size());
    QCOMPARE(fileBytes(MailFolder::Saved, saved[1]), mailBytes("s", "stuck", "body"));
    // The blocking directory is left in place.
    QVERIFY(QFileInfo(folderPath(MailFolder::Saved) + QLatin1Char('/') + stuck).isDir());
    const auto settings = settingsFromAnotherProcess();
    QCOMPARE(settings.value(QStringLiteral("Window/Left")), QStringLiteral("120"));
}

void TestReceiveForm::closeForLogoutWaitsForNoClick()
{
    // A signal or the session ending closes the window: what stays is not
    // announced in a box nobody would click, and is named at a later close.
    putMails(MailFolder::Received, 1, 1);
    putMail(MailFolder::Received, mailName(2), mailBytes("b", "big", QByteArray(quill::ArchiveMailLimit, 'b')));
    auto form = openForm();
    QVERIFY(form);
    clickRow(*form, 1);
    clickRow(*form, 2);
    // closeUnattended and then closeDone both succeed, with no box, even though m002 stays.
    QVERIFY(form->closeUnattended());
    QVERIFY(form->closeDone());
    QVERIFY(m_tree->platform.messages.isEmpty());
    QCOMPARE(names(MailFolder::Received), QStringList{mailName(2)});
    QCOMPARE(names(MailFolder::Saved), QStringList{mailName(1)});

    // A second form opens on the same tree; its ordinary close names m002 in its box.
    auto later = openForm();
    QVERIFY(later);
    clickRow(*later, 1);
    QVERIFY(later->close());
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QVERIFY(m_tree->platform.messages[0].text.contains(mailName(2)));
}

void TestReceiveForm::settingsFirstRunAndReadBack()
{
    {
        // On the first run the form opens at (64, 64), with the system beep and no wave file.
        auto form = openForm();
        QVERIFY(form);
        QCOMPARE(form->pos(), QPoint(64, 64));
        QVERIFY(form->UseWinBeep);
        QVERIFY(form->WaveFileName.isEmpty());
        form->move(150, 120);
        // The fields are set directly, and the close writes them out.
        form->UseWinBeep = false;
        form->WaveFileName = QStringLiteral("/sounds/着信.wav");
        QVERIFY(form->close());
    }
    const auto settings = settingsFromAnotherProcess();
    QCOMPARE(settings.value(QStringLiteral("Window/Left")), QStringLiteral("150"));
    QCOMPARE(settings.value(QStringLiteral("Window/Top")), QStringLiteral("120"));
    // The beep flag is stored as the text false.
    QCOMPARE(settings.value(QStringLiteral("ReceiveWave/WinBeep")), QStringLiteral("false"));
    QCOMPARE(settings.value(QStringLiteral("ReceiveWave/FileName")), QStringLiteral("/sounds/着信.wav"));

    auto again = openForm();
    QVERIFY(again);
    // A new form reads the stored values back.
    QCOMPARE(again->pos(), QPoint(150, 120));
    QVERIFY(!again->UseWinBeep);
    QCOMPARE(again->WaveFileName, QStringLiteral("/sounds/着信.wav"));
}

void TestReceiveForm::aboutBoxOpensBesideTheWindow()
{
    auto form = openForm();
    QVERIFY(form);
    // The about box is a local object handed to the form as a raw pointer; the case hides it
    // before the box goes out of scope.
    mailbox::TAboutBox about;
    form->AboutBox = &about;
    form->move(200, 100);
    form->MenuAbout->trigger();
    QVERIFY(about.isVisible());
    // It opens 64 pixels to the right of and below the window: (200, 100) gives (264, 164).
    QCOMPARE(about.pos(), QPoint(264, 164));
    about.move(10, 10);
    form->move(300, 40);
    form->MenuAbout->trigger(); // each time, from where the window is now
    // After the window moves to (300, 40) the box is placed anew at (364, 104), whatever place it
    // was moved to.
    QCOMPARE(about.pos(), QPoint(364, 104));
    about.hide();
}

void TestReceiveForm::composerStarts()
{
    // This name contains a blank, to check that it stays inside one argument.
    putMail(MailFolder::Received, QStringLiteral("a b.TXT"),
            mailBytes("a_very_long_sender_name", "two  words", "text"));
    putMail(MailFolder::Received, mailName(2), mailBytes("hanako", "", "text"));
    // The subject of this Sended mail is given as raw non-ASCII bytes and must reach the composer
    // unchanged.
    putMail(MailFolder::Sended, mailName(3),
            mailBytes("taro", "\x8c\x8f\x96\xbc \x82\xa0", "text")); // 件名 あ
    auto form = openForm();
    QVERIFY(form);
    // Every start is expected to run QUB_S from the platform directory.
    const QString composer = m_tree->platform.dir + QStringLiteral("QUB_S");
    using Args = QList<QByteArray>;

    // This makes five starts in order: Mail, MenuMail, Reply on row 1, PopReply on row 2, then
    // Forward in Sended.
    QTest::mouseClick(form->Mail, Qt::LeftButton);
    form->MenuMail->trigger();
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    clickRow(*form, 2);
    form->PopReply->trigger();
    QTest::mouseClick(form->SendedFolderBtn, Qt::LeftButton);
    QTest::mouseClick(form->Forward, Qt::LeftButton);

    QCOMPARE(m_tree->platform.starts.size(), 5);
    for (const auto &start : m_tree->platform.starts)
        QCOMPARE(start.program, composer);
    // New mail passes no arguments.
    QCOMPARE(m_tree->platform.starts[0].arguments, Args{});
    QCOMPARE(m_tree->platform.starts[0].workingDirectory, m_tree->platform.dir);
    QCOMPARE(m_tree->platform.starts[1].arguments, Args{});
    // Sender cut to 18 bytes; a blank in the name stays inside argument 1.
    QCOMPARE(m_tree->platform.starts[2].arguments,
             (Args{"\\Received\\a b.TXT", "a_very_long_sender", "two", "words"}));
    // The filling blanks are gone; an empty subject adds nothing.
    QCOMPARE(m_tree->platform.starts[3].arguments, (Args{"\\Received\\m002.TXT", "hanako"}));
    // Forward passes the path, the fixed marker ***Tensou***, and the subject's words as raw
    // bytes, split at the blank.
    QCOMPARE(m_tree->platform.starts[4].arguments,
             (Args{"\\Sended\\m003.TXT", "***Tensou***", "\x8c\x8f\x96\xbc", "\x82\xa0"}));
    QCOMPARE(m_tree->platform.starts[4].workingDirectory, m_tree->platform.dir);
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestReceiveForm::replyCutsTheSenderAtTheClick()
{
    // After the listing, m001 is rewritten with a different sender.
    putMail(MailFolder::Received, mailName(1), mailBytes("first", "s", "text"));
    auto form = openForm();
    QVERIFY(form);
    putMail(MailFolder::Received, mailName(1), mailBytes("changed", "s", "text"));
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QCOMPARE(m_tree->platform.starts.size(), 1);
    // The reply takes the sender from the file as it is at the moment of the click.
    QCOMPARE(m_tree->platform.starts[0].arguments.value(1), QByteArray("changed"));

    // Reading goes by full path: a current directory moved elsewhere (a
    // file dialog, say) changes nothing.
    QDir::setCurrent(QDir::tempPath());
    QTest::mouseClick(form->Forward, Qt::LeftButton);
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QCOMPARE(m_tree->platform.starts.size(), 3);
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestReceiveForm::forgedSenderIsMarkedAndGenuineShowsAsBefore()
{
    if (::geteuid() != 0)
        QSKIP("giving mail files to other accounts needs root");
    constexpr uid_t taro = 1001, jiro = 1002;
    // The platform maps the two uids to the account names that appear in the marks.
    m_tree->platform.accountsByUid = {{taro, "taro"}, {jiro, "jiro"}};
    // putAs writes mail i with the given From line and makes writer the file's owner, leaving the
    // group as it is.
    const auto putAs = [&](int i, const QByteArray &from, uid_t writer) {
        putMail(MailFolder::Received, mailName(i),
                mailBytes(from, "subject " + QByteArray::number(i), "body " + QByteArray::number(i)));
        const QByteArray path = QFile::encodeName(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(i));
        QCOMPARE(::chown(path.constData(), writer, gid_t(-1)), 0);
    };
    putAs(1, "taro", taro);
    putAs(2, "taro", jiro);
    putAs(3, "nobody", jiro);
    auto form = openForm();
    QVERIFY(form);
    MailGridModel *cells = form->MailBox2->cells();
    const QString blanks(14, QLatin1Char(' '));
    // A genuine sender is padded to 18 characters like any other. A file whose owner differs from
    // its From name shows the owner followed by the From name in brackets, even when that From
    // name has no account.
    QCOMPARE(column(*form, 3), (QStringList{QStringLiteral("taro") + blanks, QStringLiteral("※jiro（taro）"),
                                            QStringLiteral("※jiro（nobody）")}));
    // The unread marks and every other column are as ever.
    QCOMPARE(column(*form, 0), (QStringList{QStringLiteral("  *"), QStringLiteral("  *"), QStringLiteral("  *")}));
    QCOMPARE(column(*form, 4), (QStringList{QStringLiteral("subject 1"), QStringLiteral("subject 2"),
                                            QStringLiteral("subject 3")}));
    // Colour only on a marked sender.
    QCOMPARE(cells->data(cells->index(0, 3), Qt::ForegroundRole), QVariant());
    // Only the sender cell of a marked row gets MarkedSenderColor; other cells and genuine rows
    // carry no foreground.
    QCOMPARE(cells->data(cells->index(1, 3), Qt::ForegroundRole), QVariant(mailbox::MarkedSenderColor));
    QCOMPARE(cells->data(cells->index(1, 4), Qt::ForegroundRole), QVariant());
    // What a screen reader is told.
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(form->MailBox2);
    QVERIFY(grid && grid->tableInterface());
    QAccessibleInterface *forgedCell = grid->tableInterface()->cellAt(1, 3);
    QVERIFY(forgedCell);
    QCOMPARE(forgedCell->text(QAccessible::Name), QStringLiteral("※jiro（taro）"));

    // The pane: the genuine mail as ever, the forged one with its notice.
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 1\n"));
    clickRow(*form, 2);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("このメールは jiro が書きました（差出人 : taro）\nbody 2\n"));
    // The pane with its notice line uses the same font as Memo1.
    QCOMPARE(form->Memo2->font(), form->Memo1->font());
    // A reply still goes to the sender the From line names.
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QCOMPARE(m_tree->platform.starts.size(), 1);
    QCOMPARE(m_tree->platform.starts[0].arguments.value(1), QByteArray("taro"));

    // Pixel for pixel: the genuine row draws exactly as without any check;
    // the marked one does not.
    const auto rowImage = [&](int gridRow) {
        const QRect rect = form->MailBox2->visualRect(cells->index(gridRow - 1, 3));
        return form->MailBox2->viewport()->grab(rect).toImage();
    };
    // Grabs the sender cells of row 1 (genuine) and row 3 (forged), then turns the writer check
    // off and repaints.
    const QImage genuine = rowImage(1), forged = rowImage(3);
    cells->setWriterCheck(nullptr);
    form->MailBox2->viewport()->repaint();
    // The genuine row must be unchanged pixel for pixel, and the forged row must now draw
    // differently.
    QCOMPARE(rowImage(1), genuine);
    QVERIFY(rowImage(3) != forged);

    // After the close, in Saved, the copies are the reader's own: the mark
    // comes from what the close recorded.
    clickRow(*form, 1);
    QVERIFY(form->close());
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(2)}));
    // The buffer is zero-filled and longer than the four bytes read, so QByteArray(record) stops
    // right after them.
    char record[16] = {};
    const QByteArray saved2 = QFile::encodeName(folderPath(MailFolder::Saved) + QLatin1Char('/') + mailName(2));
    QCOMPARE(::getxattr(saved2.constData(), quill::WriterAttribute, record, sizeof record), ssize_t(4));
    // The close recorded the writer's uid, 1002, as text in the attribute.
    QCOMPARE(QByteArray(record), QByteArray("1002"));
    form = openForm();
    QVERIFY(form);
    // Received now holds only m003, which is still marked.
    QCOMPARE(column(*form, 3), QStringList{QStringLiteral("※jiro（nobody）")});
    QTest::mouseClick(form->SavedFolderBtn, Qt::LeftButton);
    // In Saved the copies are the reader's own files, yet m002 stays marked because of the
    // recorded attribute.
    QCOMPARE(column(*form, 3), (QStringList{QStringLiteral("taro") + blanks, QStringLiteral("※jiro（taro）")}));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("body 1\n"));
    clickRow(*form, 2);
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("このメールは jiro が書きました（差出人 : taro）\nbody 2\n"));
    QVERIFY(m_tree->platform.messages.isEmpty());
}

void TestReceiveForm::composerStartFailures()
{
    auto form = openForm();
    QVERIFY(form);
    // Empty list: Reply and Forward start nothing and say nothing.
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QTest::mouseClick(form->Forward, Qt::LeftButton);
    QVERIFY(m_tree->platform.starts.isEmpty());
    QVERIFY(m_tree->platform.messages.isEmpty());

    // With starts made to fail, New mail reports that the composer could not be started.
    m_tree->platform.startSucceeds = false;
    QTest::mouseClick(form->Mail, Qt::LeftButton);
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text, QStringLiteral("QUB_S.EXE を起動できません."));
    QCOMPARE(m_tree->platform.messages[0].caption, QStringLiteral("Quillbox Main"));
    QCOMPARE(m_tree->platform.messages[0].icon, MessageIcon::Error);

    // A mail emptied after the listing: no line to take the sender from.
    m_tree->platform.startSucceeds = true;
    putMails(MailFolder::Received, 1);
    // Lists m001, then empties the file without the form's knowledge.
    QTest::mouseClick(form->ReceivedFolderBtn, Qt::LeftButton);
    putMail(MailFolder::Received, mailName(1), QByteArray());
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QCOMPARE(m_tree->platform.messages.size(), 2);
    // With no line to take the sender from, Reply reports index 0 out of range.
    QCOMPARE(m_tree->platform.messages[1].text,
             quill::ErrorBoxText(quill::MailError::indexOutOfRange(0).message()));
    QFile::remove(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(1));
    // Once the file is removed, Reply reports that m001 cannot be opened.
    QTest::mouseClick(form->Reply, Qt::LeftButton);
    QCOMPARE(m_tree->platform.messages.size(), 3);
    QCOMPARE(m_tree->platform.messages[2].text,
             quill::ErrorBoxText(quill::MailError::cannotOpen(mailName(1)).message()));
    QCOMPARE(m_tree->platform.starts.size(), 1); // only the failed New mail
}

QTEST_MAIN(TestReceiveForm)
#include "tst_receive_form.moc"

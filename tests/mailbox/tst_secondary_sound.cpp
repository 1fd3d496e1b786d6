// The arrival-sound dialog: its layout, the UseWinBeep invariant kept at
// each close, the wave file choice and the test button.

#include "mailbox/ReceiveForm.h"
#include "mailbox/WaveSet.h"
#include "support/FakePlatform.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <memory>

using mailbox::TForm1;
using mailbox::TForm2;

namespace {

// Records what each file dialog was opened with.
class DialogPlatform : public quill::test::FakePlatform
{
public:
    struct Request
    {
        QString caption;
        QString filter;
        QString selected;
    };
    QList<Request> requests;

    QString openFileName(QWidget *parent, const QString &caption, const QString &filter,
                         const QString &selected) override
    {
        requests.append({caption, filter, selected});
        return FakePlatform::openFileName(parent, caption, filter, selected);
    }
};

enum class CloseBy { OkButton, CloseBox, Escape };

} // namespace

Q_DECLARE_METATYPE(CloseBy)

class TestSecondarySound : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layoutAndFirstPosition();
    void checkBoxStartsFromUseWinBeep_data();
    void checkBoxStartsFromUseWinBeep();
    void closeAppliesCheckBoxAndKeepsInvariant_data();
    void closeAppliesCheckBoxAndKeepsInvariant();
    void checkBoxNotRefreshedWhenShownAgain();
    void chosenFileCountsAtOnceAndKeepsCheckBox();
    void cancelledDialogChangesNothing();
    void testButtonPlaysOnlyAChosenFile();
    void programClosingDoesNotApplyCheckBox();

private:
    // A main window prepared on an empty mail tree, with the sound fields
    // as a start-up would have read them.
    void makeForm1(bool useWinBeep, const QString &waveFile);
    void closeDialog(TForm2 &dialog, CloseBy how);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DialogPlatform> m_platform;
    std::unique_ptr<TForm1> m_form1;
};

void TestSecondarySound::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_platform = std::make_unique<DialogPlatform>();
    m_platform->dir = m_dir->path() + QLatin1Char('/');
}

void TestSecondarySound::cleanup()
{
    m_form1.reset();
    // Nothing here may have raised an error box.
    QVERIFY2(m_platform->messages.isEmpty(),
             qPrintable(m_platform->messages.value(0).text));
    m_platform.reset();
    m_dir.reset();
}

void TestSecondarySound::makeForm1(bool useWinBeep, const QString &waveFile)
{
    m_form1 = std::make_unique<TForm1>();
    m_form1->UseWinBeep = useWinBeep;
    m_form1->WaveFileName = waveFile;
}

void TestSecondarySound::closeDialog(TForm2 &dialog, CloseBy how)
{
    switch (how) {
    case CloseBy::OkButton:
        QTest::mouseClick(dialog.Button3, Qt::LeftButton);
        break;
    case CloseBy::CloseBox: {
        // What the window system sends for the title bar's close box.
        QCloseEvent event;
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(&dialog, &event); // sendEvent would clear the spontaneous flag
        QVERIFY(event.isAccepted());
        dialog.hide();
        break;
    }
    case CloseBy::Escape:
        QTest::keyClick(&dialog, Qt::Key_Escape);
        break;
    }
}

void TestSecondarySound::layoutAndFirstPosition()
{
    makeForm1(true, QString());
    TForm2 dialog(m_form1.get());
    QVERIFY(dialog.isHidden()); // created hidden
    QCOMPARE(dialog.windowTitle(), QStringLiteral("着信音設定"));
    QVERIFY(!dialog.isModal());

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.size(), QSize(177, 100));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize()); // fixed border
    QCOMPARE(dialog.pos(), QPoint(234, 106));

    const struct
    {
        QWidget *control;
        QString caption;
        QRect geometry;
    } controls[] = {
        {dialog.Button1, QStringLiteral("Wave &Set"), QRect(8, 40, 75, 25)},
        {dialog.Button2, QStringLiteral("&Test"), QRect(96, 40, 75, 25)},
        {dialog.CheckBox1, QStringLiteral("Windows &Beep を使用"), QRect(8, 16, 137, 17)},
        {dialog.Button3, QStringLiteral("&OK"), QRect(96, 72, 75, 25)},
    };
    for (const auto &c : controls) {
        if (c.control == dialog.CheckBox1) {
            // Placed as laid out; wider only where the font needs it.
            QCOMPARE(c.control->pos(), c.geometry.topLeft());
            QCOMPARE(c.control->height(), c.geometry.height());
            QVERIFY(c.control->width() >= c.geometry.width());
            QVERIFY(c.control->width() >= c.control->sizeHint().width());
            QVERIFY(c.control->geometry().right() < dialog.width());
        } else {
            QCOMPARE(c.control->geometry(), c.geometry);
        }
        const auto *button = qobject_cast<const QAbstractButton *>(c.control);
        QVERIFY(button);
        QCOMPARE(button->text(), c.caption);
    }
    // Keyboard order as laid out: Wave Set, Test, the check box, OK.
    QCOMPARE(dialog.Button1->nextInFocusChain(), dialog.Button2);
    QCOMPARE(dialog.Button2->nextInFocusChain(), dialog.CheckBox1);
    QCOMPARE(dialog.CheckBox1->nextInFocusChain(), dialog.Button3);

    // Closing only hides it; shown again, it stays where the user left it.
    dialog.move(300, 200);
    closeDialog(dialog, CloseBy::OkButton);
    QVERIFY(dialog.isHidden());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.pos(), QPoint(300, 200));
}

void TestSecondarySound::checkBoxStartsFromUseWinBeep_data()
{
    QTest::addColumn<bool>("useWinBeep");
    QTest::newRow("beep") << true;
    QTest::newRow("wave") << false;
}

void TestSecondarySound::checkBoxStartsFromUseWinBeep()
{
    QFETCH(bool, useWinBeep);
    makeForm1(useWinBeep, QStringLiteral("/sounds/chime.wav"));
    TForm2 dialog(m_form1.get());
    QCOMPARE(dialog.CheckBox1->isChecked(), useWinBeep);
}

void TestSecondarySound::closeAppliesCheckBoxAndKeepsInvariant_data()
{
    QTest::addColumn<QString>("waveFile");
    QTest::addColumn<bool>("boxChecked");
    QTest::addColumn<CloseBy>("how");
    QTest::addColumn<bool>("expectedBeep");

    const QString wave = QStringLiteral("/sounds/chime.wav");
    // No wave file: whatever the box says, the beep stays on.
    QTest::newRow("cleared, no file, OK") << QString() << false << CloseBy::OkButton << true;
    QTest::newRow("cleared, no file, close box") << QString() << false << CloseBy::CloseBox << true;
    QTest::newRow("cleared, no file, Escape") << QString() << false << CloseBy::Escape << true;
    QTest::newRow("marked, no file") << QString() << true << CloseBy::OkButton << true;
    // With a wave file the box decides.
    QTest::newRow("cleared, file, OK") << wave << false << CloseBy::OkButton << false;
    QTest::newRow("cleared, file, close box") << wave << false << CloseBy::CloseBox << false;
    QTest::newRow("cleared, file, Escape") << wave << false << CloseBy::Escape << false;
    QTest::newRow("marked, file, close box") << wave << true << CloseBy::CloseBox << true;
}

void TestSecondarySound::closeAppliesCheckBoxAndKeepsInvariant()
{
    QFETCH(QString, waveFile);
    QFETCH(bool, boxChecked);
    QFETCH(CloseBy, how);
    QFETCH(bool, expectedBeep);

    // Start from the opposite of the expected result, so that the close
    // must change it.
    makeForm1(!expectedBeep, waveFile);
    TForm2 dialog(m_form1.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.CheckBox1->setChecked(boxChecked);
    QCOMPARE(m_form1->UseWinBeep, !expectedBeep); // the box alone changes nothing

    closeDialog(dialog, how);
    QVERIFY(dialog.isHidden());
    QCOMPARE(m_form1->UseWinBeep, expectedBeep);
    QCOMPARE(m_form1->WaveFileName, waveFile); // closing never empties the file
}

void TestSecondarySound::checkBoxNotRefreshedWhenShownAgain()
{
    makeForm1(true, QString());
    TForm2 dialog(m_form1.get());
    dialog.show();
    dialog.CheckBox1->setChecked(false);
    closeDialog(dialog, CloseBy::OkButton);
    QCOMPARE(m_form1->UseWinBeep, true); // forced: no file

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.CheckBox1->isChecked(), false); // as left, not as UseWinBeep is
}

void TestSecondarySound::chosenFileCountsAtOnceAndKeepsCheckBox()
{
    makeForm1(true, QStringLiteral("/from/settings.wav"));
    TForm2 dialog(m_form1.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    m_platform->nextFileName = QStringLiteral("/sounds/first.wav");
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    // In the main window at once, with the dialog still open.
    QVERIFY(dialog.isVisible());
    QCOMPARE(m_form1->WaveFileName, QStringLiteral("/sounds/first.wav"));
    // The box stays marked, so the checker keeps using the beep.
    QVERIFY(dialog.CheckBox1->isChecked());
    QCOMPARE(m_form1->UseWinBeep, true);

    m_platform->nextFileName = QStringLiteral("/sounds/second.wav");
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    QCOMPARE(m_form1->WaveFileName, QStringLiteral("/sounds/second.wav"));

    // The first dialog of the run preselects nothing (not the file from the
    // settings); each later one the file chosen last.
    QCOMPARE(m_platform->requests.size(), 2);
    for (const auto &request : std::as_const(m_platform->requests)) {
        QCOMPARE(request.caption, QStringLiteral("着信音設定"));
        QCOMPARE(request.filter, QStringLiteral("Wave File (*.wav)"));
    }
    QCOMPARE(m_platform->requests[0].selected, QString());
    QCOMPARE(m_platform->requests[1].selected, QStringLiteral("/sounds/first.wav"));
    QVERIFY(m_platform->wavesPlayed.isEmpty());
}

void TestSecondarySound::cancelledDialogChangesNothing()
{
    makeForm1(false, QStringLiteral("/sounds/kept.wav"));
    TForm2 dialog(m_form1.get());
    dialog.show();

    m_platform->nextFileName = QStringLiteral("/sounds/chosen.wav");
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    m_platform->nextFileName.clear(); // cancelled
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);

    QCOMPARE(m_form1->WaveFileName, QStringLiteral("/sounds/chosen.wav"));
    QCOMPARE(m_platform->requests.value(1).selected, QStringLiteral("/sounds/chosen.wav"));
    QCOMPARE(m_form1->UseWinBeep, false);
    QCOMPARE(dialog.CheckBox1->isChecked(), false);
}

void TestSecondarySound::testButtonPlaysOnlyAChosenFile()
{
    makeForm1(false, QString());
    TForm2 dialog(m_form1.get());
    dialog.show();

    // No file: nothing, whether the box is cleared or marked.
    for (bool box : {false, true}) {
        dialog.CheckBox1->setChecked(box);
        QTest::mouseClick(dialog.Button2, Qt::LeftButton);
    }
    QVERIFY(m_platform->wavesPlayed.isEmpty());
    QCOMPARE(m_platform->beeps, 0);

    // A file plays, also while the box is marked.
    m_platform->nextFileName = QStringLiteral("/sounds/chime.wav");
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    QTest::mouseClick(dialog.Button2, Qt::LeftButton);
    QCOMPARE(m_platform->wavesPlayed, QStringList{QStringLiteral("/sounds/chime.wav")});
    QCOMPARE(m_platform->beeps, 0);
    QVERIFY(dialog.isVisible()); // testing does not close
}

void TestSecondarySound::programClosingDoesNotApplyCheckBox()
{
    // When the program ends with the dialog open, the chosen file counts and
    // the check box does not.
    makeForm1(true, QString());
    TForm2 dialog(m_form1.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    m_platform->nextFileName = QStringLiteral("/sounds/chime.wav");
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    dialog.CheckBox1->setChecked(false);

    QVERIFY(dialog.close()); // the program's own close, as at the end of a session
    QVERIFY(dialog.isHidden());
    QCOMPARE(m_form1->UseWinBeep, true);
    QCOMPARE(m_form1->WaveFileName, QStringLiteral("/sounds/chime.wav"));
}

QTEST_MAIN(TestSecondarySound)
#include "tst_secondary_sound.moc"

// The checker's window driven in-process, with the desktop replaced by
// FakePlatform: the listing of Received, the sound, the blinking label, the
// placement and the start of the mailbox program at the end.
#include "checker/QUB_Check.h"
#include "mailstore/Settings.h"
#include "platform/AppSupport.h"
#include "support/FakePlatform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using checker::TForm1;
using quill::test::FakePlatform;

namespace {

// The label texts start-up is expected to show: the first when nothing is counted in Received, the
// second when at least one entry is.
const QString NoMail = QStringLiteral("新しいメールはありません");
const QString MailWaiting = QStringLiteral("メールが届いています");

// Both paths are resolved through links and dot segments before comparing. A path that does not
// exist resolves to empty, so it is never equal to anything, not even to another missing path.
bool canonicalEqual(const QString &a, const QString &b)
{
    return !QFileInfo(a).canonicalFilePath().isEmpty()
        && QFileInfo(a).canonicalFilePath() == QFileInfo(b).canonicalFilePath();
}

} // namespace

class CheckerWindowTest : public QObject
{
    Q_OBJECT

private:
    // All three are rebuilt in init for each test, so every test gets its own program folder, its
    // own fake desktop and the starting directory recorded once.
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<FakePlatform> fake;
    QString startDir;

    // Ends in a slash. This is the form that TForm1::ProgramDir is compared against and that the
    // expected path of the started program is built on.
    QString programDir() const { return tmp->path() + QStringLiteral("/"); }
    // This is taro's Received folder under the temporary program folder, and it is where the
    // checker lists entries. The firstRun test expects taro to be the user the fake reports by
    // default.
    QString received() const { return tmp->path() + QStringLiteral("/UserMail/taro/Received"); }

    // Missing parent folders are made first, so a file can be put into Received before the checker
    // has created it. A failed open ends only this helper, because QVERIFY returns from it, not
    // from the calling test.
    void writeFile(const QString &path, const QByteArray &bytes = "Date: 2001/11/05\r\n")
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Drops one entry with a mailbox-style name into Received, for tests that only need the count
    // to be above zero.
    void putMail() { writeFile(received() + QStringLiteral("/[2001115-93745]hanako.TXT")); }

private slots:
    void initTestCase()
    {
        quill::InstallJapaneseFonts();
        // Recorded once so that cleanup can return here after the checker has made Received the
        // current directory.
        startDir = QDir::currentPath();
    }

    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        fake = std::make_unique<FakePlatform>();
        // The fake reports the temporary folder as the program folder, so Received and the started
        // program both resolve inside it.
        fake->dir = programDir();
        // Clears the per-user settings that the settings store reads, so a value written by one
        // test cannot change the sound or start-up of the next.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                  QStringLiteral("QUB"))
            .clear();
    }

    void cleanup()
    {
        // The checker leaves Received current; step out before it is removed.
        QDir::setCurrent(startDir);
        // The fake is dropped before the temporary folder it points into is removed.
        fake.reset();
        tmp.reset();
    }

    // No Received folder exists yet. Building the form creates it, counts nothing, makes no sound
    // or box, and arms the 3-second timer.
    void firstRunCreatesReceivedAndEndsQuietly()
    {
        TForm1 form;
        form.show();

        QVERIFY(QFileInfo(received()).isDir());
        QCOMPARE(form.UserName, QStringLiteral("taro"));
        QCOMPARE(form.ProgramDir, programDir());
        QCOMPARE(form.MailCount, 0);
        QCOMPARE(form.Label1->text(), NoMail);
        QCOMPARE(fake->beeps, 0);
        QVERIFY(fake->wavesPlayed.isEmpty());
        QVERIFY(fake->messages.isEmpty());
        QVERIFY(form.Timer1->isActive());
        QCOMPARE(form.Timer1->interval(), 3000);

        // Firing the timer by hand with nothing counted stops it and hides the window without
        // starting the mailbox program.
        form.Timer1Timer();
        QVERIFY(fake->starts.isEmpty());
        QVERIFY(!form.Timer1->isActive());
        QVERIFY(!form.isVisible());
    }

    // Any visible file counts, whatever its name, while hidden files and sub-folders do not. For
    // example, a mail plus .notes plus the folder old counts 1.
    void countsWhatTheListingShows_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<int>("count");

        const QString mail = QStringLiteral("[2001115-93745]hanako.TXT");
        QTest::newRow("one mail") << QStringList{mail} << QStringList{} << 1;
        QTest::newRow("a stray notes file") << QStringList{QStringLiteral("notes.txt")}
                                            << QStringList{} << 1;
        QTest::newRow("mail and notes") << QStringList{mail, QStringLiteral("notes.txt")}
                                        << QStringList{} << 2;
        QTest::newRow("only a hidden file") << QStringList{QStringLiteral(".notes")}
                                            << QStringList{} << 0;
        QTest::newRow("only a folder") << QStringList{} << QStringList{QStringLiteral("old")} << 0;
        QTest::newRow("mail beside hidden file and folder")
            << QStringList{mail, QStringLiteral(".notes")} << QStringList{QStringLiteral("old")}
            << 1;
    }

    void countsWhatTheListingShows()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(int, count);
        // Received is made before the form, so the listing sees exactly the entries below.
        QVERIFY(QDir().mkpath(received()));
        for (const QString &name : files)
            writeFile(received() + QLatin1Char('/') + name);
        for (const QString &name : folders)
            QVERIFY(QDir().mkpath(received() + QLatin1Char('/') + name));

        TForm1 form;
        form.show();
        QCOMPARE(form.MailCount, count);
        QCOMPARE(form.Label1->text(), count > 0 ? MailWaiting : NoMail);
        // Nothing is stored in settings, so the default arrival sound is one beep, made only when
        // the count is above zero.
        QCOMPARE(fake->beeps, count > 0 ? 1 : 0);

        form.Timer1Timer();
        if (count == 0) {
            QVERIFY(fake->starts.isEmpty());
        } else {
            QCOMPARE(fake->starts.size(), 1);
            const FakePlatform::Start &start = fake->starts.constFirst();
            // The mailbox program is the program folder plus QUB, started with no arguments.
            QCOMPARE(start.program, programDir() + QStringLiteral("QUB"));
            QVERIFY(start.arguments.isEmpty());
            // Started in the program folder: the listing changes no directory.
            QVERIFY2(canonicalEqual(start.workingDirectory, programDir()),
                     qPrintable(start.workingDirectory));
        }
        // The window is hidden after the timer whether or not a program was started.
        QVERIFY(!form.isVisible());
    }

    // A stored WinBeep of true wins over a stored file. The file plays only when WinBeep is false
    // and the name is non-empty. With no mail there is no sound at all, even with a file set.
    void arrivalSound_data()
    {
        QTest::addColumn<bool>("mail");
        QTest::addColumn<std::optional<bool>>("winBeep");    // nullopt: not stored
        QTest::addColumn<std::optional<QString>>("fileName"); // nullopt: not stored
        QTest::addColumn<int>("beeps");
        QTest::addColumn<QStringList>("waves");

        const QString wave = QStringLiteral("/home/hanako/sounds/arrival.wav");
        QTest::newRow("nothing stored: beep") << true << std::optional<bool>{}
                                              << std::optional<QString>{} << 1 << QStringList{};
        QTest::newRow("beep and a file: beep only")
            << true << std::optional<bool>(true) << std::optional<QString>(wave) << 1
            << QStringList{};
        QTest::newRow("no beep, a file: the file plays")
            << true << std::optional<bool>(false) << std::optional<QString>(wave) << 0
            << QStringList{wave};
        QTest::newRow("no beep, no file: silence")
            << true << std::optional<bool>(false) << std::optional<QString>(QString()) << 0
            << QStringList{};
        QTest::newRow("no mail: silence")
            << false << std::optional<bool>(false) << std::optional<QString>(wave) << 0
            << QStringList{};
    }

    void arrivalSound()
    {
        QFETCH(bool, mail);
        QFETCH(std::optional<bool>, winBeep);
        QFETCH(std::optional<QString>, fileName);
        QFETCH(int, beeps);
        QFETCH(QStringList, waves);
        {
            // The store lives only in this block, so it is gone before the form is built and reads
            // the settings.
            quill::SettingsStore settings;
            if (winBeep)
                settings.writeBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), *winBeep);
            if (fileName)
                settings.writeString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"),
                                     *fileName);
        }
        if (mail)
            putMail();

        // The form is never shown, because the sound is already chosen while it is being built.
        TForm1 form;
        QCOMPARE(fake->beeps, beeps);
        QCOMPARE(fake->wavesPlayed, waves);
        QVERIFY(fake->messages.isEmpty());
    }

    // Received cannot be listed in two ways: UserMail is a plain file, so the folder path under it
    // cannot exist, or there is no user name at all.
    void unlistableReceivedShowsErrorThenNoMail_data()
    {
        QTest::addColumn<bool>("userMailIsFile");
        QTest::addColumn<bool>("hasUser");
        QTest::newRow("UserMail is a plain file") << true << true;
        QTest::newRow("no log-on name") << false << false;
    }

    void unlistableReceivedShowsErrorThenNoMail()
    {
        QFETCH(bool, userMailIsFile);
        QFETCH(bool, hasUser);
        if (userMailIsFile)
            writeFile(tmp->path() + QStringLiteral("/UserMail"), "not a folder");
        if (!hasUser)
            fake->user.reset();

        TForm1 form;
        form.show();

        // Exactly one error box appears, with the checker's caption. Start-up then carries on as
        // if no mail were waiting.
        QCOMPARE(fake->messages.size(), 1);
        const FakePlatform::Message &box = fake->messages.constFirst();
        QCOMPARE(box.caption, QStringLiteral("QUB Mail Checker"));
        QCOMPARE(box.icon, quill::MessageIcon::Error);
        QVERIFY(!box.text.isEmpty());

        QCOMPARE(form.MailCount, 0);
        QCOMPARE(form.Label1->text(), NoMail);
        QCOMPARE(fake->beeps, 0);
        QVERIFY(form.Timer1->isActive());

        // Ending after the timer adds no second box.
        form.Timer1Timer();
        QVERIFY(fake->starts.isEmpty());
        QVERIFY(!form.isVisible());
        QCOMPARE(fake->messages.size(), 1);
    }

    // A list stored under ReceiveWave/WinBeep cannot be read as a plain value, so the store
    // reports the key instead of using it.
    void unreadableSettingIsReportedAndStartUpGoesOn()
    {
        // A list is not text: the settings store refuses to read it.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                  QStringLiteral("QUB"))
            .setValue(QStringLiteral("ReceiveWave/WinBeep"),
                      QStringList{QStringLiteral("a"), QStringLiteral("b")});
        putMail();

        TForm1 form;

        QCOMPARE(fake->messages.size(), 1);
        // The box text names the key that could not be read.
        QCOMPARE(fake->messages.constFirst().text, QStringLiteral("'WinBeep' のﾃﾞｰﾀ型が不正です."));
        QCOMPARE(fake->messages.constFirst().caption, QStringLiteral("QUB Mail Checker"));
        // The rest of start-up still runs, with the default sound, and the
        // checker still ends.
        QCOMPARE(form.MailCount, 1);
        QCOMPARE(form.Label1->text(), MailWaiting);
        // The unreadable key falls back to the default sound, which is one beep for the one mail.
        QCOMPARE(fake->beeps, 1);
        QVERIFY(form.Timer1->isActive());
    }

    // The window is 200 by 48. For 1024 x 768 the top-left is (1024−200)/2 = 412 and (768−48)/2 =
    // 360. For 1023 x 767 it is 411.5 and 359.5, cut to 411 and 359. For 159 x 39 it is −20.5 and
    // −4.5, which truncate toward zero to −20 and −4. A screen starting at x 1024 gives 1024+540 =
    // 1564.
    void centredOnScreen_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QPoint>("topLeft");
        QTest::newRow("1024 x 768") << QRect(0, 0, 1024, 768) << QPoint(412, 360);
        QTest::newRow("odd sizes round down") << QRect(0, 0, 1023, 767) << QPoint(411, 359);
        QTest::newRow("smaller than the window: toward zero")
            << QRect(0, 0, 159, 39) << QPoint(-20, -4);
        QTest::newRow("primary screen right of another")
            << QRect(1024, 0, 1280, 1024) << QPoint(1564, 488);
    }

    void centredOnScreen()
    {
        QFETCH(QRect, screen);
        QFETCH(QPoint, topLeft);
        fake->screen = screen;

        TForm1 form;
        form.show();
        // The window has no frame, so the frame geometry is the 200 by 48 window itself.
        QCOMPARE(form.frameGeometry().topLeft(), topLeft);
        QCOMPARE(form.frameGeometry().size(), QSize(200, 48));
        QCOMPARE(form.windowTitle(), QStringLiteral("QUB Mail Checker"));
        QVERIFY(form.windowFlags().testFlag(Qt::FramelessWindowHint));
    }

    void labelBlinks_data()
    {
        QTest::addColumn<bool>("mail");
        QTest::newRow("mail waiting") << true;
        QTest::newRow("no mail") << false;
    }

    void labelBlinks()
    {
        QFETCH(bool, mail);
        if (mail)
            putMail();

        TForm1 form;
        // The label is at a fixed place inside the banner. Its width must be at least the pixel
        // advance of whichever text start-up chose.
        QCOMPARE(form.Label1->pos(), QPoint(38, 34));
        // The label is sized to the text that start-up put there.
        QVERIFY(form.Label1->width()
                >= QFontMetrics(form.Label1->font()).horizontalAdvance(form.Label1->text()));
        // Timer2 runs from construction. Each tick of 250 ms flips whether the label is hidden, as
        // the two manual calls below show.
        QVERIFY(form.Timer2->isActive());
        QCOMPARE(form.Timer2->interval(), 250);

        // It already blinks before the window is shown.
        QVERIFY(!form.Label1->isHidden());
        form.Timer2Timer();
        QVERIFY(form.Label1->isHidden());
        form.Timer2Timer();
        QVERIFY(!form.Label1->isHidden());

        // And by itself once shown.
        form.show();
        // These wait up to 2 s each while the event loop runs, so real Timer2 ticks must both hide
        // and show the label again.
        QTRY_VERIFY_WITH_TIMEOUT(form.Label1->isHidden(), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(form.Label1->isVisible(), 2000);
    }

    void startsMailboxWhenThreeSecondsHavePassed()
    {
        putMail();
        QElapsedTimer clock;
        clock.start();
        TForm1 form;
        form.show();

        // The test waits up to 8 s. The lower bound of 2500 ms leaves 500 ms of slack under the
        // 3000 ms interval for timer coarseness.
        QTRY_COMPARE_WITH_TIMEOUT(fake->starts.size(), 1, 8000);
        QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(fake->starts.constFirst().program, programDir() + QStringLiteral("QUB"));
        QVERIFY(!form.isVisible());
        QVERIFY(!form.Timer1->isActive());
    }

    void failedStartIsReportedBeforeClosing()
    {
        putMail();
        fake->startSucceeds = false;
        TForm1 form;
        form.show();
        bool shownDuringBox = false;
        // The callback runs when the box is raised and records visibility at that moment. This
        // shows the error comes while the window is still shown, and the window is hidden only
        // after it.
        fake->onMessage = [&](const FakePlatform::Message &) { shownDuringBox = form.isVisible(); };

        form.Timer1Timer();

        QCOMPARE(fake->starts.size(), 1);
        QCOMPARE(fake->messages.size(), 1);
        const FakePlatform::Message &box = fake->messages.constFirst();
        // The startup is refused, so the text names the program that could not be started. It is
        // the only box.
        QCOMPARE(box.text, QStringLiteral("QUB_R.EXE を起動できません."));
        QCOMPARE(box.caption, QStringLiteral("QUB Mail Checker"));
        QCOMPARE(box.icon, quill::MessageIcon::Error);
        QVERIFY(shownDuringBox);
        QVERIFY(!form.isVisible());
    }

    void bannerFillsTheWindow()
    {
        TForm1 form;
        // The image label covers the whole 200 by 48 window and carries an accessible name and
        // description.
        QCOMPARE(form.Image1->geometry(), QRect(0, 0, 200, 48));
        QVERIFY(!form.Image1->accessibleName().isEmpty());
        QVERIFY(!form.Image1->accessibleDescription().isEmpty());

        const QImage banner = form.Image1->pixmap().toImage();
        QCOMPARE(banner.size(), QSize(200, 48));
        // A dark ground with something light drawn on it.
        QVERIFY(QColor(banner.pixel(199, 47)).lightness() < 80);
        QVERIFY(QColor(banner.pixel(0, 0)).lightness() < 80);
        // Counts the light pixels, with lightness over 180. Over 200 of them show that something
        // is drawn on the dark ground.
        int light = 0;
        for (int y = 0; y < banner.height(); ++y)
            for (int x = 0; x < banner.width(); ++x)
                light += QColor(banner.pixel(x, y)).lightness() > 180;
        QVERIFY(light > 200);
    }
};

QTEST_MAIN(CheckerWindowTest)
#include "tst_checker_window.moc"

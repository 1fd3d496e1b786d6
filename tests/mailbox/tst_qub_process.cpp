// The real mailbox program under an X server: one copy per user, a second
// start hands over to the running one, and a termination signal closes the
// window through its close check. Each test copies the built program into
// a program folder of its own, since the mail tree lies beside the program.

#include "support/MailSamples.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

QString logOnName()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Runs xdotool and gives its output, trimmed; empty on failure.
QString xdotool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(20000) || tool.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

QStringList mainWindows()
{
    const QString found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--name"), QStringLiteral("^Quillbox -MainForm-$")});
    return found.isEmpty() ? QStringList() : found.split(QLatin1Char('\n'));
}

// The outer top-left corner of a framed window: its client area's place
// less the frame the window manager put around it; null without a frame.
QPoint outerCorner(const QString &window)
{
    QProcess tool;
    tool.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")});
    if (!tool.waitForFinished(20000))
        return {};
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const QString extents = QString::fromLocal8Bit(tool.readAllStandardOutput()).section(QLatin1Char('='), 1);
    const QStringList frame = extents.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // xwininfo gives the client area's place on the screen (xdotool's
    // geometry counts the frame twice under some window managers).
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    if (!info.waitForFinished(20000) || frame.size() != 4)
        return {};
    int x = -1, y = -1;
    for (const QString &line : QString::fromLocal8Bit(info.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("Absolute upper-left X:")))
            x = line.section(QLatin1Char(':'), 1).trimmed().toInt();
        else if (line.contains(QLatin1String("Absolute upper-left Y:")))
            y = line.section(QLatin1Char(':'), 1).trimmed().toInt();
    }
    if (x < 0 || y < 0)
        return {};
    return QPoint(x - frame.at(0).trimmed().toInt(), y - frame.at(2).trimmed().toInt());
}

// Waits (up to a generous limit) until check() holds.
template<typename Check>
bool waitFor(Check check, int limitMs = 20000)
{
    QDeadlineTimer deadline(limitMs);
    while (!deadline.hasExpired()) {
        if (check())
            return true;
        QThread::msleep(100);
    }
    return check();
}

// The mail list of the main window as it stands on the screen.
QImage gridPicture(const QString &window)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->grabWindow(window.toULongLong(), 6, 52, 662, 214).toImage() : QImage();
}

// Whether a window manager runs on the display.
bool windowManagerRuns()
{
    QProcess tool;
    tool.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    return tool.waitForFinished(20000)
        && tool.readAllStandardOutput().contains("window id");
}

// Whether the process has ended, giving it up to ms to do so.
bool hasEnded(QProcess *process, int ms = 100)
{
    return process->state() == QProcess::NotRunning || process->waitForFinished(ms);
}

} // namespace

class TestQubProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void secondStartBringsTheFirstToTheFront();
    void startAfterACrashedCopyRuns();
    void twoStartsAtOnceLeaveExactlyOne();
    void sigtermArchivesTheReadMail();
    void mailArrivingWhileShownIsListedWithTheSelectionKept();
    void outerCornerStandsAtTheSavedPosition();
    // After the window's placement: a hand-over just before makes that
    // test's window now and then land by its client area, not its frame.
    void aStartNamingAMailShowsIt();

private:
    // Owned by the fixture, stopped at cleanup.
    QProcess *startQub(const QStringList &arguments = {})
    {
        m_running.push_back(std::make_unique<QProcess>());
        QProcess *process = m_running.back().get();
        process->setProcessEnvironment(m_env);
        process->setProgram(m_programDir + QStringLiteral("/QUB"));
        process->setArguments(arguments);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start();
        process->waitForStarted(20000);
        return process;
    }
    QString mailFolder(const QString &name) const
    {
        return m_programDir + QStringLiteral("/UserMail/") + logOnName() + QLatin1Char('/') + name;
    }
    void stop(QProcess *process)
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }

    QProcess m_windowManager;
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_programDir;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_running;
};

void TestQubProcess::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
    // Raising and activating windows is a window manager's business.
    if (!QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty()) {
        m_windowManager.start(QStringLiteral("openbox"), {});
        m_windowManager.waitForStarted();
        QVERIFY2(waitFor(windowManagerRuns, 60000), "openbox did not take the display");
    }
}

void TestQubProcess::cleanupTestCase()
{
    if (m_windowManager.state() != QProcess::NotRunning) {
        m_windowManager.terminate();
        m_windowManager.waitForFinished(5000);
    }
}

void TestQubProcess::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_programDir = m_root->path() + QStringLiteral("/program");
    const QString runtime = m_root->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(m_programDir));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    QVERIFY(QFile::copy(QStringLiteral(QUB_BINARY), m_programDir + QStringLiteral("/QUB")));
    QFile::setPermissions(m_programDir + QStringLiteral("/QUB"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root->path() + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QVERIFY(mainWindows().isEmpty());
}

void TestQubProcess::cleanup()
{
    for (const auto &process : m_running)
        stop(process.get());
    m_running.clear();
    waitFor([] { return mainWindows().isEmpty(); }, 10000);
    m_root.reset();
}

void TestQubProcess::secondStartBringsTheFirstToTheFront()
{
    QProcess *first = startQub();
    // The first start of the run also pays for the window manager settling
    // and, in the sanitizer build, for a slow first start: allow it longer.
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }, 60000));
    const QString window = mainWindows().first();
    if (m_windowManager.state() == QProcess::Running) {
        // Asked again while the window stays shown: on a busy desktop the
        // first request can reach the window manager before it has taken
        // the window, and is then dropped.
        QVERIFY(waitFor([&] {
            if (mainWindows().isEmpty())
                return true;
            xdotool({QStringLiteral("windowminimize"), window});
            return false;
        }));
    }

    QProcess *second = startQub();
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(!hasEnded(first));
    // The first copy's window is shown again and no second one appeared.
    QVERIFY(waitFor([&] { return mainWindows() == QStringList{window}; }));
    if (m_windowManager.state() == QProcess::Running)
        QVERIFY(waitFor([&] { return xdotool({QStringLiteral("getactivewindow")}) == window; }));
}

void TestQubProcess::startAfterACrashedCopyRuns()
{
    QProcess *crashed = startQub();
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }));
    crashed->kill(); // no chance to clean anything up
    QVERIFY(crashed->waitForFinished(10000));
    QVERIFY(waitFor([] { return mainWindows().isEmpty(); }));

    QProcess *next = startQub();
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }));
    QVERIFY(!hasEnded(next));

    // And it answers the start after it.
    QProcess *third = startQub();
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    QVERIFY(!hasEnded(next));
}

void TestQubProcess::twoStartsAtOnceLeaveExactlyOne()
{
    QProcess *a = startQub();
    QProcess *b = startQub();
    QProcess *ended = nullptr;
    QVERIFY(waitFor([&] {
        if (hasEnded(a))
            ended = a;
        else if (hasEnded(b))
            ended = b;
        return ended != nullptr;
    }, 30000));
    QCOMPARE(ended->exitStatus(), QProcess::NormalExit);
    QCOMPARE(ended->exitCode(), 0);
    QProcess *running = ended == a ? b : a;
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }));
    QVERIFY(!hasEnded(running));
}

void TestQubProcess::sigtermArchivesTheReadMail()
{
    const QByteArray mail = quill::test::MailText("hanako", "s", "body\nwith a lone LF");
    QVERIFY(QDir().mkpath(mailFolder(QStringLiteral("Received"))));
    for (const char *name : {"m001.TXT", "m002.TXT"}) {
        QFile file(mailFolder(QStringLiteral("Received")) + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(mail);
    }
    QProcess *qub = startQub();
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }));
    if (m_windowManager.state() != QProcess::Running)
        QSKIP("reading a mail by keyboard needs a window manager to focus the window");
    const QString window = mainWindows().first();
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    // The list has the focus: Down selects and reads the second mail. The
    // list is drawn anew when that happened; before, it must have settled.
    QImage before;
    QVERIFY(waitFor([&] {
        const QImage previous = before;
        before = gridPicture(window);
        return !before.isNull() && before == previous
            && before.copy(0, 0, 1, 1).scaled(before.size()) != before; // painted, not blank
    }, 60000));
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Down")});
    QVERIFY2(waitFor([&] { return gridPicture(window) != before; }, 60000),
             "the list did not move to the second mail");

    qub->terminate(); // SIGTERM
    QVERIFY(qub->waitForFinished(30000));
    QCOMPARE(qub->exitStatus(), QProcess::NormalExit);
    QCOMPARE(qub->exitCode(), 0);
    QCOMPARE(QDir(mailFolder(QStringLiteral("Received"))).entryList(QDir::Files),
             QStringList{QStringLiteral("m001.TXT")});
    QFile saved(mailFolder(QStringLiteral("Saved")) + QStringLiteral("/m002.TXT"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QByteArray expected = mail;
    expected.replace("body\n", "body\r\n");
    QCOMPARE(saved.readAll(), expected);
    QVERIFY(QFile::exists(m_root->path() + QStringLiteral("/config/Brindlewood/QUB.conf")));
}

void TestQubProcess::mailArrivingWhileShownIsListedWithTheSelectionKept()
{
    const QString received = mailFolder(QStringLiteral("Received"));
    QVERIFY(QDir().mkpath(received));
    const auto put = [&](const char *name) {
        // Named only when whole, as a delivery does.
        const QString hidden = received + QStringLiteral("/.") + QLatin1String(name);
        QFile file(hidden);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(quill::test::MailText("hanako", name, "body\r\n"));
        file.close();
        QVERIFY(QFile::rename(hidden, received + QLatin1Char('/') + QLatin1String(name)));
    };
    put("m002.TXT");
    put("m004.TXT");
    QProcess *qub = startQub();
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }));
    if (m_windowManager.state() != QProcess::Running)
        QSKIP("reading a mail by keyboard needs a window manager to focus the window");
    const QString window = mainWindows().first();
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    const auto settled = [&](QImage &picture) {
        return waitFor([&] {
            const QImage previous = picture;
            picture = gridPicture(window);
            return !picture.isNull() && picture == previous
                && picture.copy(0, 0, 1, 1).scaled(picture.size()) != picture;
        }, 60000);
    };
    QImage before;
    QVERIFY(settled(before));
    // Down reads m004, the second row.
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Down")});
    QVERIFY2(waitFor([&] { return gridPicture(window) != before; }, 60000), "the list did not move");
    QVERIFY(settled(before));

    // m001 arrives and sorts first: listed without a click, and m004 stays
    // selected, now in the third row.
    put("m001.TXT");
    QVERIFY2(waitFor([&] { return gridPicture(window) != before; }, 60000), "the arrival was not listed");
    QVERIFY(settled(before));
    // Up from m004 reads m002; had the selection stayed at the second row,
    // it would read m001.
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Up")});
    QVERIFY2(waitFor([&] { return gridPicture(window) != before; }, 60000), "the list did not move");

    // The close archives exactly the mails read.
    qub->terminate();
    QVERIFY(qub->waitForFinished(30000));
    QCOMPARE(qub->exitCode(), 0);
    QCOMPARE(QDir(mailFolder(QStringLiteral("Saved"))).entryList(QDir::Files),
             (QStringList{QStringLiteral("m002.TXT"), QStringLiteral("m004.TXT")}));
    QCOMPARE(QDir(received).entryList(QDir::Files), QStringList{QStringLiteral("m001.TXT")});
}

void TestQubProcess::aStartNamingAMailShowsIt()
{
    // As a notice's action starts it: the first start shows the mail named,
    // a later one has the running copy show its mail. Each is read.
    const QString received = mailFolder(QStringLiteral("Received"));
    QVERIFY(QDir().mkpath(received));
    for (const char *name : {"m001.TXT", "m002.TXT", "m003.TXT"}) {
        QFile file(received + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(quill::test::MailText("hanako", "s", "body\r\n"));
    }
    QProcess *qub = startQub({QStringLiteral("m002.TXT")});
    QVERIFY(waitFor([] { return mainWindows().size() == 1; }));
    QProcess *second = startQub({QStringLiteral("m003.TXT")});
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(!hasEnded(qub));
    // The close archives exactly the mails read.
    qub->terminate();
    QVERIFY(qub->waitForFinished(30000));
    QCOMPARE(qub->exitCode(), 0);
    QCOMPARE(QDir(mailFolder(QStringLiteral("Saved"))).entryList(QDir::Files),
             (QStringList{QStringLiteral("m002.TXT"), QStringLiteral("m003.TXT")}));
}

void TestQubProcess::outerCornerStandsAtTheSavedPosition()
{
    if (m_windowManager.state() != QProcess::Running)
        QSKIP("a window's frame comes from a window manager");
    const QString config = m_root->path() + QStringLiteral("/config/Brindlewood");
    QVERIFY(QDir().mkpath(config));
    QFile settings(config + QStringLiteral("/QUB.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[Window]\nLeft=100\nTop=120\n");
    settings.close();

    // Two runs: the position written at the first close must bring the
    // window back to the same place, not creep by the frame's size.
    for (int run = 0; run < 2; ++run) {
        QProcess *qub = startQub();
        QVERIFY(waitFor([] { return mainWindows().size() == 1; }, 60000));
        const QString window = mainWindows().first();
        QVERIFY2(waitFor([&] { return outerCorner(window) == QPoint(100, 120); }),
                 qPrintable(QStringLiteral("outer corner at %1, %2").arg(outerCorner(window).x())
                                .arg(outerCorner(window).y())));
        qub->terminate();
        QVERIFY(qub->waitForFinished(30000));
        QSettings written(config + QStringLiteral("/QUB.conf"), QSettings::IniFormat);
        QCOMPARE(written.value(QStringLiteral("Window/Left")).toString(), QStringLiteral("100"));
        QCOMPARE(written.value(QStringLiteral("Window/Top")).toString(), QStringLiteral("120"));
    }
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return 77; // needs an X server
    // On the same X server, to take pictures of the mailbox's window.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    TestQubProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qub_process.moc"

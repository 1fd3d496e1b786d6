// Japanese typed through a real input method: fcitx5 with Mozc on a private
// session bus converts romaji typed with xdotool into the real QUB_S's
// subject and body; the composer is then ended by SIGTERM or by SIGKILL
// after the save delay, and the next composer resumes the draft with the
// converted text exactly.
#include "DraftTools.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

namespace {

const QString MozcServer = QStringLiteral("/usr/lib/mozc/mozc_server");

QString fcitxQtPlugin()
{
    return QLibraryInfo::path(QLibraryInfo::PluginsPath)
        + QStringLiteral("/platforminputcontexts/libfcitx5platforminputcontextplugin.so");
}

// What the test needs and does not find; empty when all is there.
QString missingInputMethod()
{
    if (QStandardPaths::findExecutable(QStringLiteral("fcitx5")).isEmpty())
        return QStringLiteral("fcitx5 is not installed");
    if (!QFile::exists(MozcServer) || !QFile::exists(QStringLiteral("/usr/share/fcitx5/addon/mozc.conf")))
        return QStringLiteral("fcitx5-mozc is not installed");
    if (!QFile::exists(fcitxQtPlugin()))
        return QStringLiteral("fcitx5-frontend-qt6 is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        return QStringLiteral("dbus-daemon is not installed");
    return {};
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Gives a folder and everything in it to an account.
void chownTree(const QString &path, uid_t uid, gid_t gid)
{
    [[maybe_unused]] const int ignored = ::chown(QFile::encodeName(path).constData(), uid, gid);
    for (const QFileInfo &entry : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (entry.isDir() && !entry.isSymLink())
            chownTree(entry.filePath(), uid, gid);
        else
            [[maybe_unused]] const int ignoredToo = ::chown(QFile::encodeName(entry.filePath()).constData(), uid, gid);
    }
}

// A session bus, the Mozc server and fcitx5 choosing Mozc for every new
// input context, each started here and stopped by its process id. Mozc
// refuses to run as root, so as root the input method runs as nobody
// (the bus lets the composer, as root, reach it).
class InputMethod
{
public:
    InputMethod()
    {
        if (!m_base.isValid())
            return;
        QFile::setPermissions(m_base.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                                 | QFile::ExeGroup);
        home = m_base.path() + QStringLiteral("/home");
        const QString config = home + QStringLiteral("/config");
        // One group holding Mozc, active from the start: the first item is
        // the keyboard an inactive context types with.
        writeFile(config + QStringLiteral("/fcitx5/profile"),
                  "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=mozc\n\n"
                  "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                  "[Groups/0/Items/1]\nName=mozc\nLayout=\n\n"
                  "[GroupOrder]\n0=Default\n");
        writeFile(config + QStringLiteral("/fcitx5/config"),
                  "[Hotkey/TriggerKeys]\n0=Control+space\n\n[Behavior]\nActiveByDefault=True\n");
        QDir().mkpath(config + QStringLiteral("/mozc"));
        QDir().mkpath(home + QStringLiteral("/data"));
        QDir().mkpath(home + QStringLiteral("/run"));
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (uid == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody) {
                failure = QStringLiteral("no account nobody to run the input method as");
                return;
            }
            uid = nobody->pw_uid;
            gid = nobody->pw_gid;
            chownTree(home, uid, gid);
        }
        // The session bus's usual rules, open to the composer's account and
        // the input method's alone.
        const QString busConfig = m_base.path() + QStringLiteral("/bus.conf");
        writeFile(busConfig,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"" + QByteArray::number(::geteuid()) + "\"/>\n"
                  "    <allow user=\"" + QByteArray::number(uid) + "\"/>\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
        QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + busConfig,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_bus.waitForStarted(20000) || !m_bus.waitForReadyRead(20000)) {
            failure = QStringLiteral("dbus-daemon did not start");
            return;
        }
        busAddress = QString::fromLocal8Bit(m_bus.readLine().trimmed());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        for (QProcess *server : {&m_mozc, &m_fcitx}) {
            server->setProcessEnvironment(environment);
            server->setStandardOutputFile(QProcess::nullDevice());
            server->setStandardErrorFile(QProcess::nullDevice());
            if (uid != ::geteuid()) {
                server->setChildProcessModifier([uid, gid] {
                    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                        ::_exit(127);
                });
            }
        }

        // Started here, so that fcitx5's Mozc finds it instead of starting
        // one of its own; ready once it has written its address.
        m_mozc.start(MozcServer, {});
        const QString mozcAddress = config + QStringLiteral("/mozc/.session.ipc");
        if (!m_mozc.waitForStarted(20000) || !waitFor([&] { return QFile::exists(mozcAddress); })) {
            failure = QStringLiteral("mozc_server did not start");
            return;
        }
        m_fcitx.start(QStringLiteral("fcitx5"), {QStringLiteral("--disable"), QStringLiteral("all"),
                                                 QStringLiteral("--enable"),
                                                 QStringLiteral("dbus,dbusfrontend,keyboard,mozc")});
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("im-test"));
        if (!m_fcitx.waitForStarted(20000) || !waitFor([&] {
                return bus.interface() && bus.interface()->isServiceRegistered(QStringLiteral("org.fcitx.Fcitx5"));
            }))
            failure = QStringLiteral("fcitx5 did not come on the bus");
        QDBusConnection::disconnectFromBus(QStringLiteral("im-test"));
    }

    ~InputMethod()
    {
        for (QProcess *server : {&m_fcitx, &m_mozc, &m_bus}) {
            if (server->state() == QProcess::NotRunning)
                continue;
            server->terminate();
            if (!server->waitForFinished(20000)) {
                server->kill();
                server->waitForFinished(20000);
            }
        }
    }

    bool ready() const { return failure.isEmpty() && m_fcitx.state() == QProcess::Running; }

    // Waits until the focused window's input context uses Mozc: keys typed
    // before that go to the window as they are.
    bool waitForMozc() const
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("im-test"));
        QDBusInterface controller(QStringLiteral("org.fcitx.Fcitx5"), QStringLiteral("/controller"),
                                  QStringLiteral("org.fcitx.Fcitx.Controller1"), bus);
        const bool active = waitFor([&] {
            const QDBusReply<QString> current = controller.call(QStringLiteral("CurrentInputMethod"));
            return current.isValid() && current.value() == QLatin1String("mozc");
        });
        QDBusConnection::disconnectFromBus(QStringLiteral("im-test"));
        return active;
    }

    QString home;
    QString busAddress;
    QString failure;

private:
    template <typename Check> static bool waitFor(Check check)
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            if (check())
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    QTemporaryDir m_base;
    QProcess m_bus;
    QProcess m_mozc;
    QProcess m_fcitx;
};

// Types romaji and has Mozc convert it: the space converts, Return commits
// the first candidate.
void typeConverted(const QString &romaji)
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("80"), romaji});
    QThread::msleep(300);
    xdotool({QStringLiteral("key"), QStringLiteral("space")});
    QThread::msleep(300);
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QThread::msleep(300);
}

} // namespace

class InputMethodProcessTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<InputMethod> im;

private slots:
    void initTestCase()
    {
        const QString missing = missingInputMethod();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing + QStringLiteral(": Japanese through an input method is not tried")));
        im = std::make_unique<InputMethod>();
        QVERIFY2(im->ready(), qPrintable(im->failure));
    }

    void cleanupTestCase() { im.reset(); }

    void japaneseSurvivesTheEnd_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGKILL after the save delay") << int(SIGKILL);
    }

    void japaneseSurvivesTheEnd()
    {
        QFETCH(int, signal);
        ComposerFolders folders;
        QVERIFY(folders.make());
        const QString composer = folders.composer;
        const QList<QByteArray> environment = folders.environment(
            {"DBUS_SESSION_BUS_ADDRESS=" + im->busAddress.toLocal8Bit(), "QT_IM_MODULE=fcitx", "QT_QPA_PLATFORM=xcb"});

        Reaper first{spawn(QFile::encodeName(composer), {}, environment)};
        QVERIFY(first.pid > 0);
        const QString window = waitForWindow(QStringLiteral("^Quillbox -SendForm-$"), 60);
        QVERIFY2(!window.isEmpty(), "the compose window did not appear");
        // The recipients field has the focus; Tab leads to the subject, then
        // the body.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
        QVERIFY2(im->waitForMozc(), "the composer's input context never used Mozc");
        typeConverted(QStringLiteral("kaigi"));
        xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
        typeConverted(QStringLiteral("nihongo"));

        const QString subject = QStringLiteral("会議");
        const QString body = QStringLiteral("日本語");
        int status = 0;
        if (signal == SIGKILL)
            QVERIFY2(waitForDraft(folders.state.path(), body, 60), "no draft of the converted text was written");
        ::kill(first.pid, signal);
        QVERIFY2(waitForExit(first.pid, 60, &status), "the composer did not end on the signal");
        first.pid = -1;

        QList<quill::Draft> drafts = draftsIn(folders.state.path());
        QCOMPARE(drafts.size(), 1);
        const quill::Draft kept = drafts[0];
        QVERIFY(!kept.closed);
        QCOMPARE(kept.subject.toUtf8(), subject.toUtf8());
        QCOMPARE(kept.body.toUtf8(), body.toUtf8());

        // The next composer resumes it; closed by her, it keeps the
        // resumed window's text.
        const QByteArray failed = resumeAndClose(composer, environment, status);
        QVERIFY2(failed.isEmpty(), failed.constData());

        drafts = draftsIn(folders.state.path());
        QCOMPARE(drafts.size(), 1);
        QVERIFY(drafts[0].closed);
        QCOMPARE(drafts[0].id, kept.id);
        QCOMPARE(drafts[0].subject.toUtf8(), subject.toUtf8());
        QCOMPARE(drafts[0].body.toUtf8(), body.toUtf8());
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return 77; // needs a real X server and xdotool
    QGuiApplication app(argc, argv);
    InputMethodProcessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "InputMethodProcessTest.moc"

// The real watcher program QUB_Watch under an X server, with a private
// session bus and the test's notification server: one copy per session, a
// notice for a mail that arrives, its off switch, and its end with the
// session. The program is copied into a program folder of its own, since
// the mail tree lies beside it.
#include "PrivateBus.h"
#include "support/MailSamples.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using quill::test::NotificationServer;
using quill::test::PrivateBus;

namespace {

QString logOnName()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace

class TestWatchProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void oneCopyAnnouncesWhatArrivesAndEndsWithTheSession();
    void theSettingTurnsItOff();

private:
    QProcess *startWatch()
    {
        m_running.push_back(std::make_unique<QProcess>());
        QProcess *process = m_running.back().get();
        process->setProcessEnvironment(m_env);
        process->setProgram(m_programDir + QStringLiteral("/QUB_Watch"));
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start();
        process->waitForStarted(20000);
        return process;
    }
    QString received() const
    {
        return m_programDir + QStringLiteral("/UserMail/") + logOnName() + QStringLiteral("/Received");
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<PrivateBus> m_bus;
    QString m_programDir;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_running;
};

void TestWatchProcess::init()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server (run under xvfb-run)");
    m_root = std::make_unique<QTemporaryDir>();
    m_programDir = m_root->path() + QStringLiteral("/program");
    const QString runtime = m_root->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(m_programDir));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    QVERIFY(QFile::copy(QStringLiteral(QUB_WATCH_BINARY), m_programDir + QStringLiteral("/QUB_Watch")));
    QFile::setPermissions(m_programDir + QStringLiteral("/QUB_Watch"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(QDir().mkpath(received()));
    m_bus = std::make_unique<PrivateBus>();
    QVERIFY2(!m_bus->address.isEmpty(), "dbus-daemon did not start");
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root->path() + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address);
}

void TestWatchProcess::cleanup()
{
    for (const auto &process : m_running) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
    m_running.clear();
    m_bus.reset();
    m_root.reset();
}

void TestWatchProcess::oneCopyAnnouncesWhatArrivesAndEndsWithTheSession()
{
    NotificationServer server(m_bus->address, QStringLiteral("actions"));
    QVERIFY(server.ready);
    QProcess *watch = startWatch();
    // Once the first answers later starts (its socket in the runtime
    // folder), a second start in the same session ends at once, and the
    // first goes on.
    const QString answering = m_root->path() + QStringLiteral("/runtime/activate-Quillbox%20Watch");
    QDeadlineTimer up(60000);
    while (!QFile::exists(answering) && !up.hasExpired())
        QThread::msleep(50);
    QVERIFY2(QFile::exists(answering), "the watcher does not answer later starts");
    QProcess *second = startWatch();
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(watch->state(), QProcess::Running);

    // Delivered as the composer does: complete before it has its name. The
    // watch may still be starting: deliver until the first notice comes.
    QFile file(received() + QStringLiteral("/.incoming"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(quill::test::MailText("hanako", "lunch", "body\r\n"));
    file.close();
    int delivered = 0;
    QDeadlineTimer deadline(60000);
    while (server.notices().isEmpty() && !deadline.hasExpired()) {
        QFile::copy(file.fileName(), received() + QStringLiteral("/.copy"));
        QVERIFY(QFile::rename(received() + QStringLiteral("/.copy"),
                              received() + QStringLiteral("/m%1.TXT").arg(++delivered, 3, 10, QLatin1Char('0'))));
        QDeadlineTimer wait(2000);
        while (server.notices().isEmpty() && !wait.hasExpired())
            QThread::msleep(50);
    }
    QVERIFY2(!server.notices().isEmpty(), "no notice came");
    QCOMPARE(server.notices().first(),
             QStringLiteral("Quillbox|新しいメールが届きました|hanako : lunch|default,メールボックスで開く"));

    // The session ends: the watcher with it.
    watch->terminate();
    QVERIFY(watch->waitForFinished(30000));
}

void TestWatchProcess::theSettingTurnsItOff()
{
    {
        QSettings settings(m_root->path() + QStringLiteral("/config/Brindlewood/QUB.conf"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Watch/Notify"), QStringLiteral("0"));
    }
    QProcess *watch = startWatch();
    QVERIFY(watch->waitForFinished(30000));
    QCOMPARE(watch->exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestWatchProcess)
#include "tst_watch_process.moc"

// The single-instance guard: the marker file in the runtime folder and the
// activation socket between real processes, including another account's.

#include "platform/LinuxDetail.h"
#include "platform/LinuxPlatform.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using quill::LinuxPlatform;
namespace detail = quill::detail;

namespace {

constexpr uid_t NobodyUid = 65534;

// A title no other test or running program uses.
QString UniqueTitle(const char *what)
{
    return QStringLiteral("Quillbox Test %1 %2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(what));
}

// One run of the peer helper.
class Peer
{
public:
    explicit Peer(const QStringList &arguments, bool asNobody = false,
                  const QByteArray &token = QByteArray())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        if (!token.isEmpty())
            environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QString::fromLatin1(token));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        if (asNobody) {
            process.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(NobodyUid) != 0
                    || ::setuid(NobodyUid) != 0) {
                    ::_exit(99);
                }
            });
        }
        process.start(QStringLiteral(PLATFORM_PEER), arguments);
    }
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The next line the peer prints, or empty when it prints none in time.
    QByteArray line()
    {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(10000))
                return QByteArray();
        }
        return process.readLine().trimmed();
    }
    int exitCode()
    {
        // Keeps the event loop turning for a listener in this process.
        QElapsedTimer waited;
        waited.start();
        while (process.state() != QProcess::NotRunning && waited.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            process.waitForFinished(20);
        }
        return process.state() == QProcess::NotRunning ? process.exitCode() : -1;
    }
    QByteArray restOfOutput() { return process.readAllStandardOutput(); }

    QProcess process;
};

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // A fresh runtime folder for every test.
        runtimeDir.emplace();
        QVERIFY(runtimeDir->isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir->path()));
    }

    void markerIsCreatedOnceAndOutlivesItsMaker()
    {
        {
            LinuxPlatform first;
            QVERIFY(!first.instanceMarkerExists(QStringLiteral("QUB")));
            QVERIFY(first.addInstanceMarker(QStringLiteral("QUB")));
            QVERIFY(first.instanceMarkerExists(QStringLiteral("QUB")));
            // Adding a name that is already there succeeds, as it did on the
            // old platform.
            QVERIFY(first.addInstanceMarker(QStringLiteral("QUB")));
        }
        QVERIFY(QFileInfo(runtime().filePath(QStringLiteral("QUB"))).isFile());
        LinuxPlatform later;
        QVERIFY(later.instanceMarkerExists(QStringLiteral("QUB")));
        // The name follows the executable's file name.
        QVERIFY(!later.instanceMarkerExists(QStringLiteral("QUB2")));
    }

    void markerNamesThatAreNoFileName()
    {
        LinuxPlatform real;
        for (const QString &name : {QString(), QStringLiteral("."), QStringLiteral(".."),
                                    QStringLiteral("../QUB"), QStringLiteral("a/b")}) {
            QVERIFY2(!real.addInstanceMarker(name), qPrintable(name));
            QVERIFY2(!real.instanceMarkerExists(name), qPrintable(name));
        }
        QCOMPARE(QDir(runtime().path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
                 QStringList());
    }

    void markerNeverFollowsAPlantedLink()
    {
        const QString target = runtime().filePath(QStringLiteral("elsewhere"));
        QVERIFY(QFile::link(target, runtime().filePath(QStringLiteral("QUB"))));
        LinuxPlatform real;
        QVERIFY(real.instanceMarkerExists(QStringLiteral("QUB")));
        QVERIFY(real.addInstanceMarker(QStringLiteral("QUB")));
        QVERIFY(!QFile::exists(target));
    }

    void runtimeFolderMustBeOurs()
    {
        QTemporaryDir base;
        const QByteArray root = QFile::encodeName(base.path());
        const uid_t me = ::geteuid();
        auto folder = [&](const char *name, mode_t mode) {
            const QByteArray path = root + '/' + name;
            ::mkdir(path.constData(), 0700);
            ::chmod(path.constData(), mode);
            return path;
        };
        QVERIFY(detail::IsPrivateFolder(folder("private", 0700), me));
        QVERIFY(!detail::IsPrivateFolder(folder("group", 0750), me));
        QVERIFY(!detail::IsPrivateFolder(folder("shared", 01777), me));
        const QByteArray link = root + "/link";
        QVERIFY(::symlink(QByteArray(root + "/private").constData(), link.constData()) == 0);
        QVERIFY(!detail::IsPrivateFolder(link, me));
        QVERIFY(!detail::IsPrivateFolder(QByteArray(root + "/missing"), me));
        QVERIFY(!detail::IsPrivateFolder(folder("private", 0700), me + 1));

        // A runtime folder others may write into is not used.
        qputenv("XDG_RUNTIME_DIR", folder("shared", 01777));
        const QByteArray chosen = detail::RuntimeFolder();
        QVERIFY(chosen != QByteArray(root + "/shared"));
        QVERIFY(chosen.isEmpty() || detail::IsPrivateFolder(chosen, me));
    }

    void secondStartActivatesTheFirst()
    {
        const QString title = UniqueTitle("activate");
        Peer first({QStringLiteral("listen"), title});
        QCOMPARE(first.line(), QByteArray("LISTENING"));

        qputenv("XDG_ACTIVATION_TOKEN", "token-123_abc");
        const bool answered = LinuxPlatform().activateRunningInstance(title);
        qunsetenv("XDG_ACTIVATION_TOKEN");
        QVERIFY(answered);
        QCOMPARE(first.line(), QByteArray("ACTIVATED token-123_abc"));

        // Without a token in the environment the token is empty.
        Peer second({QStringLiteral("activate"), title});
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.line(), QByteArray("ACTIVATED"));
    }

    void listenerCannotBeTakenOverAndLeavesNothingWhenKilled()
    {
        const QString title = UniqueTitle("takeover");
        {
            Peer first({QStringLiteral("listen"), title});
            QCOMPARE(first.line(), QByteArray("LISTENING"));
            Peer second({QStringLiteral("listen"), title});
            QCOMPARE(second.line(), QByteArray("TAKEN"));
            QVERIFY(!LinuxPlatform().listenForActivation(title, {}));
            // The first still answers.
            QVERIFY(LinuxPlatform().activateRunningInstance(title));
            QCOMPARE(first.line(), QByteArray("ACTIVATED"));
            first.process.kill(); // a crash: nothing gets cleaned up
            QVERIFY(first.process.waitForFinished(10000));
        }
        QVERIFY(!LinuxPlatform().activateRunningInstance(title));

        // A new copy can listen at once, and is reached by a later start.
        LinuxPlatform real;
        QList<QByteArray> tokens;
        QVERIFY(real.listenForActivation(title, [&tokens](const QByteArray &token) {
            tokens.append(token);
        }));
        Peer later({QStringLiteral("activate"), title}, false, "later-token");
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(tokens, QList<QByteArray>{"later-token"});
    }

    void nobodyListening()
    {
        QVERIFY(!LinuxPlatform().activateRunningInstance(UniqueTitle("nobody")));
    }

    void onlyTheOneMessageIsObeyed()
    {
        const QString title = UniqueTitle("message");
        Peer first({QStringLiteral("listen"), title});
        QCOMPARE(first.line(), QByteArray("LISTENING"));
        const QString name = detail::ActivationSocketName(title, ::geteuid());
        for (const QByteArray &bad : {QByteArray("QUILLBOX-RAISE 2\n\n"), QByteArray("HELLO\n"),
                                      QByteArray("QUILLBOX-RAISE 1\nt\nQUILLBOX-RAISE 1\n\n"),
                                      QByteArray(QByteArray("QUILLBOX-RAISE 1\n") + QByteArray(4096, 'x'))}) {
            QLocalSocket socket;
            socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
            socket.connectToServer(name);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(bad);
            socket.waitForBytesWritten(5000);
            // The listener hangs up without answering.
            QByteArray answer;
            while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
                answer += socket.readAll();
            answer += socket.readAll();
            QCOMPARE(answer, QByteArray());
        }
        // A caller that connects and says nothing is not waited for forever.
        {
            QLocalSocket silent;
            silent.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
            silent.connectToServer(name);
            QVERIFY(silent.waitForConnected(5000));
            QVERIFY(!silent.waitForReadyRead(30000));
            QCOMPARE(silent.state(), QLocalSocket::UnconnectedState);
            QCOMPARE(silent.readAll(), QByteArray());
        }
        // Nothing was obeyed: the next activation is the first one reported.
        QVERIFY(LinuxPlatform().activateRunningInstance(title));
        QCOMPARE(first.line(), QByteArray("ACTIVATED"));
    }

    void anotherAccountIsNotObeyed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run a peer under a second account (uid 65534)");
        {
            // The helper has to be reachable for that account (a build below
            // a private home folder is not).
            Peer probe({QStringLiteral("activate"), UniqueTitle("probe")}, true);
            if (probe.exitCode() != 1)
                QSKIP("the helper cannot run as uid 65534 from this build folder");
        }
        const QString title = UniqueTitle("account");
        const QString name = detail::ActivationSocketName(title, ::geteuid());

        // Another account's request to our running copy is not answered.
        Peer first({QStringLiteral("listen"), title});
        QCOMPARE(first.line(), QByteArray("LISTENING"));
        Peer intruder({QStringLiteral("request-name"), name}, true);
        QCOMPARE(intruder.exitCode(), 1);
        QVERIFY(LinuxPlatform().activateRunningInstance(title));
        QCOMPARE(first.line(), QByteArray("ACTIVATED"));

        // Another account squatting on our name is not taken for our copy.
        const QString squatted = UniqueTitle("squatted");
        Peer squatter({QStringLiteral("serve-name"),
                       detail::ActivationSocketName(squatted, ::geteuid())}, true);
        QCOMPARE(squatter.line(), QByteArray("LISTENING"));
        QVERIFY(!LinuxPlatform().activateRunningInstance(squatted));
        // The same squatter does answer a request that does not check.
        Peer checkless({QStringLiteral("request-name"),
                        detail::ActivationSocketName(squatted, ::geteuid())});
        QCOMPARE(checkless.exitCode(), 0);
    }

private:
    std::optional<QTemporaryDir> runtimeDir;
    QTemporaryDir &runtime() { return *runtimeDir; }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"

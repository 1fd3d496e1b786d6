// The single-instance guard: the marker file in the runtime folder and the
// activation socket between real processes, including another account's
// that squats the names and folders the guard could use.

#include "platform/LinuxDetail.h"
#include "platform/LinuxPlatform.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <QScopeGuard>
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
        QVERIFY(detail::OpenPrivateFolder(folder("private", 0700), me).valid());
        QVERIFY(!detail::OpenPrivateFolder(folder("group", 0750), me).valid());
        QVERIFY(!detail::OpenPrivateFolder(folder("shared", 01777), me).valid());
        const QByteArray link = root + "/link";
        QVERIFY(::symlink(QByteArray(root + "/private").constData(), link.constData()) == 0);
        QVERIFY(!detail::OpenPrivateFolder(link, me).valid());
        QVERIFY(!detail::OpenPrivateFolder(QByteArray(root + "/missing"), me).valid());
        QVERIFY(!detail::OpenPrivateFolder(folder("private", 0700), me + 1).valid());
        // Making one narrows a folder of ours, and never takes a link.
        QVERIFY(detail::MakePrivateFolder(folder("group", 0750), me).valid());
        struct stat narrowed;
        QVERIFY(::stat(QByteArray(root + "/group").constData(), &narrowed) == 0);
        QCOMPARE(narrowed.st_mode & 07777, mode_t(0700));
        QVERIFY(!detail::MakePrivateFolder(link, me).valid());
        QVERIFY(detail::MakePrivateFolder(QByteArray(root + "/made"), me).valid());

        // A runtime folder others may write into is not used: the private
        // folder in $TMPDIR is.
        qputenv("XDG_RUNTIME_DIR", folder("shared", 01777));
        qputenv("TMPDIR", root);
        const detail::PrivateFolder chosen = detail::OpenRuntimeFolder();
        qunsetenv("TMPDIR");
        QVERIFY(chosen.fd.valid());
        QCOMPARE(chosen.path, root + "/quillbox-" + QByteArray::number(me));
        QVERIFY(detail::OpenPrivateFolder(chosen.path, me).valid());
    }

    void secondStartActivatesTheFirst()
    {
        const QString title = UniqueTitle("activate");
        Peer first({QStringLiteral("listen"), title});
        QCOMPARE(first.line(), QByteArray("LISTENING"));

        qputenv("XDG_ACTIVATION_TOKEN", "token-123_abc");
        const bool answered = LinuxPlatform().activateRunningInstance(title, {});
        qunsetenv("XDG_ACTIVATION_TOKEN");
        QVERIFY(answered);
        QCOMPARE(first.line(), QByteArray("ACTIVATED token-123_abc"));

        // The mail to show goes with it, whatever bytes its name holds.
        const QByteArray mail = "[2001115-93745]\x82\xbd\x82\xeb\x82\xa4 a%b.TXT";
        QVERIFY(LinuxPlatform().activateRunningInstance(title, mail));
        QCOMPARE(first.line(), "ACTIVATED  MAIL " + mail);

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
            QVERIFY(LinuxPlatform().activateRunningInstance(title, {}));
            QCOMPARE(first.line(), QByteArray("ACTIVATED"));
            first.process.kill(); // a crash: nothing gets cleaned up
            QVERIFY(first.process.waitForFinished(10000));
        }
        QVERIFY(!LinuxPlatform().activateRunningInstance(title, {}));

        // A new copy can listen at once, and is reached by a later start.
        LinuxPlatform real;
        QList<QByteArray> tokens;
        QVERIFY(real.listenForActivation(title, [&tokens](const QByteArray &token, const QByteArray &) {
            tokens.append(token);
        }));
        Peer later({QStringLiteral("activate"), title}, false, "later-token");
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(tokens, QList<QByteArray>{"later-token"});
    }

    void nobodyListening()
    {
        QVERIFY(!LinuxPlatform().activateRunningInstance(UniqueTitle("nobody"), {}));
    }

    void onlyTheOneMessageIsObeyed()
    {
        const QString title = UniqueTitle("message");
        Peer first({QStringLiteral("listen"), title});
        QCOMPARE(first.line(), QByteArray("LISTENING"));
        const QString name = runtime().filePath(QString::fromLatin1(detail::ActivationSocketName(title)));
        for (const QByteArray &bad : {QByteArray("QUILLBOX-RAISE 2\n\n"), QByteArray("HELLO\n"),
                                      QByteArray("QUILLBOX-RAISE 1\nt\nQUILLBOX-RAISE 1\n\n"),
                                      QByteArray(QByteArray("QUILLBOX-RAISE 1\n") + QByteArray(4096, 'x'))}) {
            QLocalSocket socket;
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
            silent.connectToServer(name);
            QVERIFY(silent.waitForConnected(5000));
            QVERIFY(!silent.waitForReadyRead(30000));
            QCOMPARE(silent.state(), QLocalSocket::UnconnectedState);
            QCOMPARE(silent.readAll(), QByteArray());
        }
        // Nothing was obeyed: the next activation is the first one reported.
        QVERIFY(LinuxPlatform().activateRunningInstance(title, {}));
        QCOMPARE(first.line(), QByteArray("ACTIVATED"));
    }

    void anotherAccountIsNotObeyed()
    {
        if (!nobodyCanRunThePeer())
            return;
        const QString title = UniqueTitle("account");
        const QString path = runtime().filePath(QString::fromLatin1(detail::ActivationSocketName(title)));

        // Another account cannot even reach our running copy.
        Peer first({QStringLiteral("listen"), title});
        QCOMPARE(first.line(), QByteArray("LISTENING"));
        QVERIFY(QFileInfo::exists(path));
        Peer intruder({QStringLiteral("request-path"), path}, true);
        QCOMPARE(intruder.exitCode(), 2);
        // The same request from our own account is answered.
        Peer own({QStringLiteral("request-path"), path});
        QCOMPARE(own.exitCode(), 0);
        QCOMPARE(first.line(), QByteArray("ACTIVATED from-peer"));
    }

    // Another account squats the name the guard once listened on (in the
    // abstract namespace, open to all) and the fallback folder in /tmp, as a
    // folder of its own or as a link; the user's mailbox still starts, and a
    // second start of hers hands over to it.
    void squattersCannotKeepTheMailboxFromStarting_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("another's open folder") << QStringLiteral("open folder");
        QTest::newRow("another's private folder") << QStringLiteral("private folder");
        QTest::newRow("another's link to his folder") << QStringLiteral("link");
        QTest::newRow("another's link to her folder") << QStringLiteral("link to hers");
    }
    void squattersCannotKeepTheMailboxFromStarting()
    {
        QFETCH(QString, planted);
        if (!nobodyCanRunThePeer())
            return;
        const QString title = UniqueTitle("squatted");
        // The old name in the abstract namespace, held by the other account.
        Peer squatter({QStringLiteral("serve-name"),
                       QStringLiteral("quillbox-%1-%2").arg(::geteuid()).arg(title)}, true);
        QCOMPARE(squatter.line(), QByteArray("LISTENING"));

        // No runtime folder; a shared temporary folder like /tmp and a cache
        // folder of her own.
        QTemporaryDir shared;
        QTemporaryDir cache;
        QVERIFY(shared.isValid() && cache.isValid());
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        const QByteArray squatted =
            QFile::encodeName(shared.path()) + "/quillbox-" + QByteArray::number(::geteuid());
        const QByteArray his = QFile::encodeName(shared.path()) + "/his";
        const QByteArray hers = QFile::encodeName(shared.path()) + "/hers";
        QVERIFY(::mkdir(his.constData(), 0777) == 0 && ::chmod(his.constData(), 0777) == 0
                && ::chown(his.constData(), NobodyUid, NobodyUid) == 0);
        QVERIFY(::mkdir(hers.constData(), 0700) == 0);
        if (planted.startsWith(QStringLiteral("link"))) {
            QVERIFY(::symlink(planted == u"link" ? his.constData() : hers.constData(),
                              squatted.constData()) == 0);
            QVERIFY(::lchown(squatted.constData(), NobodyUid, NobodyUid) == 0);
        } else {
            const mode_t mode = planted == u"open folder" ? 0777 : 0700;
            QVERIFY(::mkdir(squatted.constData(), mode) == 0 && ::chmod(squatted.constData(), mode) == 0
                    && ::chown(squatted.constData(), NobodyUid, NobodyUid) == 0);
        }
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(shared.path()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        const auto restore = qScopeGuard([] {
            qunsetenv("TMPDIR");
            qunsetenv("XDG_CACHE_HOME");
        });

        Peer first({QStringLiteral("start"), title});
        QCOMPARE(first.line(), QByteArray("RUN"));
        Peer second({QStringLiteral("start"), title}, false, "second-token");
        QCOMPARE(second.line(), QByteArray("HANDED-OVER"));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.line(), QByteArray("ACTIVATED second-token"));

        // The marker and the socket are in her own cache, made private;
        // nothing was made in or through the planted entry.
        const QByteArray own = QFile::encodeName(cache.path()) + "/quillbox";
        QVERIFY(detail::OpenPrivateFolder(own, ::geteuid()).valid());
        QVERIFY(QFileInfo(QFile::decodeName(own + "/QUB")).isFile());
        QVERIFY(QFileInfo::exists(QFile::decodeName(own + '/' + detail::ActivationSocketName(title))));
        for (const QByteArray &folder : {his, hers})
            QCOMPARE(QDir(QFile::decodeName(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                               | QDir::Hidden | QDir::System),
                     QStringList());
        struct stat info;
        QVERIFY(::lstat(squatted.constData(), &info) == 0);
        QCOMPARE(info.st_uid, NobodyUid);
        if (S_ISDIR(info.st_mode))
            QCOMPARE(QDir(QFile::decodeName(squatted)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                                 | QDir::Hidden | QDir::System),
                     QStringList());
    }

    // Without a runtime folder, the private folder in the shared temporary
    // folder is made and used; a socket left by a copy that was killed is
    // replaced.
    void fallbackFolderAndStaleSocket()
    {
        QTemporaryDir shared;
        QVERIFY(shared.isValid());
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(shared.path()));
        const auto restore = qScopeGuard([] { qunsetenv("TMPDIR"); });
        const QString title = UniqueTitle("fallback");
        const QByteArray folder =
            QFile::encodeName(shared.path()) + "/quillbox-" + QByteArray::number(::geteuid());
        {
            Peer killed({QStringLiteral("start"), title});
            QCOMPARE(killed.line(), QByteArray("RUN"));
            killed.process.kill();
            QVERIFY(killed.process.waitForFinished(10000));
        }
        QVERIFY(detail::OpenPrivateFolder(folder, ::geteuid()).valid());
        const QString socketPath = QFile::decodeName(folder + '/' + detail::ActivationSocketName(title));
        QVERIFY(QFileInfo(socketPath).exists());
        Peer first({QStringLiteral("start"), title});
        QCOMPARE(first.line(), QByteArray("RUN"));
        Peer second({QStringLiteral("start"), title});
        QCOMPARE(second.line(), QByteArray("HANDED-OVER"));
        QCOMPARE(first.line(), QByteArray("ACTIVATED"));
    }

private:
    // Whether the peer helper can run as the account nobody (uid 65534);
    // skips the test, saying why, when it cannot.
    bool nobodyCanRunThePeer()
    {
        if (::geteuid() != 0) {
            QTest::qSkip("needs root to run a peer under a second account (uid 65534)",
                         __FILE__, __LINE__);
            return false;
        }
        // The helper has to be reachable for that account (a build below a
        // private home folder is not).
        Peer probe({QStringLiteral("activate"), UniqueTitle("probe")}, true);
        if (probe.exitCode() != 1) {
            QTest::qSkip("the helper cannot run as uid 65534 from this build folder", __FILE__, __LINE__);
            return false;
        }
        return true;
    }

    std::optional<QTemporaryDir> runtimeDir;
    QTemporaryDir &runtime() { return *runtimeDir; }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"

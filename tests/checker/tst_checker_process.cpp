// The built QUB_Checker run as a real process on an X server, from a
// temporary program folder that holds a stand-in mailbox program "QUB".
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

#include <memory>

namespace {

QString accountName()
{
    const passwd *pw = getpwuid(geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Mono 8 kHz 8-bit silence, long enough to outlast the checker.
QByteArray silentWave(int seconds)
{
    const quint32 rate = 8000;
    const quint32 data = rate * static_cast<quint32>(seconds);
    QByteArray wav;
    auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            wav.append(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](quint16 v) {
        wav.append(char(v & 0xff));
        wav.append(char(v >> 8));
    };
    wav.append("RIFF");
    u32(36 + data);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);    // PCM
    u16(1);    // mono
    u32(rate);
    u32(rate); // bytes per second
    u16(1);    // block align
    u16(8);    // bits per sample
    wav.append("data");
    u32(data);
    wav.append(QByteArray(static_cast<int>(data), char(0x80)));
    return wav;
}

} // namespace

class CheckerProcessTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> root;

    QString programDir() const { return root->filePath(QStringLiteral("bin")); }
    QString received() const
    {
        return programDir() + QStringLiteral("/UserMail/") + accountName()
            + QStringLiteral("/Received");
    }
    QString startRecord() const { return root->filePath(QStringLiteral("qub-started.txt")); }
    QString configHome() const { return root->filePath(QStringLiteral("config")); }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // Runs the checker from an unrelated current directory and returns how
    // long it lived, in milliseconds.
    qint64 runChecker()
    {
        QProcess checker;
        checker.setProgram(programDir() + QStringLiteral("/QUB_Checker"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        checker.setProcessEnvironment(env);
        const QString elsewhere = root->filePath(QStringLiteral("elsewhere"));
        QDir().mkpath(elsewhere);
        checker.setWorkingDirectory(elsewhere);
        checker.setProcessChannelMode(QProcess::ForwardedErrorChannel);

        QElapsedTimer clock;
        clock.start();
        checker.start();
        if (!checker.waitForStarted(10000)) {
            qWarning("the checker did not start");
            return -1;
        }
        if (!checker.waitForFinished(30000)) {
            checker.kill();
            checker.waitForFinished();
            qWarning("the checker did not end within 30 s");
            return -1;
        }
        const qint64 lived = clock.elapsed();
        if (checker.exitStatus() != QProcess::NormalExit || checker.exitCode() != 0) {
            qWarning("the checker crashed or failed: exit code %d", checker.exitCode());
            return -1;
        }
        return lived;
    }

private slots:
    void init()
    {
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(root->isValid());
        QVERIFY(!accountName().isEmpty());
        QVERIFY(QDir().mkpath(programDir()));
        const QString checker = programDir() + QStringLiteral("/QUB_Checker");
        QVERIFY(QFile::copy(QStringLiteral(QUB_CHECKER_PATH), checker));

        // The stand-in mailbox notes its arguments and current directory,
        // the note appearing whole (a reader never sees half of it).
        const QString standIn = programDir() + QStringLiteral("/QUB");
        const QByteArray record = startRecord().toLocal8Bit();
        writeFile(standIn, "#!/bin/sh\n"
                           "{ echo \"args:$#\"; for a in \"$@\"; do echo \"arg:$a\"; done; "
                           "echo \"cwd:$(pwd -P)\"; } > '"
                               + record + ".part' && mv '" + record + ".part' '" + record + "'\n");
        QVERIFY(QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner
                                                   | QFile::ExeOwner));
    }

    void cleanup() { root.reset(); }

    void mailWaitingStartsTheMailbox_data()
    {
        QTest::addColumn<bool>("playWave");
        QTest::newRow("system beep") << false;
        // A long wave still playing must not keep the checker alive.
        QTest::newRow("a long wave file") << true;
    }

    void mailWaitingStartsTheMailbox()
    {
        QFETCH(bool, playWave);
        writeFile(received() + QStringLiteral("/[2001115-93745]hanako.TXT"),
                  "Date: 2001/11/05\r\n");
        if (playWave) {
            const QString wave = root->filePath(QStringLiteral("arrival.wav"));
            writeFile(wave, silentWave(20));
            writeFile(configHome() + QStringLiteral("/Brindlewood/QUB.conf"),
                      "[ReceiveWave]\nWinBeep=0\nFileName=" + wave.toLocal8Bit() + "\n");
        }

        const qint64 lived = runChecker();
        QVERIFY2(lived >= 2500 && lived <= 10000, qPrintable(QString::number(lived)));

        // The stand-in runs detached; give it a moment to write its note.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(startRecord()).size() > 0, 30000);
        QFile record(startRecord());
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLocal8Bit(record.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("args:0"));
        // Started in the program folder: the checker enters no mail folder.
        QCOMPARE(lines.value(1), QStringLiteral("cwd:") + QFileInfo(programDir()).canonicalFilePath());
    }

    void noMailStartsNothingAndEndsAfterThreeSeconds()
    {
        const qint64 lived = runChecker();
        QVERIFY2(lived >= 2500 && lived <= 10000, qPrintable(QString::number(lived)));
        QVERIFY(QFileInfo(received()).isDir());
        // Long enough for a detached stand-in to have written its note.
        QTest::qWait(1000);
        QVERIFY(!QFile::exists(startRecord()));
    }
};

int main(int argc, char *argv[])
{
    // Needs a real X server; without one the test is skipped.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return 77;
    QCoreApplication app(argc, argv);
    CheckerProcessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_checker_process.moc"

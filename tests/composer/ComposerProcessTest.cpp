// The real QUB_S in a temporary program folder on a real X server: started
// with the arguments of a reply, typed into with xdotool, and sent. The mail
// must arrive byte-exact with the recipient and in the sender's Sended.
#include "mailstore/CommandLine.h"
#include "mailstore/MailFile.h"
#include "mailstore/ShiftJis.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

QString xdotool(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Starts a program with arguments passed as raw bytes and an environment
// with some variables replaced; returns its process id, or -1.
pid_t spawn(const QByteArray &program, const QList<QByteArray> &arguments,
            const QList<QByteArray> &replacedEnvironment)
{
    QList<QByteArray> env = replacedEnvironment;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('=') + 1);
        bool replaced = name == "QT_QPA_PLATFORM=";
        for (const QByteArray &r : replacedEnvironment)
            replaced = replaced || r.startsWith(name);
        if (!replaced)
            env.append(entry);
    }
    std::vector<char *> argv{const_cast<char *>(program.constData())};
    for (const QByteArray &a : arguments)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &e : env)
        envp.push_back(const_cast<char *>(e.constData()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

bool waitForExit(pid_t pid, int seconds, int *status)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        if (::waitpid(pid, status, WNOHANG) == pid)
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString waitForWindow(const QString &title, int seconds)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        const QString found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--name"), title});
        if (!found.isEmpty())
            return found.split(QLatin1Char('\n')).first();
        QThread::msleep(100);
    }
    return {};
}

} // namespace

class ComposerProcessTest : public QObject
{
    Q_OBJECT

private slots:
    void typedReplyArrivesByteExact()
    {
        QTemporaryDir programDir;
        QTemporaryDir config;
        QTemporaryDir runtime;
        QVERIFY(programDir.isValid() && config.isValid() && runtime.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString dir = programDir.path() + QLatin1Char('/');
        const QString composer = dir + QStringLiteral("QUB_S");
        QVERIFY(QFile::copy(QStringLiteral(QUB_S_PATH), composer));

        const passwd *me = ::getpwuid(::geteuid());
        QVERIFY(me && me->pw_name);
        const QString user = QFile::decodeName(me->pw_name);

        // A mail from 花子 with a long subject written without blanks.
        const QString sender = QStringLiteral("花子");
        QString subject;
        for (int i = 0; i < 15; ++i)
            subject += QStringLiteral("来週の打ち合わせ資料");
        const QByteArray subjectBytes = quill::EncodeSjis(subject);
        QVERIFY(subjectBytes.size() > 256);
        const QByteArray original = quill::EncodeSjis(
            QStringLiteral("From : ") + sender + QStringLiteral("\r\nTo : ") + user
            + QStringLiteral("\r\nDate :  11/5/01\r\nTime :  9:03:07\r\nSubject : ") + subject
            + QStringLiteral("\r\n") + QString(46, QLatin1Char('-'))
            + QStringLiteral("\r\n資料を送ります。\r\nよろしく"));
        const QString mailName = QStringLiteral("[2001115-93745]") + sender + QStringLiteral(".TXT");
        const QString received = dir + QStringLiteral("UserMail/") + user + QStringLiteral("/Received");
        QVERIFY(QDir().mkpath(received));
        QFile mail(received + QLatin1Char('/') + mailName);
        QVERIFY(mail.open(QIODevice::WriteOnly));
        mail.write(original);
        mail.close();

        // The arguments as the mailbox builds them from the mail.
        const QList<QByteArray> lines = quill::MailLines(original);
        const QList<QByteArray> arguments =
            quill::ReplyArguments(QFile::encodeName(QStringLiteral("\\Received\\") + mailName),
                                  quill::FromField(lines.at(0)), quill::SubjectField(lines.at(4)));
        QCOMPARE(arguments.size(), 3);

        const pid_t pid = spawn(QFile::encodeName(composer), arguments,
                                {"XDG_CONFIG_HOME=" + QFile::encodeName(config.path()),
                                 "XDG_RUNTIME_DIR=" + QFile::encodeName(runtime.path()),
                                 "QT_QPA_PLATFORM=xcb"});
        QVERIFY(pid > 0);
        struct Reaper
        {
            pid_t pid;
            bool done = false;
            ~Reaper()
            {
                if (!done) {
                    ::kill(pid, SIGTERM);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid};

        const QString window = waitForWindow(QStringLiteral("^Quillbox -SendForm-$"), 30);
        QVERIFY2(!window.isEmpty(), "the compose window did not appear");
        QCOMPARE(xdotool({QStringLiteral("getwindowname"), window}), QStringLiteral("Quillbox -SendForm-"));

        // Focus starts in the recipients field; Tab leads to the subject,
        // then the body; Shift with Ctrl in the body leads to Send.
        const QString id = window;
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        QThread::msleep(300);
        xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50"),
                 QStringLiteral("Tab"), QStringLiteral("End")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("ok")});
        xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50"),
                 QStringLiteral("Tab"), QStringLiteral("ctrl+End")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                 QStringLiteral("Thanks, see you.")});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("Bye")});
        xdotool({QStringLiteral("keydown"), QStringLiteral("shift"), QStringLiteral("keydown"),
                 QStringLiteral("ctrl"), QStringLiteral("keyup"), QStringLiteral("ctrl"),
                 QStringLiteral("keyup"), QStringLiteral("shift")});
        xdotool({QStringLiteral("key"), QStringLiteral("space")});

        int status = 0;
        QVERIFY2(waitForExit(pid, 30, &status), "the composer did not end after the send");
        reaper.done = true;
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);

        // 花子 has no folder yet: the send creates it.
        const QStringList inbox =
            QDir(dir + QStringLiteral("UserMail/") + sender + QStringLiteral("/Received")).entryList(QDir::Files);
        const QString sentFolder = dir + QStringLiteral("UserMail/") + user + QStringLiteral("/Sended");
        const QStringList sent = QDir(sentFolder).entryList(QDir::Files);
        QCOMPARE(inbox.size(), 1);
        QCOMPARE(sent, inbox);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d{5,8}-\\d{3,9}\\]"))
                     .match(inbox.first()).hasMatch(), qPrintable(inbox.first()));
        QCOMPARE(inbox.first().mid(inbox.first().indexOf(QLatin1Char(']')) + 1),
                 user + QStringLiteral(".TXT"));

        QFile delivered(dir + QStringLiteral("UserMail/") + sender + QStringLiteral("/Received/") + inbox.first());
        QVERIFY(delivered.open(QIODevice::ReadOnly));
        const QByteArray bytes = delivered.readAll();
        QFile own(sentFolder + QLatin1Char('/') + sent.first());
        QVERIFY(own.open(QIODevice::ReadOnly));
        QCOMPARE(own.readAll(), bytes);

        // Date and time follow the machine's regional settings; the rest is fixed.
        const QList<QByteArray> got = bytes.split('\n');
        QVERIFY(got.size() > 6);
        QCOMPARE(got[0], QByteArray("From : " + quill::EncodeSjis(user) + "\r"));
        QCOMPARE(got[1], QByteArray("To : " + quill::EncodeSjis(sender) + "\r"));
        QVERIFY(got[2].startsWith("Date : ") && got[2].endsWith('\r'));
        QVERIFY(got[3].startsWith("Time : ") && got[3].endsWith('\r'));
        QByteArray expectedTail = "Subject : Re:" + subjectBytes + " ok\r\n" + QByteArray(46, '-') + "\r\n";
        for (const QByteArray &line : lines)
            expectedTail += ">> " + line + "\r\n";
        expectedTail += "\r\nThanks, see you.\r\nBye";
        QCOMPARE(bytes.mid(bytes.indexOf("Subject : ")), expectedTail);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return 77; // needs a real X server and xdotool
    ComposerProcessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ComposerProcessTest.moc"

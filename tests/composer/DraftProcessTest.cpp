// The real QUB_S on a real X server: text typed into a reply is kept as a
// draft through SIGTERM, SIGHUP, SIGINT, a SIGKILL after the save delay and
// the loss of its X connection; the next composer offers the draft and
// resumes it exactly, reply origin included; a deliberate close asks
// nothing and keeps it, marked closed. A signal keeps the window's position.
// A log-off, played by a session manager of the test's own, keeps the draft
// offered.
#include "mailstore/CommandLine.h"
#include "mailstore/Drafts.h"
#include "mailstore/MailFile.h"
#include "mailstore/ShiftJis.h"
#include "DraftTools.h"
#include "SessionManager.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

class DraftProcessTest : public QObject
{
    Q_OBJECT

private slots:
    void draftSurvivesTheEnd_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("SIGTERM") << QStringLiteral("term");
        QTest::newRow("SIGHUP") << QStringLiteral("hup");
        QTest::newRow("SIGINT") << QStringLiteral("int");
        QTest::newRow("SIGKILL after the save delay") << QStringLiteral("kill");
        QTest::newRow("X connection closed") << QStringLiteral("x");
    }

    void draftSurvivesTheEnd()
    {
        QFETCH(QString, end);
        ComposerFolders folders;
        QVERIFY(folders.make());
        const QString dir = folders.programDir.path() + QLatin1Char('/');
        const QString composer = folders.composer;
        const passwd *me = ::getpwuid(::geteuid());
        QVERIFY(me && me->pw_name);
        const QString user = QFile::decodeName(me->pw_name);

        // A reply to a mail of hanako's, as the mailbox starts it.
        const QByteArray original = quill::EncodeSjis(
            QStringLiteral("From : 花子\r\nTo : ") + user
            + QStringLiteral("\r\nDate :  11/5/01\r\nTime :  9:03:07\r\nSubject : 会議\r\n")
            + QString(46, QLatin1Char('-')) + QStringLiteral("\r\n資料を送ります。\r\n"));
        const QString mailName = QStringLiteral("[2001115-93745]花子.TXT");
        const QString received = dir + QStringLiteral("UserMail/") + user + QStringLiteral("/Received");
        QVERIFY(QDir().mkpath(received));
        QFile mail(received + QLatin1Char('/') + mailName);
        QVERIFY(mail.open(QIODevice::WriteOnly));
        mail.write(original);
        mail.close();
        const QList<QByteArray> lines = quill::MailLines(original);
        const QList<QByteArray> arguments =
            quill::ReplyArguments(QFile::encodeName(QStringLiteral("\\Received\\") + mailName),
                                  quill::FromField(lines.at(0)), quill::SubjectField(lines.at(4)));
        const QList<QByteArray> environment = folders.environment({"QT_QPA_PLATFORM=xcb"});

        Reaper first{spawn(QFile::encodeName(composer), arguments, environment)};
        QVERIFY(first.pid > 0);
        const QString window = waitForWindow(QStringLiteral("^Quillbox -SendForm-$"), 60);
        QVERIFY2(!window.isEmpty(), "the compose window did not appear");

        // Moved from where it opened: a signal keeps the position as her
        // close does.
        const QPoint moved(210, 170);
        xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), window, QString::number(moved.x()),
                 QString::number(moved.y())});

        // Typed in ASCII: xdotool types other characters by remapping a key
        // for each, which the program may read before the mapping settles.
        // The Japanese comes with the reply's own subject and quote.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50"), QStringLiteral("Tab"),
                 QStringLiteral("End")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral(" tomorrow")});
        xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50"), QStringLiteral("Tab"),
                 QStringLiteral("ctrl+End")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                 QStringLiteral("Fine, see you.")});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("  -- taro")});

        int status = 0;
        if (end == QLatin1String("term") || end == QLatin1String("hup") || end == QLatin1String("int")) {
            // At once: the signal itself must keep what was typed.
            ::kill(first.pid, end == QLatin1String("term") ? SIGTERM : end == QLatin1String("hup") ? SIGHUP : SIGINT);
            QVERIFY2(waitForExit(first.pid, 60, &status), "the composer did not end on the signal");
            first.pid = -1;
            QVERIFY(WIFEXITED(status));
            const QSettings settings(folders.config.path() + QStringLiteral("/Brindlewood/QUB.conf"), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("Window/Left")).toString(), QString::number(moved.x()));
            QCOMPARE(settings.value(QStringLiteral("Window/Top")).toString(), QString::number(moved.y()));
        } else if (end == QLatin1String("kill")) {
            QVERIFY2(waitForDraft(folders.state.path(), QStringLiteral("  -- taro"), 60),
                     "no draft was written after the typing stopped");
            ::kill(first.pid, SIGKILL);
            QVERIFY(waitForExit(first.pid, 60, &status));
            first.pid = -1;
        } else {
            // xkill closes the program's connection to the X server.
            QProcess xkill;
            xkill.start(QStringLiteral("xkill"), {QStringLiteral("-id"), window});
            QVERIFY(xkill.waitForFinished(30000));
            QVERIFY2(waitForExit(first.pid, 60, &status), "the composer did not end with its X connection");
            first.pid = -1;
        }

        QList<quill::Draft> drafts = draftsIn(folders.state.path());
        QCOMPARE(drafts.size(), 1);
        const quill::Draft kept = drafts[0];
        QVERIFY(!kept.closed);
        QCOMPARE(kept.arguments, arguments);
        // The reply's subject as the start filled it ("Re:会議 "), then what was typed.
        QCOMPARE(kept.subject, QStringLiteral("Re:会議  tomorrow"));
        QVERIFY2(kept.body.endsWith(QStringLiteral("\nFine, see you.\n  -- taro")), qPrintable(kept.body));
        QVERIFY(kept.body.startsWith(QStringLiteral(">> From : 花子\n")));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(folders.state.path() + QStringLiteral("/quillbox")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0700u);
        QCOMPARE(::stat(QFile::encodeName(folders.state.path() + QStringLiteral("/quillbox/draft-") + QString::fromLatin1(kept.id)
                                          + QStringLiteral(".json")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);

        // The next composer offers it; Return resumes the newest. Closed by
        // her, it asks nothing and keeps the resumed draft as it was.
        const QByteArray failed = resumeAndClose(composer, environment, status);
        QVERIFY2(failed.isEmpty(), failed.constData());
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);

        drafts = draftsIn(folders.state.path());
        QCOMPARE(drafts.size(), 1);
        const quill::Draft again = drafts[0];
        QVERIFY(again.closed);
        QCOMPARE(again.id, kept.id);
        QCOMPARE(again.arguments, kept.arguments);
        QCOMPARE(again.replyPending, kept.replyPending);
        QCOMPARE(again.chosen, kept.chosen);
        QCOMPARE(again.recipients, kept.recipients);
        QCOMPARE(again.subject, kept.subject);
        QCOMPARE(again.body, kept.body);
        QVERIFY(again.savedMs >= kept.savedMs);
    }

    // At log-off the session manager asks the composer to save itself, then
    // to die: the draft is written at the request, and stays among those
    // the next composer offers although the window is closed afterwards.
    void draftKeptAtTheSessionsEnd()
    {
        ComposerFolders folders;
        QVERIFY(folders.make());
        const QString composer = folders.composer;

        SessionManager manager;
        QVERIFY2(!manager.address.isEmpty(), "the test's session manager could not listen");
        Reaper first{spawn(QFile::encodeName(composer), {},
                           folders.environment(
                               {"SESSION_MANAGER=" + manager.address,
                                // No key of hers: the local connection is let in as it is.
                                "ICEAUTHORITY=" + QFile::encodeName(folders.runtime.path() + QStringLiteral("/none")),
                                "QT_QPA_PLATFORM=xcb"}))};
        QVERIFY(first.pid > 0);
        QVERIFY2(manager.serveUntil([&] { return manager.registered(); }), "the composer did not join the session");
        const QString window = waitForWindow(QStringLiteral("^Quillbox -SendForm-$"), 60);
        QVERIFY2(!window.isEmpty(), "the compose window did not appear");

        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab")});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("See you.")});
        QVERIFY2(waitForDraft(folders.state.path(), QStringLiteral("See you."), 60), "no draft was written after the typing");
        // Typed after the last save: only the request can keep it before
        // the next one.
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral(" -- taro")});
        QThread::msleep(300);
        manager.saveForLogOff();
        QVERIFY2(manager.serveUntil([&] { return manager.saveDone(); }), "the composer never finished saving");
        QVERIFY(manager.saveSucceeded());
        QList<quill::Draft> drafts = draftsIn(folders.state.path());
        QCOMPARE(drafts.size(), 1);
        QCOMPARE(drafts[0].body, QStringLiteral("See you. -- taro"));
        QVERIFY(!drafts[0].closed);

        manager.die();
        int status = 0;
        QVERIFY2(manager.serveUntil([&] { return ::waitpid(first.pid, &status, WNOHANG) == first.pid; }),
                 "the composer did not end when told to");
        first.pid = -1;
        const int folder = ::open(QFile::encodeName(folders.state.path() + QStringLiteral("/quillbox")).constData(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(folder >= 0);
        drafts = quill::DraftsLeftBehindAt(folder);
        ::close(folder);
        QCOMPARE(drafts.size(), 1);
        QCOMPARE(drafts[0].body, QStringLiteral("See you. -- taro"));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xkill")).isEmpty())
        return 77; // needs a real X server, xdotool and xkill
    QGuiApplication app(argc, argv);
    DraftProcessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DraftProcessTest.moc"

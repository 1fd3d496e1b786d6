// The real QUB_S in a temporary program folder on a real X server: started
// with the arguments of a reply, typed into with xdotool, and sent. The mail
// must arrive byte-exact with the recipient and in the sender's Sended, also
// when the subject's words look like Qt's own options.
#include "mailstore/CommandLine.h"
#include "mailstore/MailFile.h"
#include "mailstore/ShiftJis.h"
#include "XTools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Waits until the window stands at position with size; returns what was
// wrong when it never did.
QString waitForGeometry(const QString &window, const QPoint &position, const QSize &size, int seconds)
{
    const QString wanted = QStringLiteral("  Position: %1,%2 (screen: 0)\n  Geometry: %3x%4")
                               .arg(position.x()).arg(position.y()).arg(size.width()).arg(size.height());
    QString seen;
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        seen = xdotool({QStringLiteral("getwindowgeometry"), window});
        if (seen.section(QLatin1Char('\n'), 1) == wanted)
            return {};
        QThread::msleep(100);
    }
    return QStringLiteral("the window's geometry stayed ") + seen;
}

// Waits until text is drawn in area (window coordinates) and all of it
// stands in the area's left half, as left-to-right text in a left-aligned
// field does; returns what was wrong when it never did.
QString waitForTextAtLeft(const QString &window, const QRect &area, int seconds)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QStringLiteral("no screen to take the picture from");
    int first = -1;
    int last = -1;
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        const QImage picture =
            screen->grabWindow(window.toULongLong(), area.x(), area.y(), area.width(), area.height())
                .toImage();
        first = last = -1;
        // Dark pixels only: glyphs and the cursor, not the field's frame.
        for (int x = 0; x < picture.width(); ++x) {
            for (int y = 0; y < picture.height(); ++y) {
                if (qGray(picture.pixel(x, y)) < 64) {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
            }
        }
        if (first >= 0 && last < area.width() / 2)
            return {};
        QThread::msleep(100);
    }
    return first < 0 ? QStringLiteral("no text was drawn in the field")
                     : QStringLiteral("text drawn from column %1 to %2 of %3")
                           .arg(first).arg(last).arg(area.width());
}

// Waits until the vertical scroll bar of the editor at area (window
// coordinates) is drawn along its right edge, where a left-to-right editor
// has it: a column 9 pixels in from that edge is groove or handle from below
// the upper arrow to above the lower one, nowhere the white of the page.
QString waitForScrollBarAtRight(const QString &window, const QRect &area, int seconds)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QStringLiteral("no screen to take the picture from");
    const int column = area.x() + area.width() - 9;
    const int top = area.y() + 20;
    const int height = area.height() - 50;
    int white = -1;
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        const QImage picture =
            screen->grabWindow(window.toULongLong(), column, top, 1, height).toImage();
        white = 0;
        for (int y = 0; y < picture.height(); ++y)
            white += qGray(picture.pixel(0, y)) >= 253 ? 1 : 0;
        if (picture.height() == height && white == 0)
            return {};
        QThread::msleep(100);
    }
    return QStringLiteral("no scroll bar at the right of the body: %1 of %2 pixels white")
        .arg(white).arg(height);
}

// A display name that no X server on this machine answers to.
QString freeDisplay()
{
    for (int n = 917;; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))
            && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return QStringLiteral(":%1").arg(n);
    }
}

} // namespace

class ComposerProcessTest : public QObject
{
    Q_OBJECT

private slots:
    // The words of a reply's subject are the composer's own: words that Qt
    // would take for its options ("-platform xyz", "-stylesheet FILE",
    // "-reverse" ...) arrive as subject text, and nothing else happens.
    void typedReplyArrivesByteExact_data()
    {
        QTest::addColumn<QString>("subject");
        QString longSubject;
        for (int i = 0; i < 15; ++i)
            longSubject += QStringLiteral("来週の打ち合わせ資料");
        QTest::newRow("long subject without blanks") << longSubject;
        QTest::newRow("-platform") << QStringLiteral("-platform xyz");
        QTest::newRow("-platformpluginpath")
            << QStringLiteral("-platformpluginpath %SCRATCH% -platform quillfake");
        QTest::newRow("-display") << QStringLiteral("-display %NODISPLAY% 資料");
        // A FIFO nobody writes: reading it as a style sheet would hang.
        QTest::newRow("-stylesheet") << QStringLiteral("-stylesheet %SCRATCH%/fifo.qss");
        // A right-to-left window would draw the recipients at the right.
        QTest::newRow("-reverse") << QStringLiteral("-reverse");
        QTest::newRow("-qwindowgeometry") << QStringLiteral("-qwindowgeometry 1x1+0+0");
        QTest::newRow("-qwindowtitle") << QStringLiteral("-qwindowtitle Quillbox -style windows");
    }

    void typedReplyArrivesByteExact()
    {
        QFETCH(QString, subject);
        QTemporaryDir programDir;
        QTemporaryDir config;
        QTemporaryDir runtime;
        QTemporaryDir scratch;
        QTemporaryDir state;
        QVERIFY(programDir.isValid() && config.isValid() && runtime.isValid() && scratch.isValid()
                && state.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray fifo = QFile::encodeName(scratch.path() + QStringLiteral("/fifo.qss"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        subject.replace(QStringLiteral("%SCRATCH%"), scratch.path());
        subject.replace(QStringLiteral("%NODISPLAY%"), freeDisplay());
        const QString dir = programDir.path() + QLatin1Char('/');
        const QString composer = dir + QStringLiteral("QUB_S");
        QVERIFY(QFile::copy(QStringLiteral(QUB_S_PATH), composer));

        const passwd *me = ::getpwuid(::geteuid());
        QVERIFY(me && me->pw_name);
        const QString user = QFile::decodeName(me->pw_name);

        // The window stands where the settings say, at its designed size.
        const QPoint placed(100, 120);
        {
            QSettings settings(config.path() + QStringLiteral("/Brindlewood/QUB.conf"),
                               QSettings::IniFormat);
            settings.setValue(QStringLiteral("Window/Left"), QString::number(placed.x()));
            settings.setValue(QStringLiteral("Window/Top"), QString::number(placed.y()));
        }

        const QString sender = QStringLiteral("花子");
        const QByteArray subjectBytes = quill::EncodeSjis(subject);
        const QByteArray original = quill::EncodeSjis(
            QStringLiteral("From : ") + sender + QStringLiteral("\r\nTo : ") + user
            + QStringLiteral("\r\nDate :  11/5/01\r\nTime :  9:03:07\r\nSubject : ") + subject
            + QStringLiteral("\r\n") + QString(46, QLatin1Char('-'))
            + QStringLiteral("\r\n資料を送ります。\r\n") + QStringLiteral("行\r\n").repeated(40)
            + QStringLiteral("よろしく"));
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
        QCOMPARE(arguments.size(), 2 + subject.count(QLatin1Char(' ')) + 1);

        const pid_t pid = spawn(QFile::encodeName(composer), arguments,
                                {"XDG_CONFIG_HOME=" + QFile::encodeName(config.path()),
                                 "XDG_RUNTIME_DIR=" + QFile::encodeName(runtime.path()),
                                 "XDG_STATE_HOME=" + QFile::encodeName(state.path()),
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

        const QString window = waitForWindow(QStringLiteral("^Quillbox -SendForm-$"), 60);
        QVERIFY2(!window.isEmpty(), "the compose window did not appear");
        QCOMPARE(xdotool({QStringLiteral("getwindowname"), window}), QStringLiteral("Quillbox -SendForm-"));
        const QString geometry = waitForGeometry(window, placed, QSize(646, 484), 30);
        QVERIFY2(geometry.isEmpty(), qPrintable(geometry));

        // Left to right: the recipients at the left of their field, the
        // body's scroll bar at the right of the body.
        const QString drawn = waitForTextAtLeft(window, QRect(56, 74, 569, 20), 30);
        QVERIFY2(drawn.isEmpty(), qPrintable(drawn));
        const QString scrollBar = waitForScrollBarAtRight(window, QRect(9, 134, 617, 313), 30);
        QVERIFY2(scrollBar.isEmpty(), qPrintable(scrollBar));

        // Focus starts in the recipients field; Tab leads to the subject,
        // then the body; Shift with Ctrl in the body leads to Send.
        const QString id = window;
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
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
        QVERIFY2(waitForExit(pid, 60, &status), "the composer did not end after the send");
        reaper.done = true;
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // The send took the draft of what was typed with it.
        QCOMPARE(QDir(state.path() + QStringLiteral("/quillbox")).entryList({QStringLiteral("draft-*")}), QStringList());
        // Nobody opened the FIFO: a writer finds no reader.
        const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        QCOMPARE(writer < 0 ? errno : 0, ENXIO);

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
    if (qEnvironmentVariableIsEmpty("DISPLAY")
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return 77; // needs a real X server and xdotool
    // On the same X server, to take pictures of the composer's window.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    ComposerProcessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ComposerProcessTest.moc"

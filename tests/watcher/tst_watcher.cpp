// The arrival watcher in-process, against a notification server written for
// the test on a private session bus: one notice for mails that arrive
// together, their writers as the list shows them and their subjects as
// plain text; its action starts the mailbox; the sound plays, and nothing
// hangs, when no server answers.
#include "watcher/Watcher.h"

#include "mailstore/MailStore.h"
#include "mailstore/Settings.h"
#include "mailstore/ShiftJis.h"
#include "support/FakePlatform.h"
#include "support/MailSamples.h"
#include "support/MailTree.h"
#include "support/StorePaths.h"

#include "PrivateBus.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using quill::MailFolder;
using quill::test::NotificationServer;
using quill::test::PrivateBus;

namespace {

// Runs the arrival watcher inside the test process, against the test notification server on a
// private session bus, with FakePlatform answering from a temporary program folder. init clears
// the program's settings, prepares taro's Received folder and starts the bus. Each test starts a
// NotificationServer in the modes it needs, builds a Watcher on a descriptor of that folder, and
// writes mails into the folder with WriteMailFile. Results are read from the server's NOTIFY lines
// and from what FakePlatform recorded: beeps, sounds played and programs started.
QByteArray mailBytes(const QByteArray &from, const QByteArray &subject)
{
    return quill::test::MailText(from, subject, "Hi\r\n");
}

} // namespace

class TestWatcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void mailsArrivingTogetherMakeOneNotice_data();
    void mailsArrivingTogetherMakeOneNotice();
    void theActionStartsTheMailbox();
    void plantedEntriesAreNotToldAndManyMailsAreCounted();
    void withoutAnAnsweringServerOnlyTheSound_data();
    void withoutAnAnsweringServerOnlyTheSound();
    void theOffSwitch();

private:
    // taro's Received folder by path, used to write mails and to name files for chown, mkfifo and
    // symlink.
    QString received() const
    {
        return quill::test::UserFolderPath(m_dir->path(), QStringLiteral("taro"), MailFolder::Received);
    }
    void deliver(const QString &name, const QByteArray &bytes)
    {
        QVERIFY(!quill::WriteMailFile(received(), name, bytes).isEmpty());
    }
    std::unique_ptr<watcher::Watcher> startWatcher()
    {
        // The Watcher gets the folder's descriptor through EnsureUserFolder, as the programs reach
        // it, along with the private bus connection and the program folder. The program folder is
        // where the started mailbox is expected to come from.
        return std::make_unique<watcher::Watcher>(
            quill::EnsureUserFolder(m_platform->dir, QStringLiteral("taro"), MailFolder::Received).fd,
            m_bus->connection(), m_platform->dir);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<quill::test::FakePlatform> m_platform;
    std::unique_ptr<PrivateBus> m_bus;
};

void TestWatcher::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_platform = std::make_unique<quill::test::FakePlatform>();
    m_platform->dir = m_dir->path() + QLatin1Char('/');
    // Maps uids to account names so that a file's owner can be named; 4242 is the owner given to
    // the forged mail below.
    m_platform->accountsByUid = {{1001, "taro"}, {4242, "jiro"}};
    // Clears the settings so that a switch or a sound left by an earlier test function or data row
    // does not carry over.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                       QStringLiteral("QUB"));
    settings.clear();
    settings.sync();
    // Makes taro's Received folder the way the programs do, before any test writes into it.
    QVERIFY(!quill::EnsureFolderPath(m_platform->dir, QStringLiteral("taro"), MailFolder::Received).isEmpty());
    m_bus = std::make_unique<PrivateBus>();
    QVERIFY2(!m_bus->address.isEmpty(), "dbus-daemon did not start");
}

void TestWatcher::cleanup()
{
    // Each test's Watcher and NotificationServer are locals and are already gone here. The bus
    // goes first, then the platform, then the folder.
    m_bus.reset();
    m_platform.reset();
    m_dir.reset();
}

void TestWatcher::mailsArrivingTogetherMakeOneNotice_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("forgedLine");
    // The rows differ only in whether the server takes body markup. With plain text, the subject
    // shows as written. With body-markup, it is escaped, so "<b>&amp;</b>" becomes
    // "&lt;b&gt;&amp;amp;&lt;/b&gt;".
    QTest::newRow("plain text server") << QStringLiteral("actions")
                                       << QStringLiteral("※jiro（taro） : <b>&amp;</b>");
    QTest::newRow("body-markup server") << QStringLiteral("actions,body-markup")
                                        << QStringLiteral("※jiro（taro） : &lt;b&gt;&amp;amp;&lt;/b&gt;");
}

void TestWatcher::mailsArrivingTogetherMakeOneNotice()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, forgedLine);
    // Giving a file to uid 4242 with chown needs root.
    if (::geteuid() != 0)
        QSKIP("a mail of another writer needs root to give the file away");
    NotificationServer server(m_bus->address, capabilities);
    QVERIFY(server.ready);
    // A mail already there when the watcher starts must not be announced, which is why the
    // expected notice counts 3 mails, not 4.
    deliver(QStringLiteral("old20011105090300.txt"), mailBytes("old", "waiting before the start"));
    auto watch = startWatcher();

    // Three at once: one genuine, one that names taro but jiro wrote (with
    // markup in its subject), one in Japanese.
    deliver(QStringLiteral("aki20011105090301.txt"), mailBytes("aki", "hello"));
    const QString forged = received() + QStringLiteral("/bob20011105090302.txt");
    deliver(QStringLiteral("bob20011105090302.txt"), mailBytes("taro", "<b>&amp;</b>"));
    // Once uid 4242 owns the file, the expected line names jiro, the real owner, before taro, the
    // name the mail claims.
    QCOMPARE(::chown(QFile::encodeName(forged).constData(), 4242, 4242), 0);
    // The subject is written in Shift JIS; the notice must show it decoded.
    deliver(QStringLiteral("cat20011105090303.txt"), mailBytes("cat", quill::EncodeSjis(QStringLiteral("会議の件"))));

    // The three deliveries are gathered into a single notice. QTRY polls for up to 10 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(server.notices().size(), 1, 10000);
    QCOMPARE(server.notices().first(),
             QStringLiteral("Quillbox|新しいメールが 3 通届きました|aki : hello\\n") + forgedLine
                 + QStringLiteral("\\ncat : 会議の件|default,メールボックスで開く"));
    // One beep per notice, not one per mail.
    QCOMPARE(m_platform->beeps, 1);

    // One more, later: a notice of its own.
    deliver(QStringLiteral("dan20011105090304.txt"), mailBytes("dan", "again"));
    QTRY_COMPARE_WITH_TIMEOUT(server.notices().size(), 2, 10000);
    QCOMPARE(server.notices().last(),
             QStringLiteral("Quillbox|新しいメールが届きました|dan : again|default,メールボックスで開く"));
    QCOMPARE(m_platform->beeps, 2);
}

void TestWatcher::theActionStartsTheMailbox()
{
    // With "click", the server invokes each notice's first action 100 ms after the notice. The
    // watcher answers by starting a program through FakePlatform.
    NotificationServer server(m_bus->address, QStringLiteral("actions,click"));
    QVERIFY(server.ready);
    auto watch = startWatcher();
    deliver(QStringLiteral("aki20011105090301.txt"), mailBytes("aki", "hello"));
    QTRY_COMPARE_WITH_TIMEOUT(m_platform->starts.size(), 1, 10000);
    // The started program is QUB in the program folder, run with that folder as its working
    // folder.
    QCOMPARE(m_platform->starts.first().program, m_platform->dir + QStringLiteral("QUB"));
    QCOMPARE(m_platform->starts.first().workingDirectory, m_platform->dir);
    // On that mail: the mailbox shows it (or has its running copy show it).
    QCOMPARE(m_platform->starts.first().arguments, QList<QByteArray>{"aki20011105090301.txt"});
}

void TestWatcher::plantedEntriesAreNotToldAndManyMailsAreCounted()
{
    NotificationServer server(m_bus->address, QStringLiteral("actions"));
    QVERIFY(server.ready);
    auto watch = startWatcher();
    // What another account may plant: a FIFO that would block a reader, a
    // link, a hidden file; then seven mails at once.
    QCOMPARE(::mkfifo(QFile::encodeName(received() + QStringLiteral("/fifo20011105090300.txt")).constData(), 0666), 0);
    // None of the FIFO, the link or .hidden may appear in the notice, which counts only the seven
    // m files.
    QCOMPARE(::symlink("/etc/shadow", QFile::encodeName(received() + QStringLiteral("/link20011105090300.txt")).constData()), 0);
    deliver(QStringLiteral(".hidden"), mailBytes("x", "hidden"));
    // Seven mails at once: the expected notice lists the first five and sums up the remaining two.
    for (int i = 1; i <= 7; ++i)
        deliver(QStringLiteral("m%1.txt").arg(i), mailBytes("aki", "no " + QByteArray::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(server.notices().size(), 1, 10000);
    QCOMPARE(server.notices().first(),
             QStringLiteral("Quillbox|新しいメールが 7 通届きました|aki : no 1\\naki : no 2\\naki : no 3\\n"
                            "aki : no 4\\naki : no 5\\nほか 2 通|default,メールボックスで開く"));
}

void TestWatcher::withoutAnAnsweringServerOnlyTheSound_data()
{
    QTest::addColumn<bool>("mute");
    QTest::newRow("no server") << false;
    QTest::newRow("a server that never answers") << true;
}

void TestWatcher::withoutAnAnsweringServerOnlyTheSound()
{
    QFETCH(bool, mute);
    // Stays null on the "no server" row, so nothing owns the notification name on the bus.
    std::unique_ptr<NotificationServer> server;
    if (mute) {
        // A mute server never answers GetCapabilities or Notify. The test passes only if the
        // watcher still plays the sound and goes on to handle the next mail.
        server = std::make_unique<NotificationServer>(m_bus->address, QStringLiteral("mute"));
        QVERIFY(server->ready);
    }
    {
        quill::SettingsStore settings;
        // With WinBeep false and a FileName set, each arrival plays /chime.wav instead of beeping.
        // wavesPlayed therefore counts arrivals, and beeps stays 0.
        settings.writeBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), false);
        settings.writeString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), QStringLiteral("/chime.wav"));
    }
    auto watch = startWatcher();
    deliver(QStringLiteral("aki20011105090301.txt"), mailBytes("aki", "hello"));
    QTRY_COMPARE_WITH_TIMEOUT(m_platform->wavesPlayed.size(), 1, 10000);
    // The watcher goes on: the next arrival is heard too.
    deliver(QStringLiteral("bob20011105090302.txt"), mailBytes("bob", "again"));
    QTRY_COMPARE_WITH_TIMEOUT(m_platform->wavesPlayed.size(), 2, 10000);
    QCOMPARE(m_platform->wavesPlayed.first(), QStringLiteral("/chime.wav"));
    QCOMPARE(m_platform->beeps, 0);
}

void TestWatcher::theOffSwitch()
{
    NotificationServer server(m_bus->address, QStringLiteral("actions"));
    QVERIFY(server.ready);
    auto watch = startWatcher();
    // Turns the watcher off through the settings while it runs; WatchEnabled confirms that the
    // value reads back as off.
    quill::SettingsStore().writeBool(QLatin1String(watcher::SettingsSection), QLatin1String(watcher::EnabledKey), false);
    QVERIFY(!watcher::WatchEnabled());
    deliver(QStringLiteral("aki20011105090301.txt"), mailBytes("aki", "while off"));
    // Handles the queued arrival now, while the switch is off, so that it is not picked up after
    // the switch is turned back on.
    watch->arrivals().check(); // the kernel has queued the arrival already
    quill::SettingsStore().writeBool(QLatin1String(watcher::SettingsSection), QLatin1String(watcher::EnabledKey), true);
    deliver(QStringLiteral("bob20011105090302.txt"), mailBytes("bob", "while on"));
    // Only bob's mail is announced, with a single notice and a single beep.
    QTRY_COMPARE_WITH_TIMEOUT(server.notices().size(), 1, 10000);
    QCOMPARE(server.notices().first(),
             QStringLiteral("Quillbox|新しいメールが届きました|bob : while on|default,メールボックスで開く"));
    QCOMPARE(m_platform->beeps, 1);
}

QTEST_MAIN(TestWatcher)
#include "tst_watcher.moc"

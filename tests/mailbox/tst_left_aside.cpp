// The mailbox's start tells her, once, of the mail left in a put-aside
// folder that it could not move into her Received (another account's, in a
// sticky folder of his). Renames of names holding "stuck" are refused here
// as the kernel refuses them to anyone but root (StuckRenames.cpp).

#include "mailbox/MailFileList.h"
#include "mailbox/ReceiveForm.h"
#include "mailstore/LeftAside.h"
#include "mailstore/MailStore.h"
#include "support/MailSamples.h"
#include "support/MailboxFixture.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

using quill::MailFolder;

class TestLeftAside : public QObject, protected quill::test::MailboxFixture
{
    Q_OBJECT

private slots:
    void init() { openMailbox(); }
    void cleanup() { closeMailbox(); }
    void startNamesWhatStaysOnce();
};

void TestLeftAside::startNamesWhatStaysOnce()
{
    if (::geteuid() != 0)
        QSKIP("needs root to make a folder of another account");
    m_tree->platform.cacheDir = m_tree->dir.path() + QStringLiteral("/cache");
    QVERIFY(QDir().mkpath(m_tree->platform.cacheDir));
    const QString received = folderPath(MailFolder::Received);
    const QString aside = QFileInfo(received).path() + QStringLiteral("/.Received-old-1-1");
    QVERIFY(QDir().mkpath(aside));
    const QByteArray stuck = "[2026101-0001]stuck.TXT";
    const QByteArray mail = quill::test::MailText("jiro", "his", "words\r\n", "taro");
    QVERIFY(!quill::test::PutFile(aside, QString::fromLatin1(stuck), mail).isEmpty());
    QVERIFY(!quill::test::PutFile(aside, QStringLiteral("[2026101-0000]jiro.TXT"), mail).isEmpty());
    for (const QString &path : QStringList{aside, aside + QLatin1Char('/') + QString::fromLatin1(stuck)})
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(QFile::encodeName(aside).constData(), 01777), 0);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(aside + QLatin1Char('/') + QString::fromLatin1(stuck)).constData(), &st), 0);
    const QString expected = quill::LeftAsideText({{".Received-old-1-1", stuck, st.st_dev, st.st_ino, EPERM}});
    QVERIFY(expected.contains(QString::fromLatin1(stuck)));

    // The session restores her window: nobody is there to click a box.
    {
        auto form = std::make_unique<mailbox::TForm1>();
        form->startUnattended();
        form->FormCreate();
        QCOMPARE(form->MailBox->count(), 1); // the mail that could move did
    }
    QVERIFY2(m_tree->platform.messages.isEmpty(), qPrintable(m_tree->platform.messages.value(0).text));
    // Her own start names it once; the next one does not.
    for (int start = 1; start <= 2; ++start) {
        auto form = openForm();
        QVERIFY(form);
        QCOMPARE(form->MailBox->count(), 1);
    }
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text, expected);
    QCOMPARE(m_tree->platform.messages[0].icon, quill::MessageIcon::Information);
    QCOMPARE(QDir(aside).entryList(QDir::Files), QStringList{QString::fromLatin1(stuck)});
    QCOMPARE(QDir(received).entryList(QDir::Files), QStringList{QStringLiteral("[2026101-0000]jiro.TXT")});
}

QTEST_MAIN(TestLeftAside)
#include "tst_left_aside.moc"

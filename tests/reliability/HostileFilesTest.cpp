// The mailbox's window against files that another account planted in the
// mail folders: links, FIFOs, sockets, folders with a mail's name, a 1 GiB
// file, binary junk, text that is not Shift-JIS, odd names. Listing,
// showing, deleting and archiving must never follow a link, hang, crash,
// overwrite or lose a mail.

#include "mailbox/MailFileList.h"
#include "mailbox/MailGrid.h"
#include "mailbox/ReceiveForm.h"
#include "mailstore/Archive.h"
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"
#include "support/MailSamples.h"
#include "support/MailboxFixture.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using mailbox::TForm1;
using quill::MailFolder;

namespace {

QByteArray mailBytes(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    return quill::test::MailText(from, subject, body, "taro");
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

constexpr qint64 Huge = qint64(1) << 30;
const QByteArray Secret = "SECRET of taro's private file";
const QString HugeName = QStringLiteral("[2026114-1000]jiro.TXT");

long peakKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class TestHostileFiles : public QObject, protected quill::test::MailboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void plantedFilesInEveryFolder();
    void hugeMailIsShownInPartAndKeptAtClose();
    void fileSwappedForALinkAfterTheListing();

private:
    QString put(MailFolder folder, const QString &name, const QByteArray &bytes)
    {
        return quill::test::PutFile(folderPath(folder), name, bytes);
    }
    // Every kind of planted file in one folder; gives the regular files
    // (which the listing shows) with their bytes.
    QMap<QString, QByteArray> plantAll(MailFolder folder)
    {
        const QString dir = folderPath(folder);
        QDir().mkpath(dir);
        const QByteArray d = QFile::encodeName(dir) + '/';
        if (::symlink(QFile::encodeName(m_secret).constData(),
                      QByteArray(d + "[2026114-1001]link.TXT").constData()) != 0)
            QTest::qFail("the link to the private file could not be planted", __FILE__, __LINE__);
        ::mkfifo(QByteArray(d + "[2026114-1002]fifo.TXT").constData(), 0666);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const QByteArray sockPath = d + "[2026114-1003]sock.TXT";
        if (sockPath.size() < qsizetype(sizeof addr.sun_path)) {
            std::memcpy(addr.sun_path, sockPath.constData(), size_t(sockPath.size()));
            ::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
        ::close(sock);
        QDir().mkpath(dir + QStringLiteral("/[2026114-1004]dir.TXT"));
        // A device that never ends (like /dev/zero); creating it needs root.
        ::mknod(QByteArray(d + "[2026114-1009]zero.TXT").constData(), S_IFCHR | 0666, makedev(1, 5));

        QMap<QString, QByteArray> regular;
        QByteArray junk;
        for (int i = 0; i < 65536; ++i)
            junk.append(char((i * 131 + i / 7) % 256));
        regular.insert(QStringLiteral("[2026114-1005]junk.TXT"), junk);
        regular.insert(QStringLiteral("[2026114-1006]sjis.TXT"),
                       mailBytes("\x81", "\xff\xfe\x80", "\x81\x20\xa0\xfd\r\n\xe0\x7f\xfc\x40 ok\r\nend\x82"));
        regular.insert(QStringLiteral("[2026114-1007]hanako yamada 花子.TXT"),
                       mailBytes("hanako", "blanks", "a name with blanks\r\n"));
        regular.insert(QStringLiteral("[2026114-1008]plain.TXT"), mailBytes("jiro", "plain", "hello\nthere"));
        for (auto it = regular.cbegin(); it != regular.cend(); ++it) {
            if (put(folder, it.key(), it.value()).isEmpty())
                QTest::qFail("a mail could not be planted", __FILE__, __LINE__);
        }
        return regular;
    }
    void checkNothingFollowedOrLost(const QMap<QString, QByteArray> &planted)
    {
        QCOMPARE(readAll(m_secret), Secret);
        for (MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended}) {
            QDir dir(folderPath(f));
            for (const QString &name : dir.entryList(QDir::Files | QDir::NoSymLinks))
                QVERIFY2(!readAll(dir.filePath(name)).contains(Secret), qPrintable(name));
            const QByteArray d = QFile::encodeName(dir.path()) + '/';
            struct stat st {};
            QVERIFY(::lstat(QByteArray(d + "[2026114-1001]link.TXT").constData(), &st) != 0 || S_ISLNK(st.st_mode));
        }
        for (auto it = planted.cbegin(); it != planted.cend(); ++it) {
            const QByteArray inReceived = readAll(folderPath(MailFolder::Received) + QLatin1Char('/') + it.key());
            const QByteArray inSaved = readAll(folderPath(MailFolder::Saved) + QLatin1Char('/') + it.key());
            QVERIFY2(inReceived == it.value() || inSaved == quill::NormalizeLineBreaks(it.value()),
                     qPrintable(it.key()));
        }
    }
    static int rows(const TForm1 &form) { return form.MailBox2->cells()->gridRowCount() - 1; }
    bool closeForm(TForm1 &form)
    {
        QSignalSpy closed(&form, &TForm1::closed);
        form.MenuExit->trigger();
        return closed.size() == 1;
    }

    QString m_secret;
};

void TestHostileFiles::init()
{
    openMailbox(QDir::currentPath() + QStringLiteral("/hostile-XXXXXX"));
    m_secret = m_tree->dir.path() + QStringLiteral("/private-secret");
    QFile secret(m_secret);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write(Secret);
    secret.close();
}

void TestHostileFiles::cleanup()
{
    closeMailbox();
}

void TestHostileFiles::plantedFilesInEveryFolder()
{
    QMap<QString, QByteArray> planted = plantAll(MailFolder::Received);
    plantAll(MailFolder::Saved);
    plantAll(MailFolder::Sended);
    auto form = openForm();
    QVERIFY(form);
    // Only the regular files list; the link, FIFO, socket and folder do not.
    QCOMPARE(rows(*form), int(planted.size()));

    // Showing each: junk has too few lines and says so in the pane; the rest
    // show. Nothing stops a view.
    bool junkSaid = false;
    for (int row = 1; row <= rows(*form); ++row) {
        clickRow(*form, row);
        junkSaid = junkSaid || form->Memo2->toPlainText().startsWith(QStringLiteral("(読めないメール)"));
        QVERIFY(!form->Memo2->toPlainText().contains(QString::fromLatin1(Secret)));
    }
    QVERIFY(junkSaid);
    QVERIFY(m_tree->platform.messages.isEmpty());

    // The other folders list the same way; deleting there removes only the
    // chosen file.
    for (QPushButton *button : {form->SavedFolderBtn, form->SendedFolderBtn}) {
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(rows(*form), int(planted.size()));
        for (int row = 1; row <= rows(*form); ++row)
            clickRow(*form, row);
    }
    clickRow(*form, 2);
    const QString deleted = form->CurrentMailName;
    QTest::mouseClick(form->DelBtn, Qt::LeftButton);
    QVERIFY(!QFile::exists(folderPath(MailFolder::Sended) + QLatin1Char('/') + deleted));
    QCOMPARE(rows(*form), int(planted.size()) - 1);

    // Closing archives everything read, the junk too: in Saved its owner
    // can delete it.
    m_tree->platform.messages.clear();
    QVERIFY(closeForm(*form));
    QVERIFY(m_tree->platform.messages.isEmpty());
    // Saved already held the same names with other bytes: the archived
    // copies took the next free names and nothing was overwritten.
    for (auto it = planted.cbegin(); it != planted.cend(); ++it)
        QCOMPARE(readAll(folderPath(MailFolder::Saved) + QLatin1Char('/') + it.key()), it.value());
    QVERIFY(QDir(folderPath(MailFolder::Received)).entryList(QDir::Files | QDir::NoSymLinks).isEmpty());
    // The copies whose bytes were already in Saved were dropped as
    // delivered; those whose CR LF copy differs took the next name.
    QStringList differing;
    for (auto it = planted.cbegin(); it != planted.cend(); ++it) {
        const QByteArray copy = quill::NormalizeLineBreaks(it.value());
        if (copy == it.value())
            continue;
        differing.append(it.key());
        QCOMPARE(readAll(folderPath(MailFolder::Saved) + QLatin1Char('/') + quill::NextMailName(it.key())), copy);
    }
    QVERIFY(!differing.isEmpty());
    QCOMPARE(QDir(folderPath(MailFolder::Saved)).entryList(QDir::Files | QDir::NoSymLinks).size(),
             planted.size() + differing.size());
    for (const QString &name : differing)
        planted.remove(name);
    checkNothingFollowedOrLost(planted);
}

void TestHostileFiles::hugeMailIsShownInPartAndKeptAtClose()
{
    // Sparse: a header, a body line, then zeros up to 1 GiB; no disk used.
    const QByteArray head = mailBytes("jiro", "huge", "first line\r\n" + QByteArray(3000, 'x') + "\r\n");
    const QString path = put(MailFolder::Received, HugeName, head);
    QVERIFY(::truncate(QFile::encodeName(path).constData(), Huge) == 0);
    const long before = peakKilobytes();

    auto form = openForm();
    QVERIFY(form);
    QCOMPARE(rows(*form), 1);
    QCOMPARE(cell(*form, 4, 1), QStringLiteral("huge"));
    QVERIFY(m_tree->platform.messages.isEmpty());
    const QStringList shown = form->Memo2->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(shown.value(0), QStringLiteral("(大きなメールのため先頭だけを表示しています)"));
    QCOMPARE(shown.value(1), QStringLiteral("first line"));
    clickRow(*form, 1); // read

    // No typed mail is that big: it stays in Received, and the close says so.
    QVERIFY(closeForm(*form));
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text,
             quill::KeptMailsText({{QFile::encodeName(HugeName), quill::KeptReason::TooLarge}}));
    QCOMPARE(QFileInfo(path).size(), Huge);
    QVERIFY(QDir(folderPath(MailFolder::Saved)).isEmpty());
    // Showing did not hold the gigabyte. (AddressSanitizer
    // keeps freed blocks in a quarantine of up to 256 MiB.)
#if defined(__SANITIZE_ADDRESS__)
    constexpr long BoundKilobytes = 384 * 1024;
#else
    constexpr long BoundKilobytes = 128 * 1024;
#endif
    QVERIFY2(peakKilobytes() - before < BoundKilobytes,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakKilobytes() - before)));
}

void TestHostileFiles::fileSwappedForALinkAfterTheListing()
{
    put(MailFolder::Received, QStringLiteral("[2026114-1]a.TXT"), mailBytes("a", "first", "one"));
    const QString victim = put(MailFolder::Received, QStringLiteral("[2026114-2]b.TXT"), mailBytes("b", "second", "two"));
    auto form = openForm();
    QVERIFY(form);
    QCOMPARE(rows(*form), 2);
    // Listed as a file; a link to the private file takes its place.
    QVERIFY(QFile::remove(victim));
    QVERIFY(QFile::link(m_secret, victim));
    clickRow(*form, 2);
    QVERIFY(m_tree->platform.messages.isEmpty());
    QVERIFY(form->Memo2->toPlainText().contains(
        quill::MailError::cannotOpen(QStringLiteral("[2026114-2]b.TXT")).message()));
    QVERIFY(!form->Memo2->toPlainText().contains(QStringLiteral("SECRET")));

    // Read for real, then swapped again before the close: a link is not
    // opened, so nothing of the private file is copied and the link stays
    // where it was planted.
    QVERIFY(QFile::remove(victim));
    put(MailFolder::Received, QStringLiteral("[2026114-2]b.TXT"), mailBytes("b", "second", "two"));
    clickRow(*form, 1);
    clickRow(*form, 2);
    QCOMPARE(form->Memo2->toPlainText().trimmed(), QStringLiteral("two"));
    QVERIFY(QFile::remove(victim));
    QVERIFY(QFile::link(m_secret, victim));
    m_tree->platform.messages.clear();
    QVERIFY(closeForm(*form));
    QCOMPARE(m_tree->platform.messages.size(), 1);
    QCOMPARE(m_tree->platform.messages[0].text,
             quill::KeptMailsText({{"[2026114-2]b.TXT", quill::KeptReason::Unreadable}}));
    QCOMPARE(QDir(folderPath(MailFolder::Saved)).entryList(QDir::Files), QStringList{QStringLiteral("[2026114-1]a.TXT")});
    QVERIFY(QFileInfo(victim).isSymLink());
    checkNothingFollowedOrLost({{QStringLiteral("[2026114-1]a.TXT"), mailBytes("a", "first", "one")}});
}

QTEST_MAIN(TestHostileFiles)
#include "HostileFilesTest.moc"

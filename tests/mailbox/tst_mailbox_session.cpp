// The mailbox session without a window: what a view lists and in which
// order, the unread marks and the counts as mail is read, arrives and
// leaves, delete and undo, the close's archive, and files others planted.

#include "mailbox/MailFileList.h"
#include "mailbox/MailboxSession.h"
#include "mailstore/MailError.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/Trash.h"
#include "support/MailTree.h"
#include "support/ProgramFolder.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using mailbox::MailboxSession;
using quill::MailFolder;

namespace {

QByteArray mailBytes(int i, const QByteArray &br = "\r\n")
{
    return "From : sender" + QByteArray::number(i) + br + "To : taro" + br + "Date : 11/5/01" + br
           + "Time : 9:03:07" + br + "Subject : subject " + QByteArray::number(i) + br + QByteArray(46, '-') + br
           + "body " + QByteArray::number(i) + br;
}

QString mailName(int i)
{
    return QStringLiteral("m%1.TXT").arg(i, 3, 10, QLatin1Char('0'));
}

} // namespace

class TestMailboxSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listsInTheFoldersOrder_data();
    void listsInTheFoldersOrder();
    void foldersAreMadeOnlyWhereAViewMakesThem();
    void everyViewReadsChangedMailsAfresh();
    void theNextRunStartsFromTheIndex();
    void marksAndCountsByView();
    void marksFollowTheirMailsAsTheFolderChanges();
    void deleteAndUndoBringBackTheSameMails();
    void deleteThatCannotMoveChangesNothing();
    void closeArchivesExactlyTheMailsRead();
    void plantedFilesCostOnlyThemselves();

private:
    QString folderPath(MailFolder folder) const
    {
        return m_tree->folderPath(folder);
    }
    QString trashPath() const { return m_tree->dir.path() + QStringLiteral("/UserMail/taro/Trash"); }
    void putMail(MailFolder folder, const QString &name, const QByteArray &bytes)
    {
        QVERIFY(!quill::test::PutFile(folderPath(folder), name, bytes).isEmpty());
    }
    void putMails(MailFolder folder, std::initializer_list<int> numbers)
    {
        for (const int i : numbers)
            putMail(folder, mailName(i), mailBytes(i));
    }
    QByteArray fileBytes(MailFolder folder, const QString &name) const
    {
        QFile file(folderPath(folder) + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList names(MailFolder folder) const { return quill::ListMailFolder(folderPath(folder)); }
    std::unique_ptr<MailboxSession> makeSession() const
    {
        auto session = std::make_unique<MailboxSession>();
        session->setUser(m_tree->platform.dir, QStringLiteral("taro"));
        return session;
    }
    static QStringList listed(const MailboxSession &session)
    {
        QStringList names;
        for (int i = 0; i < session.mailCount(); ++i)
            names.append(session.listing()->name(i));
        return names;
    }
    static QStringList subjects(const MailboxSession &session)
    {
        QStringList texts;
        for (const quill::MailRow &row : session.listing()->rows())
            texts.append(QString::fromLatin1(row.subject()));
        return texts;
    }
    static QList<bool> unread(const MailboxSession &session)
    {
        QList<bool> marks;
        for (int i = 0; i < session.mailCount(); ++i)
            marks.append(session.isUnread(i));
        return marks;
    }

    std::unique_ptr<quill::test::ProgramFolder> m_tree;
};

void TestMailboxSession::init()
{
    m_tree = std::make_unique<quill::test::ProgramFolder>();
    QVERIFY(m_tree->dir.isValid());
    m_tree->platform.clock = QDateTime(QDate(2026, 12, 1), QTime(10, 0));
}

void TestMailboxSession::cleanup()
{
    m_tree.reset();
}

void TestMailboxSession::listsInTheFoldersOrder_data()
{
    // Names ending in "/" are made folders, in "@" links to a mail.
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("letter case ignored")
        << QStringList{"b.TXT", "A.TXT", "C.TXT"} << QStringList{"A.TXT", "b.TXT", "C.TXT"};
    // Stamps carry no leading zeros: a later mail can sort first.
    QTest::newRow("stamps as text")
        << QStringList{"[20261214-95959999]taro.TXT", "[20261214-10000]jiro.TXT"}
        << QStringList{"[20261214-10000]jiro.TXT", "[20261214-95959999]taro.TXT"};
    QTest::newRow("plain files only, none hidden")
        << QStringList{"a.TXT", ".hidden", "sub/", "b.TXT@"} << QStringList{"a.TXT"};
    QTest::newRow("empty") << QStringList{} << QStringList{};
}

void TestMailboxSession::listsInTheFoldersOrder()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, listed);
    const QString folder = folderPath(MailFolder::Received);
    QVERIFY(QDir().mkpath(folder));
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(folder + QLatin1Char('/') + entry));
        else if (entry.endsWith(QLatin1Char('@')))
            QVERIFY(QFile::link(folder + QLatin1Char('/') + entries.first(), folder + QLatin1Char('/') + entry.chopped(1)));
        else
            putMail(MailFolder::Received, entry, mailBytes(1));
    }
    auto session = makeSession();
    session->startReceived();
    QCOMPARE(TestMailboxSession::listed(*session), listed);
    // At the start every mail of Received is unread.
    QCOMPARE(session->unreadCount(), listed.size());
    QCOMPARE(session->shownUnreadCount(), listed.size());
    QCOMPARE(unread(*session), QList<bool>(listed.size(), true));
}

void TestMailboxSession::foldersAreMadeOnlyWhereAViewMakesThem()
{
    auto session = makeSession();
    // A Received view never makes the folder that others' composers fill.
    QVERIFY(quill::test::ErrorOf([&] { session->showFolder(MailFolder::Received); }) != QStringLiteral("<no error>"));
    QVERIFY(!QFileInfo::exists(folderPath(MailFolder::Received)));
    QCOMPARE(session->mailCount(), 0);
    session->showFolder(MailFolder::Sended);
    QVERIFY(QFileInfo(folderPath(MailFolder::Sended)).isDir());
    session->startReceived();
    QVERIFY(QFileInfo(folderPath(MailFolder::Received)).isDir());
    QVERIFY(session->inReceived());
    QCOMPARE(session->shownUnreadCount(), 0);
}

void TestMailboxSession::everyViewReadsChangedMailsAfresh()
{
    putMails(MailFolder::Received, {1, 2});
    auto session = makeSession();
    session->startReceived();
    QCOMPARE(subjects(*session), (QStringList{"subject 1", "subject 2"}));
    // Same size, moments later: a view still reads it afresh.
    putMail(MailFolder::Received, mailName(1), mailBytes(1).replace("subject 1", "changed 1"));
    putMails(MailFolder::Received, {3});
    session->showFolder(MailFolder::Received);
    QCOMPARE(subjects(*session), (QStringList{"changed 1", "subject 2", "subject 3"}));
    QVERIFY(QFile::remove(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(2)));
    session->showFolder(MailFolder::Received);
    QCOMPARE(subjects(*session), (QStringList{"changed 1", "subject 3"}));
}

void TestMailboxSession::theNextRunStartsFromTheIndex()
{
    const QString cache = m_tree->dir.path() + QStringLiteral("/cache");
    QVERIFY(QDir().mkpath(cache));
    m_tree->platform.cacheDir = cache;
    putMails(MailFolder::Received, {1, 2, 3});
    // The index carries who wrote each mail: the mark needs no file read.
    const bool root = ::geteuid() == 0;
    if (root) {
        const QString path = folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(2);
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 1002, gid_t(-1)), 0);
    }
    // Only files that have settled are kept: one changed moments ago could
    // change again within the same clock step.
    QTest::qWait((quill::SummaryCache::SettleSeconds + 1) * 1000);
    {
        auto session = makeSession();
        session->startReceived();
        QVERIFY(!session->listing()->cacheCounts().indexLoaded);
        QVERIFY(session->listing()->cacheCounts().indexWritten);
    }
    const QStringList files = QDir(cache).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(cache + QLatin1Char('/') + files.first()).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    auto session = makeSession();
    session->startReceived();
    QVERIFY(session->listing()->cacheCounts().indexLoaded);
    QCOMPARE(session->listing()->cacheCounts().read, 0);
    QCOMPARE(subjects(*session), (QStringList{"subject 1", "subject 2", "subject 3"}));
    if (root)
        QCOMPARE(session->listing()->rows().at(1).writer, uid_t(1002));
}

void TestMailboxSession::marksAndCountsByView()
{
    putMails(MailFolder::Received, {1, 2, 3});
    putMails(MailFolder::Saved, {10, 11});
    auto session = makeSession();
    session->startReceived();
    QVERIFY(session->inReceived());

    QVERIFY(session->markRead(1));
    QVERIFY(!session->markRead(1)); // a second read changes nothing
    QCOMPARE(session->unreadCount(), 2);
    QCOMPARE(unread(*session), (QList<bool>{true, false, true}));
    QCOMPARE(session->marks().readNames(), QList<QByteArray>{"m002.TXT"});

    // Saved: nothing is unread or marked there, and Received's count waits.
    session->showFolder(MailFolder::Saved);
    QVERIFY(!session->inReceived());
    QCOMPARE(session->mailCount(), 2);
    QVERIFY(!session->markRead(0));
    QCOMPARE(unread(*session), (QList<bool>{false, false}));
    QCOMPARE(session->unreadCount(), 2);
    QCOMPARE(session->shownUnreadCount(), 0);

    // Back in Received the read mail stays read.
    session->showFolder(MailFolder::Received);
    QCOMPARE(unread(*session), (QList<bool>{true, false, true}));
    QCOMPARE(session->shownUnreadCount(), 2);

    // Search results: a mail of Received counts as there, any other never
    // is unread; the count shown is Received's.
    std::array<quill::Fd, 3> folders{quill::OpenFolderPath(folderPath(MailFolder::Received)),
                                     quill::OpenFolderPath(folderPath(MailFolder::Saved)), quill::Fd()};
    QList<quill::SearchHit> hits;
    for (const auto &[folder, name] : {std::pair{MailFolder::Saved, "m010.TXT"}, std::pair{MailFolder::Received, "m003.TXT"},
                                       std::pair{MailFolder::Received, "m002.TXT"}}) {
        quill::SearchHit hit;
        hit.folder = folder;
        hit.row.setFileName(name);
        hits.append(hit);
    }
    session->showResults(hits, std::move(folders));
    QCOMPARE(unread(*session), (QList<bool>{false, true, false}));
    QCOMPARE(session->shownUnreadCount(), 2);
    QVERIFY(!session->markRead(0));
    QVERIFY(session->markRead(1));
    QCOMPARE(session->shownUnreadCount(), 1);
    QCOMPARE(session->folderOf(0), MailFolder::Saved);
    QCOMPARE(session->folder(), MailFolder::Received); // the folder listed last
}

void TestMailboxSession::marksFollowTheirMailsAsTheFolderChanges()
{
    putMails(MailFolder::Received, {2, 4, 6});
    auto session = makeSession();
    session->startReceived();
    QVERIFY(session->markRead(1)); // m004
    int followed = 0;
    qsizetype listedBefore = -1;
    connect(session.get(), &MailboxSession::followed, this, [&](const QList<quill::MailRow> &before) {
        if (followed++ == 0)
            listedBefore = before.size();
    });

    // Mail arrives before and after the listed ones, and one leaves, while
    // the view is open: the listing takes it in without a new view.
    putMails(MailFolder::Received, {1, 8});
    QVERIFY(QFile::remove(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(2)));
    const QStringList after{mailName(1), mailName(4), mailName(6), mailName(8)};
    QTRY_COMPARE_WITH_TIMEOUT(listed(*session), after, 10000);
    QVERIFY(followed > 0);
    QCOMPARE(listedBefore, 3);
    // The read mark stays with m004; the newcomers are unread.
    QCOMPARE(unread(*session), (QList<bool>{true, false, true, true}));
    QCOMPARE(session->unreadCount(), 3);

    // Saved follows too, and leaves Received's count alone.
    session->showFolder(MailFolder::Saved);
    putMails(MailFolder::Saved, {20});
    QTRY_COMPARE_WITH_TIMEOUT(session->mailCount(), 1, 10000);
    QCOMPARE(session->unreadCount(), 3);
    QCOMPARE(session->shownUnreadCount(), 0);

    // The close moves the one mail read, wherever it was listed.
    QVERIFY(session->archiveReadMail().isEmpty());
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(4), mailName(20)}));
    QCOMPARE(names(MailFolder::Received), (QStringList{mailName(1), mailName(6), mailName(8)}));
}

void TestMailboxSession::deleteAndUndoBringBackTheSameMails()
{
    putMails(MailFolder::Saved, {1, 2, 3});
    const QByteArray first = QFile::encodeName(folderPath(MailFolder::Saved) + QLatin1Char('/') + mailName(1));
    const bool recorded = ::setxattr(first.constData(), quill::WriterAttribute, "4321", 4, 0) == 0;
    auto session = makeSession();
    session->showFolder(MailFolder::Saved);
    QVERIFY(!session->canUndo());
    QVERIFY(session->deleteMail(0));
    QVERIFY(session->deleteMail(0));
    QCOMPARE(listed(*session), QStringList{mailName(3)});
    QCOMPARE(names(MailFolder::Saved), QStringList{mailName(3)});
    QCOMPARE(QDir(trashPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
    QVERIFY(session->canUndo());

    // Each undo brings back one, the last deleted first, with its bytes and
    // its writer record.
    QVERIFY(session->undoDelete());
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(2), mailName(3)}));
    QVERIFY(session->undoDelete());
    QVERIFY(!session->canUndo());
    QVERIFY(!session->undoDelete());
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(2), mailName(3)}));
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(fileBytes(MailFolder::Saved, mailName(i)), mailBytes(i));
    if (recorded) {
        char value[8] = {};
        QCOMPARE(::getxattr(first.constData(), quill::WriterAttribute, value, sizeof value), ssize_t(4));
        QCOMPARE(QByteArray(value), QByteArray("4321"));
    }
    QVERIFY(QDir(trashPath()).isEmpty());

    // A delete removed for good in the trash view meanwhile is passed over.
    session->showFolder(MailFolder::Saved);
    QVERIFY(session->deleteMail(0));
    QVERIFY(session->deleteMail(0));
    const quill::Fd trash = quill::OpenFolderPath(trashPath());
    const QList<quill::TrashEntry> entries = quill::TrashEntriesAt(trash.get());
    QCOMPARE(entries.size(), 2);
    quill::RemoveFromTrashAt(trash.get(), entries.first().id); // m002, the newest
    QVERIFY(session->undoDelete());
    QVERIFY(!session->canUndo());
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(3)}));
}

void TestMailboxSession::deleteThatCannotMoveChangesNothing()
{
    putMails(MailFolder::Sended, {1, 2, 3});
    auto session = makeSession();
    session->showFolder(MailFolder::Sended);
    // A folder now stands where the mail was: it cannot move.
    const QString path = folderPath(MailFolder::Sended) + QLatin1Char('/') + mailName(2);
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    QVERIFY(!session->deleteMail(1));
    QVERIFY(!session->canUndo());
    QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());

    // A trash another account planted as a link is refused: nothing moves.
    QVERIFY(QDir(trashPath()).removeRecursively());
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), trashPath()));
    QCOMPARE(quill::test::ErrorOf([&] { session->deleteMail(0); }),
             QStringLiteral("フォルダ %1 は安全ではありません (シンボリックリンクです)").arg(trashPath()));
    QVERIFY(!session->canUndo());
    QCOMPARE(names(MailFolder::Sended), (QStringList{mailName(1), mailName(3)}));
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

void TestMailboxSession::closeArchivesExactlyTheMailsRead()
{
    putMails(MailFolder::Received, {1, 2, 4});
    // Lone LF breaks, and bytes after a NUL that the reader never shows.
    const QByteArray loneLf = mailBytes(3, "\n") + QByteArray("two\0tail", 8);
    putMail(MailFolder::Received, mailName(3), loneLf);
    auto session = makeSession();
    session->startReceived();
    QVERIFY(session->markRead(0));
    QVERIFY(session->markRead(2));
    QVERIFY(session->markRead(3));
    // Gone before the close (another mailbox of hers archived it).
    QVERIFY(QFile::remove(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(4)));

    QVERIFY(session->archiveReadMail().isEmpty());
    QCOMPARE(names(MailFolder::Received), QStringList{mailName(2)});
    QCOMPARE(names(MailFolder::Saved), (QStringList{mailName(1), mailName(3)}));
    QByteArray crlf = loneLf;
    crlf.replace('\n', "\r\n");
    QCOMPARE(fileBytes(MailFolder::Saved, mailName(3)), crlf);
    // The marks of the mails that left go: a close after an abandoned one
    // moves nothing twice.
    QCOMPARE(session->marks().readNames(), QList<QByteArray>{"m004.TXT"});
    QVERIFY(session->archiveReadMail().isEmpty());
    QCOMPARE(names(MailFolder::Saved).size(), 2);
}

void TestMailboxSession::plantedFilesCostOnlyThemselves()
{
    // What other accounts can plant in Received: binary junk with a NUL
    // before its fifth line break, a name that is not UTF-8, a FIFO, a
    // link; and her mails around them.
    putMails(MailFolder::Received, {1, 5});
    putMail(MailFolder::Received, QStringLiteral("[2026121-9305123]jiro.TXT"),
            QByteArray("\x01\x02\r\n\0junk\r\n\r\n\r\n\r\n", 15));
    const QByteArray received = QFile::encodeName(folderPath(MailFolder::Received));
    const int fd = ::open(QByteArray(received + "/m004\xff.TXT").constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    const QByteArray raw = mailBytes(4);
    QCOMPARE(::write(fd, raw.constData(), size_t(raw.size())), ssize_t(raw.size()));
    ::close(fd);
    QCOMPARE(::mkfifo(QByteArray(received + "/m006.TXT").constData(), 0644), 0);
    QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), folderPath(MailFolder::Received) + QStringLiteral("/m007.TXT")));

    auto session = makeSession();
    session->startReceived();
    QCOMPARE(session->mailCount(), 4);
    const QList<quill::MailRow> &rows = session->listing()->rows();
    QCOMPARE(rows.at(0).fileName(), QByteArrayView("[2026121-9305123]jiro.TXT"));
    QVERIFY(!rows.at(0).mail);
    QCOMPARE(quill::DecodeSjis(rows.at(0).subject().toByteArray()), mailbox::UnreadableSubject());
    QCOMPARE(rows.at(2).fileName(), QByteArrayView("m004\xff.TXT"));
    QCOMPARE(rows.at(2).subject(), QByteArrayView("subject 4"));
    QCOMPARE(session->unreadCount(), 4);

    // Read them all; then a mail turns into a link before the close: it
    // alone stays, and says why.
    for (int i = 0; i < 4; ++i)
        QVERIFY(session->markRead(i));
    QVERIFY(QFile::remove(folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(5)));
    QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), folderPath(MailFolder::Received) + QLatin1Char('/') + mailName(5)));
    const QList<quill::KeptMail> kept = session->archiveReadMail();
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().name, QByteArray("m005.TXT"));
    QCOMPARE(kept.first().reason, quill::KeptReason::Unreadable);
    const QByteArray saved = QFile::encodeName(folderPath(MailFolder::Saved));
    QCOMPARE(::access(QByteArray(saved + "/m004\xff.TXT").constData(), F_OK), 0);
    QCOMPARE(fileBytes(MailFolder::Saved, mailName(1)), mailBytes(1));

    // In Saved the junk lists and deletes like any mail.
    session->showFolder(MailFolder::Saved);
    QCOMPARE(session->mailCount(), 3);
    QVERIFY(session->deleteMail(0));
    QCOMPARE(session->mailCount(), 2);
    ::unlink(QByteArray(saved + "/m004\xff.TXT").constData()); // the temporary folder's removal cannot name it
}

QTEST_GUILESS_MAIN(TestMailboxSession)
#include "tst_mailbox_session.moc"

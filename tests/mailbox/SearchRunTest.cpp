// The search run and the indexer without a window: what a search tells as
// it finds, the whole answer, stopping it, running again once the index is
// complete; the order the background indexes in.

// Before Qt, whose keywords it uses as names.
#include <xapian.h>

#include "mailbox/SearchIndexer.h"
#include "mailbox/SearchRun.h"
#include "mailstore/ShiftJis.h"
#include "support/MailTree.h"

#include "ThreadFrees.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>

#include <fcntl.h>
#include <unistd.h>

using mailbox::SearchIndexer;
using mailbox::SearchRun;
using quill::MailFolder;

namespace {

QByteArray mailBytes(const QString &subject, const QString &body)
{
    return quill::EncodeSjis(QStringLiteral("From : jiro\r\nTo : taro\r\nDate : 11/5/24\r\nTime : 9:03:07\r\nSubject : ")
                             + subject + QStringLiteral("\r\n") + QString(46, QLatin1Char('-')) + QStringLiteral("\r\n")
                             + body);
}

// The threads of this process by id, with their nice value.
std::map<QString, int> threadNices()
{
    std::map<QString, int> nices;
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // Past the name in brackets: state is the third field, nice the 19th.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 16)
            nices[tid] = fields[16].toInt();
    }
    return nices;
}

QString subjectOf(const quill::SearchHit &hit)
{
    return quill::DecodeSjis(hit.row.subject());
}

// What a run told, in order.
struct Told
{
    SearchIndexer::Result result;
    bool done = false;
};

} // namespace

class TestSearchRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fillsInAsFoundThenWhole();
    void followsTheIndexOnceComplete_data();
    void followsTheIndexOnceComplete();
    void aNewSearchOrStopEndsTheOneThatRuns();
    void theNewestMailIsIndexedFirst();
    void searchesYieldToTheWindow();
    void theCallerFreesNothingOfTheOtherThreads();

private:
    QString folderPath(MailFolder folder) const
    {
        return quill::test::UserFolderPath(m_dir->path(), QStringLiteral("taro"), folder);
    }
    // count mails of a day, spread over the three folders, the i-th a
    // millisecond after the one before (names of one reading only: every
    // part of the stamp of full length); every third holds 議事録 (in each
    // folder in turn), the rest カレー.
    void putMails(const QString &day, int count)
    {
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("[%1-1010%2%3]jiro.TXT").arg(day).arg(10 + i / 900).arg(100 + i % 900);
            const QString word = i % 3 == 0 ? QStringLiteral("議事録") : QStringLiteral("カレー");
            QVERIFY(!quill::test::PutFile(folderPath(MailFolder(i / 3 % 3)), name,
                                          mailBytes(QStringLiteral("%1 %2 %3").arg(word, day).arg(i),
                                                    QStringLiteral("本文です")))
                         .isEmpty());
        }
    }
    std::array<quill::Fd, 3> openFolders() const
    {
        std::array<quill::Fd, 3> fds;
        for (int i = 0; i < 3; ++i) {
            fds[size_t(i)] = quill::Fd(::open(QFile::encodeName(folderPath(MailFolder(i))).constData(),
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        return fds;
    }
    void makeIndexer()
    {
        const QString cache = m_dir->path() + QStringLiteral("/cache");
        QVERIFY(QDir().mkpath(cache));
        m_indexer = std::make_unique<SearchIndexer>(
            quill::Fd(::open(QFile::encodeName(cache).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            folderPath(MailFolder::Received));
        m_run = std::make_unique<SearchRun>(*m_indexer);
        connect(m_run.get(), &SearchRun::found, this,
                [this](const SearchIndexer::Result &result, bool done) { m_told.push_back({result, done}); });
    }
    bool done() const { return !m_told.empty() && m_told.back().done; }
    // Runs a search to its end.
    void searchWhole(const QString &query)
    {
        m_told.clear();
        m_run->start(query, openFolders());
        QTRY_VERIFY_WITH_TIMEOUT(done(), 60000);
    }
    static void verifyNewestFirst(const QList<quill::SearchHit> &hits)
    {
        for (qsizetype i = 1; i < hits.size(); ++i)
            QVERIFY2(hits[i - 1].moment >= hits[i].moment, qPrintable(QString::number(i)));
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SearchIndexer> m_indexer;
    std::unique_ptr<SearchRun> m_run; // gone before the indexer
    std::vector<Told> m_told;
};

void TestSearchRun::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_told.clear();
}

void TestSearchRun::cleanup()
{
    m_run.reset();
    m_indexer.reset();
    m_dir.reset();
}

// The index answers first with the older mails it holds; the newer ones it
// does not hold yet are read and told in batches on top, newest first,
// from all three folders; the last told is the whole answer.
void TestSearchRun::fillsInAsFoundThenWhole()
{
    // Few enough to be indexed by the first search itself.
    putMails(QStringLiteral("20241025"), 120);
    makeIndexer();
    searchWhole(QStringLiteral("議事録"));
    QCOMPARE(m_told.back().result.total, 40);
    // Too many to be indexed during a search: the background would, and
    // meanwhile the search reads them.
    putMails(QStringLiteral("20241120"), 3000);
    searchWhole(QStringLiteral("議事録"));
    QVERIFY2(m_told.size() >= 3, qPrintable(QString::number(m_told.size())));
    // First the index's answer alone: the older mails.
    const SearchIndexer::Result &first = m_told.front().result;
    QVERIFY(!m_told.front().done);
    QCOMPARE(first.total, 40);
    QVERIFY(first.percent < 100);
    qsizetype before = 0;
    for (const Told &told : m_told) {
        QVERIFY(told.result.total >= before);
        before = told.result.total;
        QVERIFY(told.result.hits.size() <= quill::MailSearchIndex::ShownLimit);
        verifyNewestFirst(told.result.hits);
    }
    const SearchIndexer::Result &whole = m_told.back().result;
    QCOMPARE(whole.total, 1040);
    QCOMPARE(whole.hits.size(), quill::MailSearchIndex::ShownLimit);
    QCOMPARE(subjectOf(whole.hits.first()), QStringLiteral("議事録 20241120 2997"));
    QSet<MailFolder> folders;
    for (const quill::SearchHit &hit : whole.hits)
        folders.insert(hit.folder);
    QCOMPARE(folders.size(), 3);
    QVERIFY(!m_run->running());
}

void TestSearchRun::followsTheIndexOnceComplete_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::newRow("answer shown: runs again") << false;
    QTest::newRow("stopped (a folder shown): does not") << true;
}

// An answer made before the index was complete is made again once it is,
// and then says so; unless the view has left it.
void TestSearchRun::followsTheIndexOnceComplete()
{
    QFETCH(bool, stopped);
    putMails(QStringLiteral("20241120"), 600);
    makeIndexer();
    searchWhole(QStringLiteral("議事録"));
    QCOMPARE(m_told.back().result.total, 200);
    QVERIFY(m_told.back().result.percent < 100);
    if (stopped)
        m_run->stop();
    bool indexed = false;
    connect(m_indexer.get(), &SearchIndexer::indexed, this, [&indexed] { indexed = true; });
    m_told.clear();
    m_indexer->folderViewed(MailFolder::Received, openFolders()[0].get());
    m_indexer->start();
    QTRY_VERIFY_WITH_TIMEOUT(indexed, 120000);
    if (stopped) {
        QTest::qWait(300);
        QVERIFY(m_told.empty());
        QVERIFY(!m_run->running());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(done(), 60000);
    QCOMPARE(m_told.back().result.total, 200);
    QCOMPARE(m_told.back().result.percent, 100);
    // Once complete, nothing more to follow: the next completion is quiet.
    QCOMPARE(m_told.size(), size_t(1));
}

// A new search replaces the one that runs, and stop() ends it: nothing of
// a search stopped is told, whenever its thread ends.
void TestSearchRun::aNewSearchOrStopEndsTheOneThatRuns()
{
    putMails(QStringLiteral("20241120"), 600);
    makeIndexer();
    bool running = false;
    connect(m_run.get(), &SearchRun::runningChanged, this, [&running](bool r) { running = r; });
    m_run->start(QStringLiteral("議事録"), openFolders());
    QVERIFY(running && m_run->running());
    m_run->stop();
    QVERIFY(!running && !m_run->running());
    QTest::qWait(500);
    QVERIFY(m_told.empty());

    m_run->start(QStringLiteral("議事録"), openFolders());
    m_run->start(QStringLiteral("カレー"), openFolders());
    QCOMPARE(m_run->query(), QStringLiteral("カレー"));
    QTRY_VERIFY_WITH_TIMEOUT(done(), 60000);
    QTest::qWait(300);
    for (const Told &told : m_told) {
        for (const quill::SearchHit &hit : told.result.hits)
            QVERIFY2(subjectOf(hit).startsWith(QStringLiteral("カレー")), qPrintable(subjectOf(hit)));
    }
    QCOMPARE(m_told.back().result.total, 400);
    QVERIFY(!running);
}

// Whatever its folder and wherever the folder lists it, the newer mail is
// indexed before the older: the index numbers documents in the order they
// were added to its part.
void TestSearchRun::theNewestMailIsIndexedFirst()
{
    putMails(QStringLiteral("20241120"), 300);
    makeIndexer();
    bool indexed = false;
    connect(m_indexer.get(), &SearchIndexer::indexed, this, [&indexed] { indexed = true; });
    const std::array<quill::Fd, 3> folders = openFolders();
    for (int i = 0; i < 3; ++i)
        m_indexer->folderViewed(MailFolder(i), folders[size_t(i)].get());
    m_indexer->start();
    QTRY_VERIFY_WITH_TIMEOUT(indexed, 120000);
    m_run.reset();
    m_indexer.reset();
    const QStringList names = QDir(m_dir->path() + QStringLiteral("/cache")).entryList({QStringLiteral("search-*")});
    QCOMPARE(names.size(), 1);
    const Xapian::Database db(QFile::encodeName(m_dir->path() + QStringLiteral("/cache/") + names[0]).toStdString());
    // The first build is written in two parts, one by each thread, which
    // take the mails in turn, and is then merged, the first part's mails
    // before the second's: each part in the order it was added, newest
    // first.
    int64_t before = std::numeric_limits<int64_t>::max();
    int count = 0;
    int parts = 1;
    for (Xapian::PostingIterator it = db.postlist_begin(""); it != db.postlist_end(""); ++it, ++count) {
        quill::detail::Stored stored;
        QVERIFY(quill::detail::DecodeStored(db.get_document(*it).get_data(), stored));
        const int64_t moment = quill::SortMoment(stored.file);
        if (moment >= before)
            ++parts;
        QVERIFY2(parts <= 2, qPrintable(QString::fromStdString(stored.file.name)));
        before = moment;
    }
    QCOMPARE(count, 300);
}

// The thread that searches runs at a smaller share of the CPU than the
// caller's (the window's, whose paint helpers must not queue behind it) and
// a larger one than the background build's.
void TestSearchRun::searchesYieldToTheWindow()
{
    const std::map<QString, int> before = threadNices();
    makeIndexer(); // the indexer's own thread is not started
    const int caller = before.at(QString::number(::getpid()));
    const auto searcherNice = [&] {
        for (const auto &[tid, nice] : threadNices()) {
            if (!before.contains(tid))
                return nice;
        }
        return caller;
    };
    QTRY_VERIFY_WITH_TIMEOUT(searcherNice() > caller, 10000);
    QVERIFY(searcherNice() < 19);
    putMails(QStringLiteral("24-11-05"), 6);
    searchWhole(QStringLiteral("議事録"));
    QCOMPARE(m_told.back().result.total, 2);
}

// What the search and the indexer tell reaches the caller's thread without
// a block of theirs for it to free: freeing one takes the lock of their
// heap, which they, at a lower priority, may hold while they wait for a
// core. A search that reads mails (telling its progress and what it found
// so far), then the search made again once the index is complete.
void TestSearchRun::theCallerFreesNothingOfTheOtherThreads()
{
    if (!quill::test::ThreadFreesCountable())
        QSKIP("the sanitizers' allocator stands in for glibc's");
    putMails(QStringLiteral("20241120"), 600);
    makeIndexer();
    quill::test::StartCountingThreadFrees();
    searchWhole(QStringLiteral("議事録"));
    QVERIFY(m_told.back().result.percent < 100);
    m_told.clear();
    m_indexer->folderViewed(MailFolder::Received, openFolders()[0].get());
    m_indexer->start();
    QTRY_VERIFY_WITH_TIMEOUT(done(), 120000);
    QCOMPARE(m_told.back().result.percent, 100);
    QCOMPARE(m_told.back().result.total, 200);
    QCOMPARE(quill::test::StopCountingThreadFrees(), 0);
}

QTEST_GUILESS_MAIN(TestSearchRun)
#include "SearchRunTest.moc"

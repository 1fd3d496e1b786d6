// Full-text search over the three folders: what each query finds, the
// index kept in step with deletes, archives and arrivals, and an index that
// is damaged or not what it should be.
#include "mailstore/Archive.h"
#include "mailstore/Fd.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"
#include "support/MailSamples.h"
#include "support/StorePaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill;

namespace {

const std::thread::id mainThread = std::this_thread::get_id();

QByteArray Mail(const QString &from, const QString &to, const QString &subject, const QString &body)
{
    return quill::test::SjisMailText(from, subject, body, to);
}

struct FixtureMail
{
    const char *key;
    MailFolder folder;
    const char *name;
    QString from, to, subject, body;
};

// Newest first: R2, R1, D1, S2, S1 (the moments their names give).
const FixtureMail Fixture[] = {
    {"R1", MailFolder::Received, "[20241120-93000]taro.TXT", QStringLiteral("taro"), QStringLiteral("hanako"),
     QStringLiteral("会議室の予約"), QStringLiteral("来週の打ち合わせは第二会議室で行います。\r\nよろしく")},
    {"R2", MailFolder::Received, "[20241125-93000]jiro.TXT", QStringLiteral("jiro"),
     QStringLiteral("hanako , taro"), QStringLiteral("ｶｲｷﾞの件"), QStringLiteral("Project ALPHA review meeting 5月")},
    {"S1", MailFolder::Saved, "[20241112-93000]taro.TXT", QStringLiteral("taro"), QStringLiteral("hanako"),
     QStringLiteral("lunch"), QStringLiteral("お昼はカイギの後で。ＡＢＣ社の件です。")},
    {"S2", MailFolder::Saved, "[20241115-93000]hanako.TXT", QStringLiteral("hanako"), QStringLiteral("saburo"),
     QStringLiteral("見積書"), QStringLiteral("添付をご確認ください。")},
    {"D1", MailFolder::Sended, "[20241118-93000]hanako.TXT", QStringLiteral("hanako"), QStringLiteral("taro"),
     QStringLiteral("Re: 会議室の予約 zebra"), QStringLiteral("了解しました。xylophone の件も。")},
};

class MailSearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended})
            ASSERT_TRUE(QDir().mkpath(folderPath(f)));
        ASSERT_TRUE(QDir().mkpath(cachePath()));
        ::chmod(QFile::encodeName(cachePath()).constData(), 0700);
        for (const FixtureMail &m : Fixture)
            put(m.folder, m.name, Mail(m.from, m.to, m.subject, m.body));
    }

    QString folderPath(MailFolder f) const { return dir.path() + QStringLiteral("/hanako/") + MailFolderName(f); }
    QString cachePath() const { return dir.path() + QStringLiteral("/cache"); }
    QString userPath() const { return dir.path() + QStringLiteral("/hanako"); }

    void put(MailFolder f, const char *name, const QByteArray &bytes)
    {
        QFile file(folderPath(f) + QLatin1Char('/') + QString::fromUtf8(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    Fd cache() const { return Fd(::open(QFile::encodeName(cachePath()).constData(), O_RDONLY | O_DIRECTORY)); }

    void updateAll(MailSearchIndex &index)
    {
        for (const MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended})
            index.update(f, OpenFolderPath(folderPath(f)).get());
    }

    // What a query finds, as the fixture's keys ("S1@Received" when a mail
    // is found in another folder than its own), in the order found.
    QStringList find(MailSearchIndex &index, const QString &query)
    {
        QStringList keys;
        for (const SearchHit &hit : index.search(query).hits) {
            QString key = QStringLiteral("?");
            for (const FixtureMail &m : Fixture) {
                if (hit.row.fileName() == QByteArrayView(m.name)) {
                    key = QString::fromLatin1(m.key);
                    if (hit.folder != m.folder)
                        key += QLatin1Char('@') + MailFolderName(hit.folder);
                }
            }
            if (key == QLatin1String("?"))
                key = hit.row.name();
            keys << key;
        }
        return keys;
    }

    QTemporaryDir dir;
};

TEST_F(MailSearchTest, EachQueryFindsExactlyItsMails)
{
    const Fd fd = cache();
    MailSearchIndex index(fd.get(), userPath());
    ASSERT_TRUE(index.isOpen());
    updateAll(index);
    EXPECT_EQ(index.documentCount(), 5);
    EXPECT_EQ(index.doneCount(), index.listedCount());

    const struct
    {
        const char *query;
        QStringList found;
    } cases[] = {
        {"会議", {"R1", "D1"}},                      // two Japanese characters, subject and body
        {"会議室", {"R1", "D1"}},
        {"室の予約", {"R1", "D1"}},                  // a piece across word boundaries
        {"打ち合わせ", {"R1"}},                      // only in a body
        {"第二会議室", {"R1"}},
        {"会", {"R1", "D1"}},                        // one character
        {"室", {"R1", "D1"}},                        // ... also at the end of a run
        {"月", {"R2"}},
        {"5月", {"R2"}},
        {"ｶｲｷﾞ", {"R2", "S1"}},                      // half-width finds full-width and itself
        {"カイギ", {"R2", "S1"}},
        {"ＡＢＣ", {"S1"}},                          // full-width finds ASCII folded
        {"abc", {"S1"}},
        {"abc社", {"S1"}},                           // ASCII and CJK in one word
        {"alpha", {"R2"}},
        {"ALPHA Review", {"R2"}},                    // every word, any case
        {"alpha lunch", {}},                         // every word must occur
        {"alph", {"R2"}},                            // a piece of a word
        {"ebra", {"D1"}},
        {"ph", {"R2", "D1"}},                        // two letters: alpha, xylophone
        {"議室の", {"R1", "D1"}},
        {"saburo", {"S2"}},                          // only in a recipient
        {"zebra", {"D1"}},                           // only in a subject
        {"xylophone", {"D1"}},                       // only in a body
        {"予約 xylophone", {"D1"}},                  // CJK, blank, ASCII
        {"了解　xylophone", {"D1"}},                 // full-width blank
        {"hanako", {"R2", "R1", "D1", "S2", "S1"}},  // sender or recipient; newest first
        {"jiro", {"R2"}},                            // sender only
        {"見積書", {"S2"}},
        // Words that are one term, which the index alone decides: also
        // half-width and full-width, never across the line between the
        // subject, sender, recipients and body.
        {"議室", {"R1", "D1"}},
        {"ｶｲ", {"R2", "S1"}},
        {"ＲＥＶ", {"R2"}},
        {"約t", {}},                                 // subject 会議室の予約, sender taro
        {"roh", {}},                                 // sender taro, recipient hanako
        {"o来", {}},                                 // recipient hanako, body 来週
        {"議室 jiro", {}},
        {"議室 hanako", {"R1", "D1"}},
        {"", {}},
        {"!?　、。", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(index, QString::fromUtf8(c.query)), c.found) << c.query;

    // Only the newest are taken out; all are counted.
    const SearchResult newest = index.search(QStringLiteral("hanako"), 2);
    EXPECT_EQ(newest.total, 5);
    ASSERT_EQ(newest.hits.size(), 2);
    EXPECT_EQ(newest.hits[0].row.fileName(), QByteArrayView("[20241125-93000]jiro.TXT"));
    EXPECT_EQ(newest.hits[1].row.fileName(), QByteArrayView("[20241120-93000]taro.TXT"));
}

TEST_F(MailSearchTest, TheIndexFollowsDeletesArchivesAndArrivals)
{
    const Fd fd = cache();
    MailSearchIndex index(fd.get(), userPath());
    updateAll(index);
    ASSERT_EQ(find(index, QStringLiteral("saburo")), QStringList{"S2"});

    // Deleted in Saved.
    ASSERT_TRUE(QFile::remove(folderPath(MailFolder::Saved) + QStringLiteral("/[20241115-93000]hanako.TXT")));
    // Archived from Received to Saved.
    {
        const Fd received = OpenFolderPath(folderPath(MailFolder::Received));
        const Fd saved = OpenFolderPath(folderPath(MailFolder::Saved));
        ArchiveResult archived;
        ArchiveMails(received.get(), saved.get(), {"[20241120-93000]taro.TXT"}, archived);
        ASSERT_EQ(archived.moved.size(), 1);
    }
    // Arrived in Received.
    put(MailFolder::Received, "[20241126-80000]saburo.TXT",
        Mail(QStringLiteral("saburo"), QStringLiteral("hanako"), QStringLiteral("新しい会議室"), QStringLiteral("どうぞ")));
    updateAll(index);

    EXPECT_EQ(find(index, QStringLiteral("saburo")), QStringList{"[20241126-80000]saburo.TXT"});
    EXPECT_EQ(find(index, QStringLiteral("会議室")),
              (QStringList{"[20241126-80000]saburo.TXT", "R1@Saved", "D1"}));
    EXPECT_EQ(index.documentCount(), 5);
}

TEST_F(MailSearchTest, ASecondRunReadsOnlyWhatChanged)
{
    const Fd fd = cache();
    {
        MailSearchIndex index(fd.get(), userPath());
        updateAll(index);
    }
    MailSearchIndex again(fd.get(), userPath());
    EXPECT_EQ(again.documentCount(), 5);
    EXPECT_EQ(again.listedCount(), 5);
    for (const MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended})
        EXPECT_TRUE(again.apply(f, ListFolderFiles(OpenFolderPath(folderPath(f)).get())).empty());
    EXPECT_EQ(find(again, QStringLiteral("会議室")), (QStringList{"R1", "D1"}));
}

TEST_F(MailSearchTest, TheIndexIsHersAlone)
{
    ::umask(022);
    const Fd fd = cache();
    MailSearchIndex index(fd.get(), userPath());
    updateAll(index);
    const QString indexPath = cachePath() + QLatin1Char('/') + QString::fromLatin1(index.folderName());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(indexPath).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const QStringList files = QDir(indexPath).entryList(QDir::Files | QDir::Hidden);
    ASSERT_FALSE(files.isEmpty());
    for (const QString &name : files) {
        ASSERT_EQ(::lstat(QFile::encodeName(indexPath + QLatin1Char('/') + name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << name.toStdString();
    }
}

TEST_F(MailSearchTest, ALinkInPlaceOfTheIndexIsNeverFollowed)
{
    QTemporaryDir elsewhere;
    const QString name = QStringLiteral("search-")
        + QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(userPath()), QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(40));
    ASSERT_TRUE(QFile::link(elsewhere.path(), cachePath() + QLatin1Char('/') + name));
    const Fd fd = cache();
    MailSearchIndex index(fd.get(), userPath());
    ASSERT_EQ(index.folderName(), name.toLatin1());
    updateAll(index);
    EXPECT_EQ(find(index, QStringLiteral("saburo")), QStringList{"S2"});
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_FALSE(QFileInfo(cachePath() + QLatin1Char('/') + name).isSymLink());
}

// Damage of every kind is met by starting afresh: never a crash, never a
// mail shown that the folders do not hold.
TEST_F(MailSearchTest, ADamagedIndexIsRebuilt)
{
    const Fd fd = cache();
    QString indexPath;
    {
        MailSearchIndex index(fd.get(), userPath());
        updateAll(index);
        indexPath = cachePath() + QLatin1Char('/') + QString::fromLatin1(index.folderName());
    }
    // Another mail arrives meanwhile, so that an index taken on trust would
    // miss it.
    put(MailFolder::Saved, "[20241127-80000]jiro.TXT",
        Mail(QStringLiteral("jiro"), QStringLiteral("hanako"), QStringLiteral("saburo"), QStringLiteral("x")));
    // The first build left the index in two parts: the second's files too.
    QStringList files = QDir(indexPath).entryList(QDir::Files);
    const QStringList secondPart = QDir(indexPath + QStringLiteral("/part")).entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    ASSERT_FALSE(secondPart.isEmpty());
    for (const QString &file : secondPart)
        files << QStringLiteral("part/") + file;

    for (const QString &damaged : files) {
        for (const bool cutShort : {false, true}) {
            SCOPED_TRACE(QString(damaged + (cutShort ? QStringLiteral(" cut short") : QStringLiteral(" scribbled"))).toStdString());
            {
                MailSearchIndex index(fd.get(), userPath());
                updateAll(index);
            }
            QFile file(indexPath + QLatin1Char('/') + damaged);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            if (cutShort) {
                file.resize(file.size() / 2);
            } else {
                const QByteArray bytes = file.readAll();
                file.seek(0);
                file.write(QByteArray(bytes.size(), '\x5a'));
            }
            file.close();

            MailSearchIndex index(fd.get(), userPath());
            ASSERT_TRUE(index.isOpen());
            updateAll(index);
            // A search may be the first to meet the damage: it then starts
            // afresh, and the next view's update fills the index again.
            QStringList found = find(index, QStringLiteral("saburo"));
            if (found.isEmpty()) {
                updateAll(index);
                found = find(index, QStringLiteral("saburo"));
            }
            EXPECT_EQ(found, (QStringList{"[20241127-80000]jiro.TXT", "S2"}));
            EXPECT_EQ(find(index, QStringLiteral("会議室")), (QStringList{"R1", "D1"}));
        }
    }
}

// During the first build the index holds part of the mail: what it finds
// and what a search reads itself of the files still pending are together
// what the whole index finds.
TEST_F(MailSearchTest, APartBuiltIndexAndThePendingFilesAnswerExactly)
{
    const Fd fd = cache();
    MailSearchIndex index(fd.get(), userPath());
    std::vector<PrepareJob> jobs;
    std::vector<Fd> folders;
    for (const MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended}) {
        folders.push_back(OpenFolderPath(folderPath(f)));
        for (const ListedFile &file : index.apply(f, ListFolderFiles(folders.back().get())))
            jobs.push_back({f, folders.back().get(), file});
    }
    ASSERT_EQ(jobs.size(), std::size(Fixture));
    const auto answer = [&](const QString &query) {
        const SearchQuery words(query);
        QStringList found;
        for (const SearchHit &hit : index.search(words).hits)
            found << hit.row.name();
        for (const auto &[folder, file] : index.pendingFiles()) {
            if (const std::optional<SearchHit> hit =
                    MatchMailFile(folder, folders[size_t(folder)].get(), file, words))
                found << hit->row.name();
        }
        found.sort();
        return found;
    };
    const QStringList queries = {QStringLiteral("会議室"), QStringLiteral("hanako"), QStringLiteral("件"),
                                 QStringLiteral("zebra"), QStringLiteral("ｶｲｷﾞ")};
    std::vector<QStringList> partly;
    std::mutex lock;
    const auto guarded = [&lock](const std::function<void()> &step) {
        const std::lock_guard locked(lock);
        step();
    };
    const std::vector<PrepareJob> some(jobs.begin(), jobs.begin() + 3);
    index.addAll(some, guarded, 2);
    ASSERT_EQ(index.documentCount(), 3);
    for (const QString &query : queries)
        partly.push_back(answer(query));
    index.addAll(jobs, guarded, 2);
    ASSERT_EQ(index.documentCount(), qsizetype(jobs.size()));
    ASSERT_TRUE(index.pendingFiles().empty());
    for (qsizetype i = 0; i < queries.size(); ++i)
        EXPECT_EQ(partly[size_t(i)], answer(queries[i])) << queries[i].toStdString();
    EXPECT_EQ(answer(QStringLiteral("会議室")).size(), 2);
}

// The two parts of a first build are committed one after the other: a kill
// between them leaves one part older than the other. A mail changed
// meanwhile may then stand in both, its old text and its new: such an index
// is rebuilt, never searched; one that merely lacks the newest mail has it
// added again. A second part left where the index is in one is removed.
TEST_F(MailSearchTest, PartsCommittedApartOrLeftBehindNeverGiveWrongAnswers)
{
    const Fd fd = cache();
    const QString indexPath = cachePath() + QLatin1Char('/')
        + QString::fromLatin1(MailSearchIndex(-1, userPath()).folderName());
    const auto readAll = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Written afresh (a new file: the folder changes as with any arrival).
    const auto writeAll = [](const QString &path, const QByteArray &bytes) {
        QFile::remove(path);
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    // Each part's files: the first's in the index's folder (the text copy
    // is no part), the second's in its folder.
    const auto partFiles = [&](int part) {
        const QString folder = part == 0 ? indexPath : indexPath + QStringLiteral("/part");
        QStringList paths;
        for (const QString &name : QDir(folder).entryList(QDir::Files)) {
            if (name != QLatin1String("text"))
                paths << folder + QLatin1Char('/') + name;
        }
        return paths;
    };
    const QString r1 = folderPath(MailFolder::Received) + QStringLiteral("/[20241120-93000]taro.TXT");
    const QByteArray oldR1 = readAll(r1);
    for (const int stale : {0, 1}) {
        SCOPED_TRACE(stale == 0 ? "first part older" : "second part older");
        ASSERT_TRUE(writeAll(r1, oldR1));
        ASSERT_TRUE(indexPath.startsWith(cachePath() + QStringLiteral("/search-")));
        QDir(indexPath).removeRecursively();
        std::map<QString, QByteArray> snapshot;
        {
            MailSearchIndex index(fd.get(), userPath());
            // Added one by one, alternately to the parts: R1 to the first.
            for (const MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended}) {
                const Fd folder = OpenFolderPath(folderPath(f));
                std::vector<ListedFile> files = index.apply(f, ListFolderFiles(folder.get()));
                std::sort(files.begin(), files.end(), [](auto &a, auto &b) { return a.name < b.name; });
                for (const ListedFile &file : files)
                    index.add(f, file, PrepareMail(f, folder.get(), file));
            }
            index.commit();
            for (const QString &path : partFiles(stale))
                snapshot[path] = readAll(path);
            ASSERT_FALSE(snapshot.empty());
            // R1 changes: it leaves the first part, and its new text goes to
            // the second.
            ASSERT_TRUE(writeAll(r1, Mail(QStringLiteral("taro"), QStringLiteral("hanako"),
                                          QStringLiteral("会議室の予約"), QStringLiteral("新しい本文 zebra777"))));
            updateAll(index);
            ASSERT_EQ(find(index, QStringLiteral("zebra777")), QStringList{"R1"});
        }
        // Killed between the commits: one part as it stood before.
        for (const auto &[path, bytes] : snapshot)
            ASSERT_TRUE(writeAll(path, bytes));
        MailSearchIndex index(fd.get(), userPath());
        updateAll(index);
        EXPECT_EQ(index.documentCount(), qsizetype(std::size(Fixture)));
        EXPECT_EQ(find(index, QStringLiteral("第二会議室")), QStringList());
        EXPECT_EQ(find(index, QStringLiteral("zebra777")), QStringList{"R1"});
        EXPECT_EQ(find(index, QStringLiteral("会議室")), (QStringList{"R1", "D1"}));
    }

    // A second part (here a copy of a real one) where the index is in one
    // counts for nothing and is removed.
    QStringList copied;
    {
        MailSearchIndex index(fd.get(), userPath());
        for (const QString &path : partFiles(1))
            copied << path;
        ASSERT_FALSE(copied.isEmpty());
        std::map<QString, QByteArray> part;
        for (const QString &path : copied)
            part[path] = readAll(path);
        ASSERT_TRUE(index.compactIfGrown());
        ASSERT_FALSE(QFileInfo::exists(indexPath + QStringLiteral("/part")));
        ASSERT_TRUE(QDir().mkpath(indexPath + QStringLiteral("/part")));
        for (const auto &[path, bytes] : part)
            ASSERT_TRUE(writeAll(path, bytes));
    }
    MailSearchIndex index(fd.get(), userPath());
    EXPECT_FALSE(QFileInfo::exists(indexPath + QStringLiteral("/part")));
    EXPECT_EQ(index.documentCount(), qsizetype(std::size(Fixture)));
    EXPECT_EQ(find(index, QStringLiteral("会議室")), (QStringList{"R1", "D1"}));
    EXPECT_EQ(find(index, QStringLiteral("zebra777")), QStringList{"R1"});
}

// Mail deleted leaves its text behind in the text copy; once that is more
// than what is in use, the copy is written afresh, and every mail left is
// still found by its own text, also after the index is opened again.
TEST_F(MailSearchTest, TheTextCopyIsWrittenAfreshWhenMostOfItIsDead)
{
    for (int i = 0; i < 24; ++i) {
        const QString marker = QStringLiteral("目印%1番").arg(i);
        put(MailFolder::Saved, QStringLiteral("[2023%1-93000]taro.TXT").arg(1101 + i).toUtf8().constData(),
            Mail(QStringLiteral("taro"), QStringLiteral("hanako"), marker,
                 QString(40000, QChar(u'文')) + marker));
    }
    const Fd fd = cache();
    const auto textSize = [&](MailSearchIndex &index) {
        return QFileInfo(cachePath() + QLatin1Char('/') + QString::fromLatin1(index.folderName())
                         + QStringLiteral("/text"))
            .size();
    };
    qint64 full = 0;
    {
        MailSearchIndex index(fd.get(), userPath());
        updateAll(index);
        full = textSize(index);
        ASSERT_GT(full, 24 * 80000);
        for (int i = 0; i < 18; ++i)
            ASSERT_TRUE(QFile::remove(folderPath(MailFolder::Saved)
                                      + QStringLiteral("/[2023%1-93000]taro.TXT").arg(1101 + i)));
        updateAll(index);
        EXPECT_LT(textSize(index), full / 2);
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(index.search(QStringLiteral("目印%1番").arg(i)).total, i < 18 ? 0 : 1) << i;
        }
        EXPECT_EQ(find(index, QStringLiteral("会議室")), (QStringList{"R1", "D1"}));
    }
    MailSearchIndex again(fd.get(), userPath());
    EXPECT_EQ(again.documentCount(), 11);
    for (int i = 18; i < 24; ++i)
        EXPECT_EQ(again.search(QStringLiteral("文目印%1番").arg(i)).total, 1) << i;
    EXPECT_EQ(find(again, QStringLiteral("会議室")), (QStringList{"R1", "D1"}));
}

// Every query class against a plain substring oracle over a generated
// corpus: a mail is found if and only if its folded fields hold every word.
TEST_F(MailSearchTest, FindsExactlyWhatASubstringOracleFinds)
{
    struct OracleMail
    {
        MailFolder folder;
        QString name;
        QStringList folded; // subject, sender, recipients, body
    };
    std::vector<OracleMail> corpus;
    // What the file holds: text that Shift-JIS cannot hold is not there.
    const auto fold = [](const QString &text) { return FoldForSearch(DecodeSjis(EncodeSjis(text))); };
    for (const FixtureMail &m : Fixture) {
        corpus.push_back({m.folder, QString::fromUtf8(m.name),
                          {fold(m.subject), fold(m.from), fold(m.to),
                           fold(QString(m.body).replace(QStringLiteral("\r\n"), QStringLiteral("\n")))}});
    }
    QRandomGenerator random(29);
    const QString kanji = QStringLiteral("会議室予約打合資料確認連絡報告書類作成提出期限来週今月先日本社支店営業部長");
    const QString kana = QStringLiteral("のはをにでとがからになるですます");
    const QStringList latin = {QStringLiteral("meeting"), QStringLiteral("zebra420"), QStringLiteral("Osaka"),
                               QStringLiteral("ＲＥＰＯＲＴ"), QStringLiteral("ｶｲｷﾞ"), QStringLiteral("budget"),
                               QStringLiteral("of"), QStringLiteral("x")};
    const auto piece = [&](int characters) -> QString {
        QString text;
        for (int i = 0; i < characters; ++i)
            text += random.bounded(3) == 0 ? kana.at(random.bounded(kana.size())) : kanji.at(random.bounded(kanji.size()));
        return text;
    };
    const auto sentence = [&]() -> QString {
        QString text;
        for (int parts = 2 + random.bounded(6); parts > 0; --parts) {
            // Latin glued to Japanese as often as apart.
            text += random.bounded(4) == 0 ? latin.at(random.bounded(latin.size())) : piece(1 + random.bounded(4));
            if (random.bounded(3) == 0)
                text += random.bounded(2) == 0 ? QStringLiteral(" ") : QStringLiteral("、");
        }
        return text + QStringLiteral("。");
    };
    for (int i = 0; i < 200; ++i) {
        const MailFolder folder = MailFolder(i % 3);
        const QString name = QStringLiteral("[%1-93000]taro.TXT")
                                 .arg(QDate(2023, 1, 1).addDays(i).toString(QStringLiteral("yyyyMMdd")));
        const QString subject = sentence(), from = QStringLiteral("taro"), to = QStringLiteral("hanako");
        QString body;
        for (int k = 1 + random.bounded(8); k > 0; --k)
            body += sentence() + QStringLiteral("\r\n");
        if (i % 50 == 7) {
            // Past 256 KiB of Shift-JIS, and past the bound of terms.
            QString filler;
            while (filler.size() < 140000)
                filler += QChar(0x4E00 + random.bounded(0x5000));
            body += filler + QStringLiteral("\r\n最後の行にzebra99終わり");
        }
        put(folder, name.toUtf8().constData(), Mail(from, to, subject, body));
        corpus.push_back({folder, name,
                          {fold(subject), fold(from), fold(to),
                           fold(body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")))}});
    }
    const Fd fd = cache();
    auto index = std::make_unique<MailSearchIndex>(fd.get(), userPath());
    // The first build on two threads: the index in two parts.
    const QString secondPart = cachePath() + QLatin1Char('/') + QString::fromLatin1(index->folderName())
        + QStringLiteral("/part");
    for (const MailFolder f : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended})
        index->update(f, OpenFolderPath(folderPath(f)).get(), 2);
    ASSERT_EQ(index->documentCount(), qsizetype(corpus.size()));
    EXPECT_GE(index->overflowCount(), 4);
    EXPECT_TRUE(QFileInfo(secondPart).isDir());

    // Queries of each class, taken from the corpus (so most find something)
    // and made up.
    QStringList queries = {QStringLiteral("最後の行にzebra99終わり"), QStringLiteral("ebra42"), QStringLiteral("zebra4"),
                           QStringLiteral("eeti"), QStringLiteral("ｶｲ"), QStringLiteral("ＯＳＡ"),
                           QStringLiteral("になるosaka"), QStringLiteral("会議室"), QStringLiteral("会議 議室"),
                           QStringLiteral("of"), QStringLiteral("x"), QStringLiteral("、"),
                           QStringLiteral("会 議 室 予 約 打 合 資 料 確 認"), QStringLiteral("。 meeting"),
                           // Words of one term, also held by mails past the bound of terms.
                           QStringLiteral("ebr"), QStringLiteral("a99"), QStringLiteral("9終"), QStringLiteral("ｶｲｷ"),
                           QStringLiteral("ＥＥＴ")};
    for (const OracleMail &m : corpus) {
        if (m.folded.at(3).size() > 100000)
            queries << m.folded.at(3).mid(5000, 2) << m.folded.at(3).mid(9000, 2) + QLatin1Char(' ') + QStringLiteral("ebr");
    }
    const auto sample = [&](int characters) -> QString {
        const OracleMail &m = corpus[size_t(random.bounded(int(corpus.size())))];
        const QString &body = m.folded.at(random.bounded(2) == 0 ? 0 : 3);
        if (body.size() <= characters)
            return body.trimmed();
        return body.mid(random.bounded(body.size() - characters), characters).trimmed();
    };
    for (int i = 0; i < 40; ++i) {
        for (const int characters : {1, 2, 3, 4, 6, 9})
            queries << sample(characters);
        queries << piece(3) << piece(4) << piece(6);
        queries << sample(2) + QLatin1Char(' ') + sample(3);
    }
    const auto compareWithOracle = [&] {
        int nonEmpty = 0;
        for (const QString &query : queries) {
            const QStringList words =
                FoldForSearch(query).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            QStringList expected;
            for (const OracleMail &m : corpus) {
                const bool holds = !words.isEmpty() && std::all_of(words.begin(), words.end(), [&](const QString &w) {
                    return std::any_of(m.folded.begin(), m.folded.end(), [&](const QString &f) { return f.contains(w); });
                });
                if (holds)
                    expected << MailFolderName(m.folder) + QLatin1Char('/') + m.name;
            }
            const SearchResult found = index->search(query, 100000);
            QStringList got;
            for (const SearchHit &hit : found.hits)
                got << MailFolderName(hit.folder) + QLatin1Char('/') + hit.row.name();
            EXPECT_EQ(found.total, got.size()) << query.toStdString();
            std::sort(expected.begin(), expected.end());
            QStringList sorted = got;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted.join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString())
                << query.toStdString();
            // Newest first.
            for (qsizetype i = 1; i < found.hits.size(); ++i)
                EXPECT_GE(found.hits[i - 1].moment, found.hits[i].moment) << query.toStdString();
            nonEmpty += expected.isEmpty() ? 0 : 1;
        }
        // The sample is no sample of empty answers.
        EXPECT_GT(nonEmpty, queries.size() / 2);
    };
    {
        SCOPED_TRACE("two parts");
        compareWithOracle();
    }
    // Merged into one by the compaction after the first build, and searched
    // so; not again until it has doubled.
    const int64_t built = index->diskSize();
    EXPECT_TRUE(index->compactIfGrown());
    EXPECT_LT(index->diskSize(), built);
    EXPECT_FALSE(QFileInfo::exists(secondPart));
    EXPECT_FALSE(index->compactIfGrown());
    EXPECT_EQ(QDir(cachePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    ASSERT_EQ(index->documentCount(), qsizetype(corpus.size()));
    {
        SCOPED_TRACE("merged");
        compareWithOracle();
    }
    // The compacted index opens again as it was.
    const qsizetype total = index->search(QStringLiteral("会議")).total;
    index.reset();
    MailSearchIndex again(fd.get(), userPath());
    EXPECT_EQ(again.documentCount(), qsizetype(corpus.size()));
    EXPECT_EQ(again.search(QStringLiteral("会議")).total, total);
}

// Many proposed mails, whose texts are read on two cores: every one is
// decided and counted once, the newest shown, and a cancelled search stops.
TEST_F(MailSearchTest, ALongCheckCountsEveryMailOnce)
{
    const int mails = 3000;
    for (int i = 0; i < mails; ++i) {
        // One in three holds the word; the others hold its pieces apart.
        const QString body = i % 3 == 0 ? QStringLiteral("第二会議室です") : QStringLiteral("会議の後で議室へ");
        put(MailFolder(i % 3),
            QStringLiteral("[20200101-1%1%2]taro.TXT")
                .arg(i / 60, 2, 10, QLatin1Char('0'))
                .arg(i % 60, 2, 10, QLatin1Char('0'))
                .toUtf8()
                .constData(),
            Mail(QStringLiteral("taro"), QStringLiteral("hanako"), QStringLiteral("件名"), body));
    }
    const Fd fd = cache();
    MailSearchIndex index(fd.get(), userPath());
    updateAll(index);
    ASSERT_EQ(index.documentCount(), mails + 5);
    const SearchResult found = index.search(QStringLiteral("二会議室です"));
    EXPECT_FALSE(found.cancelled);
    EXPECT_EQ(found.total, mails / 3);
    ASSERT_EQ(found.hits.size(), mails / 3);
    EXPECT_EQ(found.hits.front().row.fileName(), QByteArrayView("[20200101-14957]taro.TXT"));
    EXPECT_EQ(found.hits.back().row.fileName(), QByteArrayView("[20200101-10000]taro.TXT"));
    // Two words of one term each: the index's count, no text read.
    EXPECT_EQ(index.search(QStringLiteral("議室 件名"), 10).total, mails);
    EXPECT_EQ(index.search(QStringLiteral("議室 件名"), 10).hits.size(), 10);

    const std::atomic<bool> stop = true;
    const SearchResult stopped = index.search(SearchQuery(QStringLiteral("二会議室です")), 1000, &stop);
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_LT(stopped.total, mails / 3);
}

// Mails read on several threads reach the caller's thread one by one, in
// the order asked, also past the bytes that may wait prepared; a file gone
// before it was read comes as nothing in its place.
TEST_F(MailSearchTest, PreparedMailsComeInOrderOnTheCallersThread)
{
    const QString folder = folderPath(MailFolder::Saved);
    for (int i = 0; i < 120; ++i) {
        // Every tenth large enough that a few fill what may wait.
        const QString body = QString(i % 10 == 0 ? 300000 : 100, QChar(u'あ'));
        put(MailFolder::Saved, QStringLiteral("[20241201-1010%1]taro.TXT").arg(100 + i).toUtf8().constData(),
            Mail(QStringLiteral("taro"), QStringLiteral("hanako"), QStringLiteral("件名"), body));
    }
    const Fd fd = OpenFolderPath(folder);
    std::vector<PrepareJob> jobs;
    for (const ListedFile &file : ListFolderFiles(fd.get()).files)
        jobs.push_back({MailFolder::Saved, fd.get(), file});
    ASSERT_EQ(jobs.size(), 122u); // and the fixture's two
    const size_t gone = 57;
    ASSERT_TRUE(QFile::remove(folder + QLatin1Char('/') + QString::fromStdString(jobs[gone].file.name)));
    for (const unsigned threads : {1u, 2u, 3u}) {
        std::vector<size_t> order;
        bool elsewhere = false;
        PrepareInOrder(jobs, [&](size_t i, PreparedMailPtr mail) {
            order.push_back(i);
            elsewhere |= std::this_thread::get_id() != mainThread;
            EXPECT_EQ(mail == nullptr, i == gone) << i;
        }, threads);
        ASSERT_EQ(order.size(), jobs.size()) << threads;
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(order[i], i) << threads;
        EXPECT_FALSE(elsewhere) << threads;
    }
}

TEST(SearchTermsTest, PairsAroundCjkAndThreesOfOtherLetters)
{
    const auto terms = [](const char *text) {
        QStringList out;
        for (const std::string &t : SearchTerms(QString::fromUtf8(text)))
            out << QString::fromStdString(t);
        return out;
    };
    EXPECT_EQ(terms("会議室"), (QStringList{"会議", "議室"}));
    EXPECT_EQ(terms("Hello, ＷＯＲＬＤ!"), (QStringList{"hel", "ell", "llo", "wor", "orl", "rld"}));
    EXPECT_EQ(terms("ｶﾞｲﾄﾞ"), (QStringList{"ガイ", "イド"}));
    EXPECT_EQ(terms("3月 of 会"), (QStringList{"3月"}));
    EXPECT_EQ(terms("abc社"), (QStringList{"abc", "c社"}));
    const auto query = [](const char *text) {
        QStringList out;
        for (const std::string &t : QueryTerms(QString::fromUtf8(text)))
            out << QString::fromStdString(t);
        return out;
    };
    EXPECT_EQ(query("会議室 会議"), (QStringList{"会議", "議室"}));
    EXPECT_EQ(query("会 ab"), QStringList{});
    // Nothing across a blank: the words are found apart.
    EXPECT_EQ(query("ABC社　x"), (QStringList{"abc", "c社"}));
}

} // namespace

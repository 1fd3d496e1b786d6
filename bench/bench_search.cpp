// Full-text search measured beside floors of the same run: reading every
// mail whole once (ReadFloor), the least that building an index from
// nothing can cost, and a plain Xapian indexer of the same text
// (XapianFloor: TermGenerator with CJK n-grams, no positions). The mails
// are spread over the three folders with Japanese bodies of a few KiB drawn
// from a vocabulary of a few thousand words, so that the index holds as
// many distinct pieces as real mail. The queries (over 400, in classes:
// words, pieces of 1 to 6 characters, katakana, ASCII whole and in pieces,
// ASCII glued to Japanese, two words) are checked against a substring
// oracle over the folded text of every mail (precision and recall).
// Hostile: 200 mails of 256 KiB of random kanji, as another account could
// send them.
//
//   bench_search [--benchmark_...]     QUILL_SEARCH_MAILS=10000,100000

#include "mailstore/MailFile.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"
#include "support/MailSamples.h"
#include "support/StorePaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

// Xapian after Qt here: the floor uses no Qt names.
#undef slots
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace quill;

namespace {

constexpr MailFolder Folders[] = {MailFolder::Received, MailFolder::Saved, MailFolder::Sended};

// Common characters that words are made of.
const QString Kanji = QStringLiteral(
    "会議室予約打合資料確認連絡報告書類作成提出期限来週今月先日本社支店営業部長課担当者様御願申上"
    "件名請求見積発注納品検収契約更新変更中止延期開始終了予定日程時間場所参加出席欠席案内通知質問"
    "回答対応検討結果調査分析計画実施評価改善問題解決障害復旧保守運用設定環境構築試験導入説明研修"
    "採用面接人事総務経理財務法務広報企画開発製造品質管理物流購買顧客取引先協力会社新規既存売上利益"
    "費用予算実績目標達成状況進捗課題対策方針戦略市場競合商品価格販売促進展示会訪問出張交通宿泊精算");
const QString KatakanaWords[] = {
    QStringLiteral("プロジェクト"), QStringLiteral("ミーティング"), QStringLiteral("スケジュール"),
    QStringLiteral("システム"), QStringLiteral("サーバー"), QStringLiteral("データ"), QStringLiteral("レビュー"),
    QStringLiteral("テスト"), QStringLiteral("メール"), QStringLiteral("ファイル"), QStringLiteral("バージョン"),
    QStringLiteral("カレンダー"), QStringLiteral("セミナー"), QStringLiteral("アンケート"), QStringLiteral("マニュアル"),
};
const QString Particles[] = {QStringLiteral("の"), QStringLiteral("は"), QStringLiteral("を"), QStringLiteral("に"),
                             QStringLiteral("で"), QStringLiteral("と"), QStringLiteral("が"), QStringLiteral("から")};
const QString Endings[] = {QStringLiteral("します。"), QStringLiteral("しました。"), QStringLiteral("です。"),
                           QStringLiteral("をお願いいたします。"), QStringLiteral("について確認してください。"),
                           QStringLiteral("の件、承知しました。")};
const QString AsciiWords[] = {QStringLiteral("report"), QStringLiteral("meeting"), QStringLiteral("budget"),
                              QStringLiteral("Tokyo"), QStringLiteral("Osaka"), QStringLiteral("PDF"),
                              QStringLiteral("Excel"), QStringLiteral("version"), QStringLiteral("deadline"),
                              QStringLiteral("release")};

struct Vocabulary
{
    QStringList words;
    explicit Vocabulary(QRandomGenerator &random)
    {
        for (int i = 0; i < 4000; ++i) {
            const int length = 2 + random.bounded(2);
            QString word;
            for (int k = 0; k < length; ++k)
                word += Kanji.at(random.bounded(Kanji.size()));
            words << word;
        }
    }
    // Frequent words often, rare words seldom.
    const QString &pick(QRandomGenerator &random) const
    {
        const double u = random.generateDouble();
        return words.at(qsizetype(std::pow(u, 3.0) * double(words.size())) % words.size());
    }
};

QString Sentence(const Vocabulary &vocabulary, QRandomGenerator &random)
{
    QString text;
    const int parts = 2 + random.bounded(5);
    for (int i = 0; i < parts; ++i) {
        const int kind = random.bounded(20);
        if (kind == 0)
            text += AsciiWords[random.bounded(10)] + QLatin1Char(' ');
        else if (kind < 4)
            text += KatakanaWords[random.bounded(15)];
        else
            text += vocabulary.pick(random);
        text += Particles[random.bounded(8)];
    }
    return text + vocabulary.pick(random) + Endings[random.bounded(6)];
}

// A body of about 1 to 4 KiB in Shift-JIS.
QString Body(const Vocabulary &vocabulary, QRandomGenerator &random)
{
    QString text = QStringLiteral("お疲れさまです。\r\n\r\n");
    const int target = 500 + random.bounded(1500); // characters
    while (text.size() < target) {
        text += Sentence(vocabulary, random);
        if (random.bounded(3) == 0)
            text += QStringLiteral("\r\n");
    }
    return text + QStringLiteral("\r\n\r\nよろしくお願いいたします。");
}

struct Corpus
{
    QTemporaryDir dir;
    QString root = dir.path(); // elsewhere when kept between runs
    QString user;
    std::array<QString, 3> folders;
    int64_t bytes = 0;
    QStringList queries;
    QString cache() const { return root + QStringLiteral("/cache"); }
};

Corpus &CorpusOf(int mails)
{
    static std::map<int, std::unique_ptr<Corpus>> made;
    auto &slot = made[mails];
    if (slot)
        return *slot;
    slot = std::make_unique<Corpus>();
    Corpus &c = *slot;
    // A large corpus takes minutes to write and index: QUILL_SEARCH_KEEP
    // names a folder where it (and its index) stays for the next run.
    const QString keep = qEnvironmentVariable("QUILL_SEARCH_KEEP");
    if (!keep.isEmpty())
        c.root = keep + QStringLiteral("/%1").arg(mails);
    const QString written = c.root + QStringLiteral("/written");
    const bool reuse = QFile::exists(written);
    c.user = c.root + QStringLiteral("/UserMail/taro");
    for (const MailFolder f : Folders) {
        c.folders[size_t(f)] = c.user + QLatin1Char('/') + MailFolderName(f);
        QDir().mkpath(c.folders[size_t(f)]);
    }
    QRandomGenerator random(20241120u);
    const Vocabulary vocabulary(random);
    QDateTime moment(QDate(2015, 4, 1), QTime(9, 0));
    const DateTimeFormats formats;
    const QString senders[] = {QStringLiteral("taro"), QStringLiteral("hanako"), QStringLiteral("jiro"),
                               QStringLiteral("suzuki"), QStringLiteral("yamamoto")};
    for (int i = 0; i < mails; ++i) {
        moment = moment.addMSecs(1 + random.bounded(3000000));
        // Most mail is kept: Saved holds the most.
        const int r = random.bounded(10);
        const MailFolder folder = r < 2 ? MailFolder::Received : r < 8 ? MailFolder::Saved : MailFolder::Sended;
        const ComposedMail mail = ComposeMailFile(
            senders[random.bounded(5)], EncodeSjis(senders[random.bounded(5)] + QStringLiteral(" , jiro")),
            EncodeSjis(Sentence(vocabulary, random).left(30)), EncodeSjis(Body(vocabulary, random)),
            [&moment] { return moment; }, formats);
        c.bytes += mail.bytes.size();
        if (reuse)
            continue;
        QFile file(c.folders[size_t(folder)] + QLatin1Char('/') + mail.fileName);
        if (!file.open(QIODevice::WriteOnly) || file.write(mail.bytes) != mail.bytes.size())
            qFatal("cannot write the benchmark's mails");
    }
    if (!keep.isEmpty())
        QFile(written).open(QIODevice::WriteOnly);
    // Queries as people type them, and pieces of the mails' own text.
    QRandomGenerator pick(7u);
    for (int i = 0; i < 100; ++i) {
        const QString word = vocabulary.words.at(pick.bounded(400));
        switch (i % 5) {
        case 0: c.queries << word; break;
        case 1: c.queries << word.left(2); break;
        case 2: c.queries << KatakanaWords[pick.bounded(15)].left(3 + pick.bounded(2)); break;
        case 3: c.queries << AsciiWords[pick.bounded(10)]; break;
        default: c.queries << word + QStringLiteral(" ") + vocabulary.words.at(pick.bounded(400)); break;
        }
    }
    for (int i = 0; i < 60; ++i) {
        const QString ascii = AsciiWords[pick.bounded(10)];
        c.queries << ascii.mid(1, 3 + pick.bounded(2)); // a piece of a word
        c.queries << Particles[pick.bounded(8)] + ascii.left(4); // glued to Japanese
    }
    c.queries << QStringLiteral("会") << QStringLiteral("の") << QStringLiteral("ー") << QStringLiteral("pdf");
    // Pieces of 3, 4 and 6 characters cut from the mails' own bodies.
    QStringList pieces;
    for (const QString &folder : c.folders) {
        const QStringList names = QDir(folder).entryList(QDir::Files);
        for (int k = 0; k < 60 && !names.isEmpty(); ++k) {
            QFile file(folder + QLatin1Char('/') + names.at(pick.bounded(names.size())));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = DecodeSjis(file.readAll()).split(QStringLiteral("\r\n"));
            const QString line = lines.at(std::min<qsizetype>(lines.size() - 1, 8 + pick.bounded(4)));
            const int length = (k % 3 == 0) ? 3 : (k % 3 == 1) ? 4 : 6;
            if (line.size() > length)
                c.queries << line.mid(pick.bounded(int(line.size()) - length), length).trimmed();
        }
    }
    c.queries.removeAll(QString());
    return c;
}

Fd OpenCache(const Corpus &c)
{
    QDir().mkpath(c.cache());
    ::chmod(QFile::encodeName(c.cache()).constData(), 0700);
    return Fd(::open(QFile::encodeName(c.cache()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void RemoveCache(const Corpus &c)
{
    QDir(c.cache()).removeRecursively();
}

void UpdateAll(MailSearchIndex &index, const Corpus &c, unsigned threads = 0)
{
    for (const MailFolder f : Folders)
        index.update(f, OpenFolderPath(c.folders[size_t(f)]).get(), threads);
}

long StatusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}

// The resident size now, in kB; from here on the peak (VmHWM) counts from
// it.
long ResetPeakKb()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    return StatusKb("VmRSS:");
}

std::map<int, double> floors; // ms by mail count
std::map<int, double> xapianFloors; // CPU ms by mail count

// CPU time of this thread, and of the whole process (a build reads on
// two threads), which a machine shared with other work does not inflate.
double CpuMs(clockid_t clock)
{
    timespec t {};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
double ThreadCpuMs()
{
    return CpuMs(CLOCK_THREAD_CPUTIME_ID);
}
double ProcessCpuMs()
{
    return CpuMs(CLOCK_PROCESS_CPUTIME_ID);
}
std::map<int, double> oneCoreBuilds; // wall ms by mail count

// Reads every mail whole, once: what building an index cannot go below.
void ReadFloor(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    std::vector<char> buffer(1 << 20);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int64_t read = 0;
        for (const QString &folder : c.folders) {
            const Fd dir = OpenFolderPath(folder);
            for (const QByteArray &name : MailFileNamesAt(dir.get())) {
                const int fd = ::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                ssize_t n;
                while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                    read += n;
                ::close(fd);
            }
        }
        benchmark::DoNotOptimize(read);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    floors[int(state.range(0))] = total / double(state.iterations());
}

// A first build: no index at all, every mail read, indexed, written and
// compacted; on one thread, then on two (each adding to a part of the
// index of its own, the parts merged by the compaction).
void BuildFromNothing(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    double total = 0, cpu = 0, adderCpu = 0;
    long peakAbove = 0;
    int64_t indexBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RemoveCache(c);
        const Fd cache = OpenCache(c);
        const long before = ResetPeakKb(); // peak memory from here on
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuMs();
        const double threadStart = ThreadCpuMs();
        {
            MailSearchIndex index(cache.get(), c.user);
            UpdateAll(index, c, unsigned(state.range(1)));
            // As the mailbox does once the first build is done.
            index.compactIfGrown();
            indexBytes = index.diskSize();
        }
        cpu += ProcessCpuMs() - cpuStart;
        adderCpu += ThreadCpuMs() - threadStart;
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        peakAbove = std::max(peakAbove, StatusKb("VmHWM:") - before);
    }
    const double ms = total / double(state.iterations());
    state.counters["per_floor"] = floors.count(int(state.range(0))) ? ms / floors[int(state.range(0))] : 0;
    if (state.range(1) == 1)
        oneCoreBuilds[int(state.range(0))] = ms;
    else if (oneCoreBuilds.count(int(state.range(0))))
        state.counters["wall_per_one_core"] = ms / oneCoreBuilds[int(state.range(0))];
    state.counters["cpu_per_xapian"] =
        xapianFloors.count(int(state.range(0))) ? cpu / double(state.iterations()) / xapianFloors[int(state.range(0))] : 0;
    state.counters["mails_per_s"] = state.range(0) / (ms / 1000.0);
    // The whole process's CPU, and the share of it on the calling thread
    // (with two threads, one of the two that add to the index: near one half
    // when the work is split evenly, which is what lets two idle cores halve
    // the wall time).
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    state.counters["adder_cpu_share"] = cpu > 0 ? adderCpu / cpu : 0;
    state.counters["peak_MB_above"] = double(peakAbove) / 1000.0;
    state.counters["index_MB"] = double(indexBytes) / 1e6;
    state.counters["mails_MB"] = double(c.bytes) / 1e6;
    state.counters["index_per_mails"] = double(indexBytes) / double(c.bytes);
}

// A plain Xapian indexer of the same text: the anchor a full-text index
// is measured against (CPU time of this thread).
void XapianFloor(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    double cpu = 0;
    for (auto _ : state) {
        QTemporaryDir into;
        const double start = ProcessCpuMs();
        Xapian::WritableDatabase db(into.path().toStdString(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
        Xapian::TermGenerator terms;
        terms.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
        for (const QString &folder : c.folders) {
            for (const QString &name : QDir(folder).entryList(QDir::Files)) {
                QFile file(folder + QLatin1Char('/') + name);
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                Xapian::Document document;
                terms.set_document(document);
                terms.index_text_without_positions(DecodeSjis(file.readAll()).toStdString());
                db.add_document(document);
            }
        }
        db.commit();
        cpu += ProcessCpuMs() - start;
    }
    xapianFloors[int(state.range(0))] = cpu / double(state.iterations());
    state.counters["cpu_ms"] = cpu / double(state.iterations());
}

// The substring oracle: every mail's text folded whole, and the words of a
// query looked for in it.
const std::vector<std::pair<QString, QString>> &OracleTexts(const Corpus &c)
{
    static std::map<const Corpus *, std::vector<std::pair<QString, QString>>> made;
    auto &texts = made[&c];
    if (texts.empty()) {
        for (size_t f = 0; f < 3; ++f) {
            for (const QString &name : QDir(c.folders[f]).entryList(QDir::Files)) {
                QFile file(c.folders[f] + QLatin1Char('/') + name);
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                // Sender, recipients, subject past their labels, and the body.
                QStringList lines = DecodeSjis(file.readAll()).split(QStringLiteral("\r\n"));
                if (lines.size() < 6)
                    continue;
                QString text = lines[0].mid(7) + QLatin1Char('\n') + lines[1].mid(5) + QLatin1Char('\n')
                    + lines[4].mid(10) + QLatin1Char('\n') + lines.mid(6).join(QLatin1Char('\n'));
                texts.emplace_back(MailFolderName(MailFolder(f)) + QLatin1Char('/') + name, FoldForSearch(text));
            }
        }
    }
    return texts;
}

// The index of the last build, opened once as a view does.
MailSearchIndex &BuiltIndex(int mails)
{
    static std::map<int, std::pair<Fd, std::unique_ptr<MailSearchIndex>>> open;
    auto &slot = open[mails];
    if (!slot.second) {
        const Corpus &c = CorpusOf(mails);
        slot.first = OpenCache(c);
        slot.second = std::make_unique<MailSearchIndex>(slot.first.get(), c.user);
        UpdateAll(*slot.second, c);
    }
    return *slot.second;
}

// 100 different queries, each timed on its own, warm (run once before).
void Query(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    MailSearchIndex &index = BuiltIndex(int(state.range(0)));
    for (const QString &q : c.queries)
        benchmark::DoNotOptimize(index.search(q));
    // Wall time, and the process's CPU time (a long check is shared with a
    // second thread), which a machine shared with other work does not
    // inflate.
    std::vector<double> times, cpuTimes;
    double hits = 0;
    const auto cpuNow = ProcessCpuMs;
    for (auto _ : state) {
        times.clear();
        cpuTimes.clear();
        for (const QString &q : c.queries) {
            const double cpuStart = cpuNow();
            const auto start = std::chrono::steady_clock::now();
            const SearchResult found = index.search(q);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpuTimes.push_back(cpuNow() - cpuStart);
            hits += double(found.total);
        }
    }
    // Against the oracle, once.
    double listedRight = 0, listed = 0, holding = 0;
    for (const QString &q : c.queries) {
        const QStringList words = FoldForSearch(q).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QSet<QString> expected;
        for (const auto &[name, text] : OracleTexts(c)) {
            if (!words.isEmpty()
                && std::all_of(words.begin(), words.end(), [&](const QString &w) { return text.contains(w); }))
                expected.insert(name);
        }
        const SearchResult found = index.search(q, 1 << 30);
        for (const SearchHit &hit : found.hits)
            listedRight += expected.contains(MailFolderName(hit.folder) + QLatin1Char('/') + hit.row.name()) ? 1 : 0;
        listed += double(found.hits.size());
        holding += double(expected.size());
    }
    state.counters["queries"] = double(c.queries.size());
    state.counters["precision"] = listed == 0 ? 1 : listedRight / listed;
    state.counters["recall"] = holding == 0 ? 1 : listedRight / holding;
    // The queries of the last round that took the most wall and CPU time.
    const auto worstOf = [&](const std::vector<double> &t) {
        return c.queries.at(qsizetype(std::max_element(t.begin(), t.end()) - t.begin())).toStdString();
    };
    state.SetLabel("worst wall: " + worstOf(times) + ", worst CPU: " + worstOf(cpuTimes));
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["worst_ms"] = times.back();
    state.counters["cpu_median_ms"] = cpuTimes[cpuTimes.size() / 2];
    state.counters["cpu_worst_ms"] = cpuTimes.back();
    state.counters["hits_avg"] = hits / double(state.iterations() * c.queries.size());
}

// One mail arrives in an index of all the others: read, indexed, written.
// The folder's listing, which the view makes anyway, is not counted.
void AddOne(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    MailSearchIndex &index = BuiltIndex(int(state.range(0)));
    const QString folder = c.folders[size_t(MailFolder::Received)];
    const Fd dir = OpenFolderPath(folder);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("[2030101-9%1]new.TXT").arg(++n);
        QFile file(folder + QLatin1Char('/') + name);
        file.open(QIODevice::WriteOnly);
        file.write(quill::test::SjisMailText(QStringLiteral("jiro"), QStringLiteral("新しい会議室の予約"),
                                             QString(1000, QChar(u'議')), QStringLiteral("taro")));
        file.close();
        const FolderListing listing = ListFolderFiles(dir.get());
        const std::vector<ListedFile> toRead = index.apply(MailFolder::Received, listing);
        if (toRead.size() != 1)
            state.SkipWithError("not exactly one new mail");
        state.ResumeTiming();
        for (const ListedFile &f : toRead)
            index.add(MailFolder::Received, f, PrepareMail(MailFolder::Received, dir.get(), f));
        index.commit();
        state.PauseTiming();
        QFile::remove(folder + QLatin1Char('/') + name);
        index.apply(MailFolder::Received, ListFolderFiles(dir.get()));
        index.commit();
        state.ResumeTiming();
    }
}

// The first search with no index at all, as the mailbox makes it: the
// folders listed, nothing indexed yet, every mail read and checked. The
// generated mails do not hold the word (their words are drawn at random
// from the kanji), so every mail is read to its end.
void FirstSearchNoIndex(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    const SearchQuery query(QStringLiteral("会議"));
    qsizetype found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RemoveCache(c);
        const Fd cache = OpenCache(c);
        state.ResumeTiming();
        MailSearchIndex index(cache.get(), c.user);
        std::array<Fd, 3> dirs;
        for (const MailFolder f : Folders) {
            dirs[size_t(f)] = OpenFolderPath(c.folders[size_t(f)]);
            index.apply(f, ListFolderFiles(dirs[size_t(f)].get()));
        }
        found = index.search(query).total;
        for (const auto &[folder, file] : index.pendingFiles())
            found += MatchMailFile(folder, dirs[size_t(folder)].get(), file, query) ? 1 : 0;
    }
    state.counters["found"] = double(found);
}

// 200 mails of 256 KiB of random kanji: the cache against what was sent,
// the memory of the build above where it began, and a query of 100 single
// kanji.
void Hostile(benchmark::State &state)
{
    static Corpus c;
    static bool made = false;
    if (!made) {
        made = true;
        c.user = c.root + QStringLiteral("/UserMail/hanako");
        for (const MailFolder f : Folders) {
            c.folders[size_t(f)] = c.user + QLatin1Char('/') + MailFolderName(f);
            QDir().mkpath(c.folders[size_t(f)]);
        }
        QRandomGenerator random(29u);
        for (int i = 0; i < 200; ++i) {
            QByteArray bytes = quill::test::MailText("taro", "x", {});
            while (bytes.size() < 256 * 1024) {
                for (int k = 0; k < 64; ++k) {
                    bytes += char(0x89 + random.bounded(15));
                    const int trail = random.bounded(188);
                    bytes += char(trail < 63 ? 0x40 + trail : 0x80 + trail - 63);
                }
                bytes += "\r\n";
            }
            QFile file(c.folders[0] + QStringLiteral("/[20240101-%1]taro.TXT").arg(100000 + i));
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                qFatal("cannot write the benchmark's mails");
            c.bytes += bytes.size();
        }
        QString query;
        for (int i = 0; i < 100; ++i) {
            const char two[] = {char(0x89 + random.bounded(15)), char(0x40 + random.bounded(63))};
            query += DecodeSjis(QByteArray(two, 2)) + QLatin1Char(' ');
        }
        c.queries << query;
    }
    long peakAbove = 0;
    int64_t diskBytes = 0;
    double queryCpu = 0;
    qsizetype found = 0;
    for (auto _ : state) {
        RemoveCache(c);
        const Fd cache = OpenCache(c);
        const long before = ResetPeakKb();
        MailSearchIndex index(cache.get(), c.user);
        UpdateAll(index, c);
        peakAbove = std::max(peakAbove, StatusKb("VmHWM:") - before);
        diskBytes = index.diskSize();
        const double start = ThreadCpuMs();
        found = index.search(c.queries.first()).total;
        queryCpu = ThreadCpuMs() - start;
    }
    state.counters["cache_per_sent"] = double(diskBytes) / double(c.bytes);
    state.counters["peak_MB_above"] = double(peakAbove) / 1000.0;
    state.counters["query_cpu_ms"] = queryCpu;
    state.counters["found"] = double(found);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (const QString &n : qEnvironmentVariable("QUILL_SEARCH_MAILS", QStringLiteral("10000")).split(QLatin1Char(',')))
        counts << n.toInt();
    for (const int n : counts) {
        benchmark::RegisterBenchmark("ReadFloor", ReadFloor)->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("XapianFloor", XapianFloor)->Arg(n)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BuildFromNothing", BuildFromNothing)
            ->Args({n, 1})->Args({n, 2})->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Query", Query)->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("AddOne", AddOne)->Arg(n)->Iterations(20)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("FirstSearchNoIndex", FirstSearchNoIndex)
            ->Arg(n)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Hostile", Hostile)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

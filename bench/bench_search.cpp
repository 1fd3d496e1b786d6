// Full-text search measured beside a floor of the same run: reading every
// mail whole once (ReadFloor), the least that building an index from
// nothing can cost. The mails are spread over the three folders with
// Japanese bodies of a few KiB drawn from a vocabulary of a few thousand
// words, so that the index holds as many distinct pieces as real mail.
//
//   bench_search [--benchmark_...]     QUILL_SEARCH_MAILS=10000,100000

#include "mailstore/MailFile.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"
#include "support/StorePaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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
    QString user;
    std::array<QString, 3> folders;
    int64_t bytes = 0;
    QStringList queries;
    QString cache() const { return dir.path() + QStringLiteral("/cache"); }
};

Corpus &CorpusOf(int mails)
{
    static std::map<int, std::unique_ptr<Corpus>> made;
    auto &slot = made[mails];
    if (slot)
        return *slot;
    slot = std::make_unique<Corpus>();
    Corpus &c = *slot;
    c.user = c.dir.path() + QStringLiteral("/UserMail/taro");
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
        QFile file(c.folders[size_t(folder)] + QLatin1Char('/') + mail.fileName);
        if (!file.open(QIODevice::WriteOnly) || file.write(mail.bytes) != mail.bytes.size())
            qFatal("cannot write the benchmark's mails");
        c.bytes += mail.bytes.size();
    }
    // 100 queries as people type them: words, pieces of words, katakana,
    // ASCII, two words.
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

void UpdateAll(MailSearchIndex &index, const Corpus &c)
{
    for (const MailFolder f : Folders)
        index.update(f, OpenFolderPath(c.folders[size_t(f)]).get());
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

std::map<int, double> floors; // ms by mail count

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

// A first build: no index at all, every mail read, indexed and written.
void BuildFromNothing(benchmark::State &state)
{
    const Corpus &c = CorpusOf(int(state.range(0)));
    double total = 0;
    long peakAbove = 0;
    int64_t indexBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RemoveCache(c);
        const Fd cache = OpenCache(c);
        // Peak memory from here on (resets VmHWM to the current size).
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        const long before = StatusKb("VmRSS:");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        {
            MailSearchIndex index(cache.get(), c.user);
            UpdateAll(index, c);
            indexBytes = index.diskSize();
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        peakAbove = std::max(peakAbove, StatusKb("VmHWM:") - before);
    }
    const double ms = total / double(state.iterations());
    state.counters["per_floor"] = floors.count(int(state.range(0))) ? ms / floors[int(state.range(0))] : 0;
    state.counters["mails_per_s"] = state.range(0) / (ms / 1000.0);
    state.counters["peak_MB_above"] = double(peakAbove) / 1000.0;
    state.counters["index_MB"] = double(indexBytes) / 1e6;
    state.counters["mails_MB"] = double(c.bytes) / 1e6;
    state.counters["index_per_mails"] = double(indexBytes) / double(c.bytes);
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
    // Wall time, and the thread's own CPU time, which a machine shared with
    // other work does not inflate.
    std::vector<double> times, cpuTimes;
    double hits = 0;
    const auto cpuNow = [] {
        timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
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
        file.write(EncodeSjis(QStringLiteral("From : jiro\r\nTo : taro\r\nDate : 1/1/30\r\nTime : 9:00:00\r\n"
                                             "Subject : 新しい会議室の予約\r\n")
                              + QString(46, QLatin1Char('-')) + QStringLiteral("\r\n")
                              + QString(1000, QChar(u'議'))));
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (const QString &n : qEnvironmentVariable("QUILL_SEARCH_MAILS", QStringLiteral("10000")).split(QLatin1Char(',')))
        counts << n.toInt();
    for (const int n : counts) {
        benchmark::RegisterBenchmark("ReadFloor", ReadFloor)->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BuildFromNothing", BuildFromNothing)
            ->Arg(n)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Query", Query)->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("AddOne", AddOne)->Arg(n)->Iterations(20)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

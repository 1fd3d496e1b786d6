// The listing benchmarks, the two floors they are measured against, and the
// table of ratios to the floors.

#include "ListingBenchmarks.h"

#include "Floor.h"
#include "MailFolderFixture.h"

#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"
#include "support/StorePaths.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

namespace quill::bench {

namespace {

// Empties the page cache, the dentries and the inodes (root only), so that
// what comes next reads from the disk as the first view after a reboot.
// Outside the timing: writing back what others dirtied is not the
// listing's cost.
bool DropPageCache(benchmark::State &state)
{
    state.PauseTiming();
    ::sync();
    const Fd control(::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
    const bool dropped = control.valid() && ::write(control.get(), "3", 1) == 1;
    state.ResumeTiming();
    if (!dropped)
        state.SkipWithError("cannot drop the page cache (/proc/sys/vm/drop_caches)");
    return dropped;
}

// A floor: one of the plain C loops over the generated folder.
template<bool Cold, auto Listing>
void FloorOf(benchmark::State &state)
{
    const std::string folder = QFile::encodeName(bench::GeneratedFolder(int(state.range(0)))).toStdString();
    for (auto _ : state) {
        if (Cold && !DropPageCache(state))
            break;
        benchmark::DoNotOptimize(Listing(folder));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
template<bool Cold>
constexpr auto Floor = FloorOf<Cold, bench::FloorListing>;
template<bool Cold>
constexpr auto StatFloor = FloorOf<Cold, bench::StatFloorListing>;

// What a folder view does: every file listed, in order, with its summary.
void Listing(benchmark::State &state)
{
    const QString folder = bench::GeneratedFolder(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ListMailFolderSummaries(folder));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same rows made name by name: ListMailFolder, then the header of every
// mail read by its name in the open folder and cut.
void ListingByName(benchmark::State &state)
{
    const QString folder = bench::GeneratedFolder(int(state.range(0)));
    for (auto _ : state) {
        const QStringList names = ListMailFolder(folder);
        const Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY));
        std::vector<MailSummary> rows;
        rows.reserve(size_t(names.size()));
        for (const QString &name : names)
            rows.push_back(ReadMailSummary(ReadMailHeadAt(dir.get(), QFile::encodeName(name), name)));
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Listing an unchanged folder again within one run: every entry is looked
// at, no file is read.
void ListingAgain(benchmark::State &state)
{
    const QString folder = bench::GeneratedFolder(int(state.range(0)));
    // The heap the cache keeps for the folder (its rows, names and file
    // identities), shown as a counter beside the time.
    const auto heapInUse = [] {
        const struct mallinfo2 info = ::mallinfo2();
        return double(info.uordblks) + double(info.hblkhd); // small blocks and mapped ones
    };
    const double heapBefore = heapInUse();
    SummaryCache cache;
    ListMailFolderSummaries(cache, folder);
    state.counters["cache_MB"] = (heapInUse() - heapBefore) / 1e6;
    // Files written moments ago are read again until they have settled.
    if (ListMailFolderSummaries(cache, folder), cache.lastCounts().read != 0) {
        ::sleep(SummaryCache::SettleSeconds + 1);
        ListMailFolderSummaries(cache, folder);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ListMailFolderSummaries(cache, folder));
    if (cache.lastCounts().read != 0)
        state.SkipWithError("the unchanged folder was read again");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A cache folder of this process's own (0700, as the user's is), one per
// use: the first views with and without an index must not share index
// files.
QString CacheFolder(const QString &use)
{
    static QHash<QString, std::shared_ptr<QTemporaryDir>> folders;
    auto &dir = folders[use];
    if (!dir)
        dir = std::make_shared<QTemporaryDir>();
    return dir->path();
}

// A first view of the folder of a run: a fresh cache that keeps its index
// in cacheFolder. Opening both folders is part of it, as in the mailbox.
// The cache is returned to be thrown away outside the timing.
std::unique_ptr<SummaryCache> FirstView(const QString &folder, const QString &cacheFolder,
                                        const QByteArray &indexName)
{
    auto cache = std::make_unique<SummaryCache>();
    cache->setIndexFolder(OpenFolderPath(cacheFolder));
    const Fd dir = OpenFolderPath(folder);
    benchmark::DoNotOptimize(cache->list(dir.get(), indexName));
    return cache;
}

// Writes the index of folder once per process and checks that a first view
// then reads nothing. Files written moments ago are read again until they
// have settled, and an index written before is rewritten once they have.
bool IndexWritten(const QString &folder, const QString &cacheFolder, const QByteArray &indexName)
{
    static QHash<QString, bool> written;
    if (const auto found = written.constFind(folder); found != written.cend())
        return found.value();
    FirstView(folder, cacheFolder, indexName);
    bool used = false;
    for (int attempt = 0; attempt < 3 && !used; ++attempt) {
        const SummaryCache::Counts counts = FirstView(folder, cacheFolder, indexName)->lastCounts();
        used = counts.indexLoaded && counts.read == 0;
        if (!used && attempt == 0)
            ::sleep(SummaryCache::SettleSeconds + 1);
    }
    written.insert(folder, used);
    return used;
}

// The first view of a run with a valid index: the index file read, every
// file looked at, none read.
template<bool Cold>
void IndexedFirstView(benchmark::State &state)
{
    const QString folder = bench::GeneratedFolder(int(state.range(0)));
    const QString cacheFolder = CacheFolder(QStringLiteral("indexed"));
    const QByteArray indexName = SummaryCache::IndexName(folder);
    if (!IndexWritten(folder, cacheFolder, indexName)) {
        state.SkipWithError("the index was not used: a first view still read files");
        return;
    }
    for (auto _ : state) {
        if (Cold && !DropPageCache(state))
            break;
        auto cache = FirstView(folder, cacheFolder, indexName);
        state.PauseTiming();
        const SummaryCache::Counts counts = cache->lastCounts();
        cache.reset();
        state.ResumeTiming();
        if (!counts.indexLoaded || counts.read != 0) {
            state.SkipWithError("the index was not used: a first view read files");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The first view with no index file yet, where the index folder is set:
// every file read, and the index written (the write is timed with the
// rest, as the view pays for it).
void UnindexedFirstView(benchmark::State &state)
{
    const QString folder = bench::GeneratedFolder(int(state.range(0)));
    const QString cacheFolder = CacheFolder(QStringLiteral("unindexed"));
    const QByteArray indexName = SummaryCache::IndexName(folder);
    const Fd cacheDir = OpenFolderPath(cacheFolder);
    int written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (::unlinkat(cacheDir.get(), indexName.constData(), 0) != 0 && errno != ENOENT) {
            state.SkipWithError("cannot remove the index file");
            break;
        }
        state.ResumeTiming();
        auto cache = FirstView(folder, cacheFolder, indexName);
        state.PauseTiming();
        const SummaryCache::Counts counts = cache->lastCounts();
        cache.reset();
        state.ResumeTiming();
        if (counts.indexLoaded || counts.read != state.range(0)) {
            state.SkipWithError("a first view without an index did not read every file");
            break;
        }
        written += counts.indexWritten ? 1 : 0;
    }
    // Whether the view wrote the index (1) or left it for later (0).
    state.counters["index_written"]
        = benchmark::Counter(double(written), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::vector<std::pair<std::string, std::string>> &comparisons()
{
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

struct Medians
{
    double real = 0;
    double cpu = 0;
};

// The floor a benchmark is compared with: FloorCold and StatFloorCold for
// the runs after a dropped page cache, Floor and StatFloor for the rest.
std::string FloorFor(const std::string &name, const std::string &floor)
{
    const std::string cold = "Cold";
    const bool isCold = name.size() > cold.size()
        && name.compare(name.size() - cold.size(), cold.size(), cold) == 0;
    return isCold ? floor + cold : floor;
}

// Collects the medians and prints the ratios to the two floors at the end:
// real time, and CPU time, which a machine busy with other work disturbs
// less.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal: the library decides by TERM alone, and a
    // reporter of one's own does not get its --benchmark_color.
    RatioReporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const std::string size = run.run_name.args;
            m_medians[std::stoll(size)][name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (std::find(m_order.begin(), m_order.end(), name) == m_order.end())
                m_order.push_back(name);
        }
    }

    void printRatios() const
    {
        // The floors head every size, the rest keep the order first met.
        std::vector<std::string> order = {"Floor", "StatFloor", "FloorCold", "StatFloorCold"};
        for (const std::string &name : m_order) {
            if (std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);
        }
        std::printf("\n%-22s %8s %10s %7s %7s %10s %7s %7s\n", "benchmark", "mails", "real ms",
                    "/floor", "/stat", "cpu ms", "/floor", "/stat");
        for (const auto &[size, byName] : m_medians) {
            const auto medianOf = [&byName](const std::string &name) {
                const auto it = byName.find(name);
                return it != byName.end() ? it->second : Medians {};
            };
            const auto ratio = [](double value, double base) { return base > 0 ? value / base : 0.0; };
            for (const std::string &name : order) {
                const auto it = byName.find(name);
                if (it == byName.end())
                    continue;
                const Medians f = medianOf(FloorFor(name, "Floor"));
                const Medians st = medianOf(FloorFor(name, "StatFloor"));
                const Medians m = it->second;
                std::printf("%-22s %8lld %10.2f %7.2f %7.2f %10.2f %7.2f %7.2f\n", name.c_str(), size,
                            m.real, ratio(m.real, f.real), ratio(m.real, st.real), m.cpu,
                            ratio(m.cpu, f.cpu), ratio(m.cpu, st.cpu));
            }
        }
        std::printf("(/floor: to Floor, /stat: to StatFloor at the same size; "
                    "a ...Cold benchmark to FloorCold and StatFloorCold; 0: not run)\n");
        if (comparisons().empty())
            return;
        std::printf("\n%-30s %8s %12s %12s\n", "benchmark / baseline", "mails", "real ratio",
                    "cpu ratio");
        for (const auto &[name, baseline] : comparisons()) {
            for (const auto &[size, byName] : m_medians) {
                const auto it = byName.find(name);
                const auto base = byName.find(baseline);
                if (it == byName.end() || base == byName.end())
                    continue;
                const Medians m = it->second;
                const Medians b = base->second;
                const std::string label = name + " / " + baseline;
                std::printf("%-30s %8lld %12.2f %12.2f\n", label.c_str(), size,
                            b.real > 0 ? m.real / b.real : 0.0, b.cpu > 0 ? m.cpu / b.cpu : 0.0);
            }
        }
    }

private:
    std::map<long long, std::map<std::string, Medians>> m_medians;
    std::vector<std::string> m_order;
};

} // namespace

void CompareTo(const std::string &name, const std::string &baseline)
{
    comparisons().emplace_back(name, baseline);
}

void ApplyListingSizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void RegisterListingBenchmarks()
{
    benchmark::RegisterBenchmark("Floor", Floor<false>)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("StatFloor", StatFloor<false>)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("Listing", Listing)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("ListingByName", ListingByName)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("ListingAgain", ListingAgain)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("IndexedFirstView", IndexedFirstView<false>)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("UnindexedFirstView", UnindexedFirstView)->Apply(ApplyListingSizes);
}

namespace {

// The runs after a dropped page cache: one listing per repetition (the
// cache is cold only once), three repetitions at 100,000 where one takes
// seconds.
void RegisterColdBenchmarks()
{
    const auto add = [](const char *name, void (*function)(benchmark::State &)) {
        for (const int size : {1000, 10000, 100000}) {
            benchmark::RegisterBenchmark(name, function)
                ->Arg(size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1)
                ->Repetitions(size >= 100000 ? 3 : 5);
        }
    };
    add("FloorCold", Floor<true>);
    add("StatFloorCold", StatFloor<true>);
    add("IndexedFirstViewCold", IndexedFirstView<true>);
}

} // namespace

int RunWithRatios(int argc, char **argv)
{
    std::vector<char *> args;
    bool cold = qEnvironmentVariableIntValue("QUILL_BENCH_COLD") != 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string(argv[i]) == "--cold")
            cold = true;
        else
            args.push_back(argv[i]);
    }
    if (cold && ::geteuid() != 0) {
        std::printf("Cold page cache runs skipped: dropping the page cache "
                    "(/proc/sys/vm/drop_caches) needs root.\n");
    } else if (cold) {
        RegisterColdBenchmarks();
    }
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool hasRepetitions = false;
    for (size_t i = 1; i < args.size(); ++i)
        hasRepetitions |= std::string(args[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!hasRepetitions) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 2;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

} // namespace quill::bench

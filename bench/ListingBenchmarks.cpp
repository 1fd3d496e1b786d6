// The listing benchmarks, the floor they are measured against, and the
// table of ratios to the floor.

#include "ListingBenchmarks.h"

#include "Floor.h"
#include "MailFolderFixture.h"

#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

namespace quill::bench {

namespace {

void Floor(benchmark::State &state)
{
    const std::string folder = QFile::encodeName(bench::GeneratedFolder(int(state.range(0)))).toStdString();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::FloorListing(folder));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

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
    cache.list(folder);
    state.counters["cache_MB"] = (heapInUse() - heapBefore) / 1e6;
    // Files written moments ago are read again until they have settled.
    if (cache.list(folder), cache.lastCounts().read != 0) {
        ::sleep(SummaryCache::SettleSeconds + 1);
        cache.list(folder);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.list(folder));
    if (cache.lastCounts().read != 0)
        state.SkipWithError("the unchanged folder was read again");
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

// Collects the medians and prints the ratios to the floor at the end: real
// time, and CPU time, which a machine busy with other work disturbs less.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const std::string name = run.run_name.function_name;
            const std::string size = run.run_name.args;
            m_medians[std::stoll(size)][name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            // The floor heads every size, the rest keep the order first met.
            if (std::find(m_order.begin(), m_order.end(), name) == m_order.end())
                m_order.insert(name == "Floor" ? m_order.begin() : m_order.end(), name);
        }
    }

    void printRatios() const
    {
        std::printf("\n%-14s %8s %12s %8s %12s %8s\n", "benchmark", "mails", "real ms", "ratio",
                    "cpu ms", "ratio");
        for (const auto &[size, byName] : m_medians) {
            const auto floor = byName.find("Floor");
            for (const std::string &name : m_order) {
                const auto it = byName.find(name);
                if (it == byName.end())
                    continue;
                const Medians f = floor != byName.end() ? floor->second : Medians {};
                const Medians m = it->second;
                std::printf("%-14s %8lld %12.2f %8.2f %12.2f %8.2f\n", name.c_str(), size, m.real,
                            f.real > 0 ? m.real / f.real : 0.0, m.cpu, f.cpu > 0 ? m.cpu / f.cpu : 0.0);
            }
        }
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
    benchmark::RegisterBenchmark("Floor", Floor)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("Listing", Listing)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("ListingByName", ListingByName)->Apply(ApplyListingSizes);
    benchmark::RegisterBenchmark("ListingAgain", ListingAgain)->Apply(ApplyListingSizes);
}

int RunWithRatios(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool hasRepetitions = false;
    for (int i = 1; i < argc; ++i)
        hasRepetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!hasRepetitions) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

} // namespace quill::bench

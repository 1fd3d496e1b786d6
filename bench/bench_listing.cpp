// Listing a mail folder into rows, measured side by side with the floor:
// the least that the same job costs as a plain POSIX loop. Every figure is
// printed with its ratio to the floor of the same size in the same run.

#include "Floor.h"
#include "MailFolderFixture.h"

#include "mailstore/FileIo.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace quill;

void Floor(benchmark::State &state)
{
    const std::string folder = QFile::encodeName(bench::GeneratedFolder(int(state.range(0)))).toStdString();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::FloorListing(folder));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What a folder view does: ListMailFolder, then the header of every mail
// read and cut into its summary.
void Listing(benchmark::State &state)
{
    const QString folder = bench::GeneratedFolder(int(state.range(0)));
    for (auto _ : state) {
        const QStringList names = ListMailFolder(folder);
        std::vector<MailSummary> rows;
        rows.reserve(size_t(names.size()));
        for (const QString &name : names)
            rows.push_back(ReadMailSummary(ReadMailHead(folder + u'/' + name, name)));
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Floor)->Apply(sizes);
BENCHMARK(Listing)->Apply(sizes);

// Collects the medians and prints the ratios to the floor at the end.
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
            medians[size][name] = run.GetAdjustedRealTime();
            if (std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);
        }
    }

    void printRatios() const
    {
        std::printf("\n%-12s %-10s %12s %10s\n", "benchmark", "mails", "median ms", "ratio");
        for (const auto &[size, byName] : medians) {
            const auto floor = byName.find("Floor");
            for (const std::string &name : order) {
                const auto it = byName.find(name);
                if (it == byName.end())
                    continue;
                const double ratio = floor != byName.end() ? it->second / floor->second : 0.0;
                std::printf("%-12s %-10s %12.2f %10.2f\n", name.c_str(), size.c_str(), it->second, ratio);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> medians;
    std::vector<std::string> order;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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

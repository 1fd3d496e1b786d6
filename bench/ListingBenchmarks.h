#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace quill::bench {

// Registers the listing benchmarks at 1,000, 10,000 and 100,000 generated
// mails: Floor (the plain POSIX loop), StatFloor (its readdir, lstat and
// sort alone, no file read), Listing (the rows in one pass), ListingByName
// (the rows name by name), ListingAgain (the unchanged folder listed again
// through a SummaryCache), IndexedFirstView (a fresh SummaryCache that
// starts from the folder's index file, written before the timing) and
// UnindexedFirstView (a fresh SummaryCache with an index folder but no
// index file yet: every file read, and the index written).
//
// A benchmark program of its own (such as one for the mailbox window, which
// links the widgets that this library stays free of) calls this, registers
// its own benchmarks with ApplyListingSizes over bench::GeneratedFolder, and
// ends with RunWithRatios: its figures then come out beside the floor of the
// same run, in the same table.
void RegisterListingBenchmarks();

// Also prints, after the ratios to the floor, the medians of `name` as a
// ratio to those of `baseline` at each size (such as the window's listing
// against the core listing it is built on).
void CompareTo(const std::string &name, const std::string &baseline);

// The sizes and the time unit every listing benchmark uses.
void ApplyListingSizes(benchmark::internal::Benchmark *b);

// Runs what is registered (5 repetitions and their aggregates unless the
// command line says otherwise) and prints every median, real and CPU time,
// with its ratios to Floor and StatFloor at the same size.
//
// With --cold (or QUILL_BENCH_COLD=1) it also runs FloorCold, StatFloorCold
// and IndexedFirstViewCold: the page cache dropped before every listing,
// as after a reboot, and their ratios taken to the cold floors. Root only;
// said and skipped otherwise. --benchmark_filter=Cold runs those alone.
int RunWithRatios(int argc, char **argv);

} // namespace quill::bench

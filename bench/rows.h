#ifndef GTHR_BENCH_ROWS_H
#define GTHR_BENCH_ROWS_H

// What the benchmark files share.

#include <benchmark/benchmark.h>

#include <string>

namespace layer {

// One side of a row: the layer's (or the platform's) loop, or POSIX's.
using RowBody = void (*)(benchmark::State &);

// Registers the pair "<row>/ours" and "<row>/posix", and gives both the
// same options (iterations, threads, time measure, ...), so that their
// names match and main pairs them.
template <class Options>
void row_pair(const char *row, RowBody ours, RowBody posix, Options options);

// An uncontended row: one operation in a loop on the benchmark thread,
// which is what a program pays before its first thread as well as after.
// glibc's locks skip their bus-locked instructions while the process has
// never made a second thread, so every such row is measured in both
// situations, both sides in the same one:
//   - "<row>/ours", "<row>/posix": the ordinary run, in which main has made
//     and joined a POSIX thread and a layer thread before the first row;
//   - "<row>/ours/one_thread", "<row>/posix/one_thread": with --one_thread,
//     a process of its own that runs these rows only and never makes a
//     thread.
// Either fails the row, rather than report it, when the process is not in
// its situation. Returns true, for registration at static initialisation.
bool uncontended_row(const char *row, RowBody ours, RowBody posix);

// main: --one_thread registers the uncontended rows under their
// one-thread names (after ClearRegisteredBenchmarks); the ordinary run
// makes the process threaded first.
void register_one_thread_rows();
void make_process_threaded();

// A ping-pong round trip between the benchmark thread and a partner on one
// mutex and one condition (cond.cpp).
void cond_pingpong_ours(benchmark::State &state);
void cond_pingpong_posix(benchmark::State &state);

// Registers the rows that run after 10,000 threads have been created and
// joined (churn.cpp); main calls it for --after_churn only.
void register_after_churn_rows();

template <class Options>
void row_pair(const char *row, RowBody ours, RowBody posix, Options options)
{
    const std::string name = row;
    options(benchmark::RegisterBenchmark((name + "/ours").c_str(), ours));
    options(benchmark::RegisterBenchmark((name + "/posix").c_str(), posix));
}

}  // namespace layer

#endif

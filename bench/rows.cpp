// The uncontended rows in their two situations, and the threads that make
// the ordinary run's process threaded (rows.h).

#include <pthread.h>
#include <sys/single_threaded.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

struct UncontendedRow {
    std::string row;
    RowBody ours;
    RowBody posix;
};

std::vector<UncontendedRow> &uncontended_rows()
{
    static std::vector<UncontendedRow> rows;
    return rows;
}

// __libc_single_threaded turns false before a second thread runs and
// stays false.
bool in_situation(benchmark::State &state, bool one_thread)
{
    if ((__libc_single_threaded != 0) == one_thread)
        return true;
    state.SkipWithError(one_thread ? "the process has made a thread"
                                   : "the process has never made a thread");
    return false;
}

// The check comes after the loop too: a row that made a thread would have
// measured part of its loop in the other situation.
template <bool one_thread>
void in_process(benchmark::State &state, RowBody body)
{
    if (!in_situation(state, one_thread))
        return;
    body(state);
    in_situation(state, one_thread);
}

void *nothing(void *)
{
    return nullptr;
}

}  // namespace

bool uncontended_row(const char *row, RowBody ours, RowBody posix)
{
    uncontended_rows().push_back({row, ours, posix});
    const std::string name = row;
    benchmark::RegisterBenchmark((name + "/ours").c_str(), in_process<false>, ours);
    benchmark::RegisterBenchmark((name + "/posix").c_str(), in_process<false>, posix);
    return true;
}

void register_one_thread_rows()
{
    for (const UncontendedRow &row : uncontended_rows()) {
        benchmark::RegisterBenchmark((row.row + "/ours/one_thread").c_str(), in_process<true>,
                                     row.ours);
        benchmark::RegisterBenchmark((row.row + "/posix/one_thread").c_str(), in_process<true>,
                                     row.posix);
    }
}

void make_process_threaded()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, nothing, nullptr) == 0)
        pthread_join(thread, nullptr);
    __gthread_t id;
    if (__gthread_create(&id, nothing, nullptr) == 0)
        __gthread_join(id, nullptr);
}

}  // namespace layer

// Rows measured after 10,000 threads have been created and joined; main
// runs them in a process of their own (--after_churn):
//   - thread_churn_10000: creating and joining the 10,000 threads, in
//     waves of 100 that have all ended before they are joined (so that no
//     join waits for an end); counters: what stays allocated per finished
//     thread, measured over all waves but the first:
//     malloc_kept_B_per_thread, the C library allocator's bytes in use
//     (layer and platform, or the POSIX thread), and for ours
//     AllocVec_kept_B_per_thread, the part of it in blocks from AllocVec;
//     for ours records_kept_B_per_thread, the platform's task records (in
//     chunks the allocator maps apart, which malloc's count leaves out);
//     and kept_B_per_thread, all of it (for POSIX the malloc figure);
//   - after_churn_self: __gthread_self() by the program's first thread,
//     whose record is the last of the registry's, beside pthread_self();
//   - after_churn_cond_pingpong: the cond_pingpong round trip, whose
//     benchmark thread is that first thread, beside its POSIX row after
//     10,000 POSIX threads.
// Each side churns once: in its churn row, or before the first row that
// needs it when a filter leaves the churn row out.

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/testing.h"

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

constexpr int kChurnThreads = 10000;
constexpr int kWave = 100;

struct Churn {
    bool done = false;
    bool failed = false;
    double seconds = 0;
    double malloc_kept = 0;    // bytes per thread
    double allocvec_kept = 0;  // bytes per thread
    double records_kept = 0;   // bytes per thread
};

void *nothing(void *)
{
    return nullptr;
}

double heap_bytes()
{
    return (double)mallinfo2().uordblks;
}

// One wave: create kWave threads, let them all end, join them.
bool wave_ours()
{
    __gthread_t ids[kWave];
    int made = 0;
    while (made < kWave && __gthread_create(&ids[made], nothing, nullptr) == 0)
        made++;
    platform_wait_processes_ended();
    for (int i = 0; i < made; i++)
        __gthread_join(ids[i], nullptr);
    return made == kWave;
}

bool wave_posix()
{
    pthread_t threads[kWave];
    int made = 0;
    while (made < kWave && pthread_create(&threads[made], nullptr, nothing, nullptr) == 0)
        made++;
    for (int i = 0; i < made; i++)
        pthread_join(threads[i], nullptr);
    return made == kWave;
}

template <class Wave, class Live, class Records>
void churn(Churn &c, Wave wave, Live live_allocvec, Records records)
{
    const auto t0 = std::chrono::steady_clock::now();
    c.done = true;
    c.failed = !wave();
    const double heap0 = heap_bytes();
    const double allocvec0 = live_allocvec();
    const double records0 = records();
    for (int n = kWave; n < kChurnThreads && !c.failed; n += kWave)
        c.failed = !wave();
    const double measured = kChurnThreads - kWave;
    c.malloc_kept = (heap_bytes() - heap0) / measured;
    c.allocvec_kept = (live_allocvec() - allocvec0) / measured;
    c.records_kept = (records() - records0) / measured;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Churn &churn_ours()
{
    static Churn c;
    if (!c.done) {
        __gthread_self();  // the benchmark thread is the registry's first
        churn(c, wave_ours, [] { return (double)platform_live_bytes(); },
              [] { return (double)platform_task_record_bytes(); });
    }
    return c;
}

Churn &churn_posix()
{
    static Churn c;
    if (!c.done)
        churn(c, wave_posix, [] { return 0.0; }, [] { return 0.0; });
    return c;
}

void report(benchmark::State &state, const Churn &c, bool ours)
{
    if (c.failed) {
        state.SkipWithError("a thread could not be created");
        return;
    }
    state.counters["malloc_kept_B_per_thread"] = c.malloc_kept;
    state.counters["kept_B_per_thread"] = c.malloc_kept + c.records_kept;
    if (ours) {
        state.counters["AllocVec_kept_B_per_thread"] = c.allocvec_kept;
        state.counters["records_kept_B_per_thread"] = c.records_kept;
    }
}

void thread_churn(benchmark::State &state, Churn &(*side)(), bool ours)
{
    for (auto _ : state) {
        const Churn &c = side();
        state.SetIterationTime(c.seconds);
    }
    report(state, side(), ours);
}

void after_churn_self_ours(benchmark::State &state)
{
    if (churn_ours().failed) {
        state.SkipWithError("the churn failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_self());
}

void after_churn_self_posix(benchmark::State &state)
{
    churn_posix();
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_self());
}

void after_churn_cond_pingpong_ours(benchmark::State &state)
{
    if (churn_ours().failed) {
        state.SkipWithError("the churn failed");
        return;
    }
    cond_pingpong_ours(state);
}

void after_churn_cond_pingpong_posix(benchmark::State &state)
{
    churn_posix();
    cond_pingpong_posix(state);
}

}  // namespace

void register_after_churn_rows()
{
    // One repetition whatever the flags say: a second would churn nothing.
    benchmark::RegisterBenchmark("thread_churn_10000/ours", thread_churn, churn_ours, true)
        ->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("thread_churn_10000/posix", thread_churn, churn_posix, false)
        ->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("after_churn_self/ours", after_churn_self_ours)->UseRealTime();
    benchmark::RegisterBenchmark("after_churn_self/posix", after_churn_self_posix)->UseRealTime();
    benchmark::RegisterBenchmark("after_churn_cond_pingpong/ours", after_churn_cond_pingpong_ours)
        ->UseRealTime();
    benchmark::RegisterBenchmark("after_churn_cond_pingpong/posix", after_churn_cond_pingpong_posix)
        ->UseRealTime();
}

}  // namespace layer

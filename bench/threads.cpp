// Created threads beside POSIX threads doing the same work:
//   - thread_start: from the call that creates a thread to the first
//     instruction of its function (manual time: the mean of 200; counter
//     median_us);
//   - thread_start_then_join: the same in the loop a program runs for a
//     thread per task, each create right after the join of the last thread
//     (counter loop_us: one whole round, create to the join's return, which
//     the join's tick sets);
//   - process_start: the same for a DOS process made straight through
//     CreateNewProcTags, no layer code at all: the host platform's share of
//     thread_start;
//   - join_finished: joining a thread that has already ended;
//   - join_wakeup: from the last instruction of a thread's function to the
//     return of a join that was already waiting (manual time): the join
//     polls once per DOS tick, so it is up to a tick;
//   - thread_memory: what a thread costs while it runs and what stays after
//     it ended (counters, in bytes per thread);
//   - self/N: __gthread_self by a thread whose record is the Nth from the
//     registry's head, which is what the first process pays in a registry
//     of N records; pthread_self beside it.

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <dos/dostags.h>
#include <exec/execbase.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include "platform/testing.h"

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The benchmark thread is the registry's first process, whichever row runs
// first.
void register_main()
{
    __gthread_self();
}

// Ours: every process made so far has ended, so a join returns at once.
void join_ended(__gthread_t id)
{
    platform_wait_processes_ended();
    __gthread_join(id, nullptr);
}

// POSIX: waits until the kernel has seen the thread go.
void wait_thread_gone(pid_t tid)
{
    while (syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH)
        std::this_thread::yield();
}

// ---- thread_start -------------------------------------------------------------

// What a new thread notes first: the time, then its kernel thread id.
struct Started {
    std::atomic<int64_t> at{0};
    std::atomic<pid_t> tid{0};
};

void *note_start(void *slot)
{
    Started *started = static_cast<Started *>(slot);
    started->at.store(now_ns(), std::memory_order_release);
    started->tid.store((pid_t)syscall(SYS_gettid), std::memory_order_release);
    return nullptr;
}

// Yields rather than spins: on two cores busy with other work the new
// thread may be queued on the waiter's core, and a spinning waiter would
// keep it from starting until the scheduler preempts it.
int64_t wait_started(std::atomic<int64_t> &started)
{
    int64_t t;
    while ((t = started.load(std::memory_order_acquire)) == 0)
        std::this_thread::yield();
    return t;
}

// Between two starts both sides wait alike, yielding until the kernel has
// seen the last thread go: a waiter that sleeps instead (in pthread_join,
// or in platform_wait_processes_ended, which returns before the host
// thread has finished its exit) leaves its core idle and its next create
// pays for the wake-up, and one that returns early creates beside a thread
// that is still tearing down. Either moved the row by as much as a quarter.
void wait_start_gone(Started &started)
{
    pid_t tid;
    while ((tid = started.tid.load(std::memory_order_acquire)) == 0)
        std::this_thread::yield();
    wait_thread_gone(tid);
}

// The iterations' times, for the median beside Google Benchmark's mean.
class StartTimes {
public:
    // Sets the iteration's manual time too.
    void add(benchmark::State &state, int64_t ns)
    {
        times_.push_back((double)ns);
        state.SetIterationTime((double)ns * 1e-9);
    }
    void report(benchmark::State &state)
    {
        if (times_.empty())
            return;
        std::sort(times_.begin(), times_.end());
        const size_t n = times_.size();
        const double median = n % 2 ? times_[n / 2] : (times_[n / 2 - 1] + times_[n / 2]) / 2;
        state.counters["median_us"] = median / 1e3;
    }

private:
    std::vector<double> times_;
};

void thread_start_ours(benchmark::State &state)
{
    register_main();
    StartTimes times;
    for (auto _ : state) {
        Started started;
        __gthread_t id;
        int64_t t0 = now_ns();
        if (__gthread_create(&id, note_start, &started) != 0) {
            state.SkipWithError("__gthread_create failed");
            return;
        }
        times.add(state, wait_started(started.at) - t0);
        wait_start_gone(started);
        __gthread_join(id, nullptr);  // finished before its host thread ended: returns at once
    }
    times.report(state);
}

void thread_start_posix(benchmark::State &state)
{
    StartTimes times;
    for (auto _ : state) {
        Started started;
        pthread_t thread;
        int64_t t0 = now_ns();
        if (pthread_create(&thread, nullptr, note_start, &started) != 0) {
            state.SkipWithError("pthread_create failed");
            return;
        }
        times.add(state, wait_started(started.at) - t0);
        wait_start_gone(started);
        pthread_join(thread, nullptr);
    }
    times.report(state);
}

// The natural loop, a thread per task: create, wait for the thread's first
// instruction, join the thread while it is still running. Its function
// returns once the join is about to begin, so that every join waits for the
// end of a running thread, whichever core each side runs on. Each side
// waits its own way in its join, and the next create follows whatever that
// wait left behind.
struct Task {
    Started started;
    std::atomic<bool> joining{false};
};

void *note_start_then_finish(void *arg)
{
    Task *task = static_cast<Task *>(arg);
    note_start(&task->started);
    while (!task->joining.load(std::memory_order_acquire))
        std::this_thread::yield();
    return nullptr;
}

template <class Create, class Join>
void start_then_join(benchmark::State &state, Create create, Join join)
{
    StartTimes times;
    double rounds_ns = 0;
    for (auto _ : state) {
        Task task;
        int64_t t0 = now_ns();
        if (!create(&task)) {
            state.SkipWithError("the create failed");
            return;
        }
        times.add(state, wait_started(task.started.at) - t0);
        task.joining.store(true, std::memory_order_release);
        join();
        rounds_ns += (double)(now_ns() - t0);
    }
    times.report(state);
    if (state.iterations() > 0)
        state.counters["loop_us"] = rounds_ns / (double)state.iterations() / 1e3;
}

void thread_start_then_join_ours(benchmark::State &state)
{
    register_main();
    __gthread_t id;
    start_then_join(
        state, [&](Task *task) { return __gthread_create(&id, note_start_then_finish, task) == 0; },
        [&] { __gthread_join(id, nullptr); });
}

void thread_start_then_join_posix(benchmark::State &state)
{
    pthread_t thread;
    start_then_join(
        state,
        [&](Task *task) {
            return pthread_create(&thread, nullptr, note_start_then_finish, task) == 0;
        },
        [&] { pthread_join(thread, nullptr); });
}

// ---- process_start --------------------------------------------------------------

Started process_started;

int32 note_process_start(STRPTR, int32, APTR)
{
    note_start(&process_started);
    return 0;
}

struct DOSIFace *dos()
{
    struct ExecIFace *exec = (struct ExecIFace *)AbsExecBase->MainInterface;
    static struct DOSIFace *iface =
        (struct DOSIFace *)exec->GetInterface(exec->OpenLibrary("dos.library", 0), "main", 1, nullptr);
    return iface;
}

void process_start_ours(benchmark::State &state)
{
    struct DOSIFace *d = dos();
    StartTimes times;
    for (auto _ : state) {
        process_started.at = 0;
        process_started.tid = 0;
        int64_t t0 = now_ns();
        if (d->CreateNewProcTags(NP_Entry, (Tag)&note_process_start, TAG_DONE) == nullptr) {
            state.SkipWithError("CreateNewProcTags failed");
            return;
        }
        times.add(state, wait_started(process_started.at) - t0);
        wait_start_gone(process_started);
    }
    times.report(state);
}

void process_start_posix(benchmark::State &state)
{
    thread_start_posix(state);
}

// ---- join_finished --------------------------------------------------------------

void *nothing(void *)
{
    return nullptr;
}

void *note_tid(void *slot)
{
    static_cast<std::atomic<pid_t> *>(slot)->store((pid_t)syscall(SYS_gettid));
    return nullptr;
}

void join_finished_ours(benchmark::State &state)
{
    register_main();
    for (auto _ : state) {
        __gthread_t id;
        __gthread_create(&id, nothing, nullptr);
        platform_wait_processes_ended();
        int64_t t0 = now_ns();
        __gthread_join(id, nullptr);
        state.SetIterationTime((double)(now_ns() - t0) * 1e-9);
    }
}

void join_finished_posix(benchmark::State &state)
{
    for (auto _ : state) {
        std::atomic<pid_t> tid{0};
        pthread_t thread;
        pthread_create(&thread, nullptr, note_tid, &tid);
        while (tid.load() == 0)
            std::this_thread::yield();
        wait_thread_gone(tid.load());
        int64_t t0 = now_ns();
        pthread_join(thread, nullptr);
        state.SetIterationTime((double)(now_ns() - t0) * 1e-9);
    }
}

// ---- join_wakeup ----------------------------------------------------------------

// The thread sleeps a while (spread over a DOS tick, so that its end would
// fall anywhere between two polls of a join that polled), notes the time
// and ends.
struct Ending {
    std::chrono::microseconds sleep;
    std::atomic<int64_t> last{0};
};

void *sleep_and_end(void *arg)
{
    Ending *e = static_cast<Ending *>(arg);
    std::this_thread::sleep_for(e->sleep);
    e->last.store(now_ns(), std::memory_order_release);
    return nullptr;
}

template <class Join>
void join_wakeup(benchmark::State &state, Join join)
{
    std::mt19937 random(42);
    std::uniform_int_distribution<int> sleep_us(1000, 21000);
    double worst = 0;
    for (auto _ : state) {
        Ending e;
        e.sleep = std::chrono::microseconds(sleep_us(random));
        join(&e);
        double latency = (double)(now_ns() - e.last.load(std::memory_order_acquire)) * 1e-9;
        worst = std::max(worst, latency);
        state.SetIterationTime(latency);
    }
    state.counters["worst_ms"] = worst * 1e3;
}

void join_wakeup_ours(benchmark::State &state)
{
    register_main();
    join_wakeup(state, [&](Ending *e) {
        __gthread_t id;
        __gthread_create(&id, sleep_and_end, e);
        __gthread_join(id, nullptr);
    });
}

void join_wakeup_posix(benchmark::State &state)
{
    join_wakeup(state, [&](Ending *e) {
        pthread_t thread;
        pthread_create(&thread, nullptr, sleep_and_end, e);
        pthread_join(thread, nullptr);
    });
}

// ---- thread_memory --------------------------------------------------------------

constexpr int kMemoryThreads = 100;

size_t rss_bytes()
{
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(statm);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

size_t heap_bytes()
{
    return mallinfo2().uordblks;
}

// Threads that wait until they are let go.
struct Hold {
    std::atomic<int> arrived{0};
    std::atomic<bool> go{false};
};

void *hold(void *arg)
{
    Hold *h = static_cast<Hold *>(arg);
    h->arrived.fetch_add(1);
    while (!h->go.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return nullptr;
}

void wait_arrived(Hold &h, int n)
{
    while (h.arrived.load() < n)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct MemorySample {
    double live = 0, rss = 0, heap = 0, kept = 0;
};

void report(benchmark::State &state, const MemorySample &sum, int64_t runs, bool ours)
{
    double per = 1.0 / ((double)runs * kMemoryThreads);
    state.counters["rss_B_per_thread"] = sum.rss * per;
    state.counters["malloc_B_per_thread"] = sum.heap * per;
    if (ours) {
        state.counters["AllocVec_B_per_running_thread"] = sum.live * per;
        state.counters["AllocVec_B_kept_per_ended_thread"] = sum.kept * per;
    }
}

void thread_memory_ours(benchmark::State &state)
{
    register_main();
    MemorySample sum;
    int64_t runs = 0;
    for (auto _ : state) {
        Hold h;
        uint64_t live0 = platform_live_bytes();
        size_t rss0 = rss_bytes(), heap0 = heap_bytes();
        std::vector<__gthread_t> ids(kMemoryThreads);
        for (__gthread_t &id : ids)
            __gthread_create(&id, hold, &h);
        wait_arrived(h, kMemoryThreads);
        sum.live += (double)(platform_live_bytes() - live0);
        sum.rss += (double)rss_bytes() - (double)rss0;
        sum.heap += (double)heap_bytes() - (double)heap0;
        h.go = true;
        platform_wait_processes_ended();
        for (__gthread_t id : ids)
            __gthread_join(id, nullptr);
        sum.kept += (double)(platform_live_bytes() - live0);
        runs++;
    }
    report(state, sum, runs, true);
}

void thread_memory_posix(benchmark::State &state)
{
    MemorySample sum;
    int64_t runs = 0;
    for (auto _ : state) {
        Hold h;
        size_t rss0 = rss_bytes(), heap0 = heap_bytes();
        std::vector<pthread_t> threads(kMemoryThreads);
        for (pthread_t &t : threads)
            pthread_create(&t, nullptr, hold, &h);
        wait_arrived(h, kMemoryThreads);
        sum.rss += (double)rss_bytes() - (double)rss0;
        sum.heap += (double)heap_bytes() - (double)heap0;
        h.go = true;
        for (pthread_t t : threads)
            pthread_join(t, nullptr);
        runs++;
    }
    report(state, sum, runs, false);
}

// ---- self -----------------------------------------------------------------------

struct SelfRun {
    benchmark::State *state;
    std::atomic<bool> go{false};
    std::atomic<int> followers_left{0};
};

void *measure_self(void *arg)
{
    SelfRun *run = static_cast<SelfRun *>(arg);
    while (!run->go.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (auto _ : *run->state)
        benchmark::DoNotOptimize(__gthread_self());
    return nullptr;
}

void *follower(void *arg)
{
    static_cast<SelfRun *>(arg)->followers_left.fetch_sub(1);
    return nullptr;
}

// The measuring thread is made first; the records of depth - 1 more
// threads go in front of it. Every one of those has ended before the
// measurement starts.
void self_ours(benchmark::State &state)
{
    register_main();
    const int depth = (int)state.range(0);
    SelfRun run;
    run.state = &state;
    run.followers_left = depth - 1;
    __gthread_t measuring;
    if (__gthread_create(&measuring, measure_self, &run) != 0) {
        state.SkipWithError("__gthread_create failed");
        return;
    }
    for (int i = 1; i < depth; i++) {
        __gthread_t id;
        if (__gthread_create(&id, follower, &run) != 0) {
            state.SkipWithError("__gthread_create failed");
            break;
        }
    }
    while (!state.error_occurred() &&
           (run.followers_left.load() > 0 || platform_live(PO_Process) > 1))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    run.go.store(true, std::memory_order_release);
    join_ended(measuring);
    state.counters["records_walked"] = depth;
}

void self_posix(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_self());
}

}  // namespace
}  // namespace layer

namespace layer {
namespace {

const bool registered = [] {
    const auto manual = [](int64_t iterations) {
        return [iterations](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(iterations);
        };
    };
    row_pair("thread_start", thread_start_ours, thread_start_posix, manual(200));
    row_pair("thread_start_then_join", thread_start_then_join_ours, thread_start_then_join_posix,
             manual(200));
    row_pair("process_start", process_start_ours, process_start_posix, manual(200));
    row_pair("join_finished", join_finished_ours, join_finished_posix, manual(20000));
    row_pair("join_wakeup", join_wakeup_ours, join_wakeup_posix, manual(200));
    row_pair("thread_memory", thread_memory_ours, thread_memory_posix,
             [](benchmark::internal::Benchmark *b) { b->Iterations(10)->UseRealTime(); });
    const struct {
        int depth;
        int64_t iterations;
    } self_rows[] = {{1, 2000000}, {100, 1000000}, {10000, 20000}};
    for (const auto &row : self_rows)
        row_pair("self", self_ours, self_posix, [&row](benchmark::internal::Benchmark *b) {
            b->Arg(row.depth)->Iterations(row.iterations)->UseRealTime();
        });
    return true;
}();

}  // namespace
}  // namespace layer

// The layer's timed mutex lock beside pthread_mutex_timedlock: the
// uncontended lock and unlock, and the hand-over to a waiter, timed from
// the holder's unlock to the waiter holding the mutex, after the waiter has
// waited a short and a long while. The layer's waiter polls between naps
// (1 ms doubling to 8 ms on its timer, one 20 ms DOS tick for a host
// thread the registry does not know), so the hand-over costs up to one nap;
// a POSIX waiter is woken by the unlock.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "rows.h"

#undef __GTHREADS
#undef __GTHREAD_ONCE_INIT
#undef __GTHREAD_MUTEX_INIT_FUNCTION
#undef __GTHREAD_RECURSIVE_MUTEX_INIT_FUNCTION
#undef __GTHREAD_COND_INIT_FUNCTION

namespace gthr {
#include "gthr-amigaos.h"
}

namespace {

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

gthr::__gthread_time_t gthr_deadline_in_s(int seconds)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return {int32_t(now.tv_sec + seconds), int32_t(now.tv_usec * 1000)};
}

struct timespec posix_deadline_in_s(int seconds)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += seconds;
    return now;
}

// ---- uncontended ---------------------------------------------------------

void timed_lock_uncontended_ours(benchmark::State &state)
{
    gthr::__gthread_mutex_t m;
    gthr::__gthread_mutex_init(&m);
    const gthr::__gthread_time_t deadline = gthr_deadline_in_s(3600);
    for (auto _ : state) {
        gthr::__gthread_mutex_timedlock(&m, &deadline);
        gthr::__gthread_mutex_unlock(&m);
    }
    state.SetItemsProcessed(state.iterations());
}

void timed_lock_uncontended_posix(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    const struct timespec deadline = posix_deadline_in_s(3600);
    for (auto _ : state) {
        pthread_mutex_timedlock(&m, &deadline);
        pthread_mutex_unlock(&m);
    }
    state.SetItemsProcessed(state.iterations());
}

const bool uncontended_registered = layer::uncontended_row(
    "timed_lock_uncontended", timed_lock_uncontended_ours, timed_lock_uncontended_posix);

// ---- hand-over -----------------------------------------------------------

// One waiter for the whole run. Iteration n: the benchmark thread locks,
// asks for round n, holds for the hold time while the waiter waits in its
// timed lock, and unlocks; the waiter notes when it got the mutex, unlocks
// and reports the round done.
template <class Lock>
struct Handover {
    Lock lock;
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::atomic<bool> quit{false};
    std::atomic<int64_t> acquired_ns{0};

    template <class TimedLock, class Unlock>
    void serve(TimedLock timed_lock, Unlock unlock)
    {
        int seen = 0;
        for (;;) {
            while (round.load() == seen && !quit.load())
                std::this_thread::yield();
            if (quit.load())
                return;
            seen = round.load();
            timed_lock(&lock);
            acquired_ns = steady_ns();
            unlock(&lock);
            done = seen;
        }
    }

    template <class LockFn, class Unlock>
    void run(benchmark::State &state, LockFn lock_fn, Unlock unlock, std::chrono::milliseconds hold)
    {
        for (auto _ : state) {
            lock_fn(&lock);
            const int n = round.load() + 1;
            round = n;
            std::this_thread::sleep_for(hold);
            const int64_t released_ns = steady_ns();
            unlock(&lock);
            while (done.load() != n)
                std::this_thread::yield();
            state.SetIterationTime(double(acquired_ns.load() - released_ns) / 1e9);
        }
        quit = true;
    }
};

using OurHandover = Handover<gthr::__gthread_mutex_t>;

void ours_timed_lock(gthr::__gthread_mutex_t *m)
{
    const gthr::__gthread_time_t deadline = gthr_deadline_in_s(60);
    gthr::__gthread_mutex_timedlock(m, &deadline);
}

void ours_lock(gthr::__gthread_mutex_t *m)
{
    gthr::__gthread_mutex_lock(m);
}

void ours_unlock(gthr::__gthread_mutex_t *m)
{
    gthr::__gthread_mutex_unlock(m);
}

void *serve_ours(void *arg)
{
    static_cast<OurHandover *>(arg)->serve(ours_timed_lock, ours_unlock);
    return nullptr;
}

// The waiter is made by __gthread_create (it naps on its timer) or is a
// host thread (it naps a DOS tick).
void timed_lock_handover_ours(benchmark::State &state, bool created, std::chrono::milliseconds hold)
{
    OurHandover h;
    gthr::__gthread_mutex_init(&h.lock);
    gthr::__gthread_t id = -1;
    std::thread host;
    if (created) {
        if (gthr::__gthread_create(&id, serve_ours, &h) != 0) {
            state.SkipWithError("__gthread_create failed");
            return;
        }
    } else {
        host = std::thread(serve_ours, &h);
    }
    h.run(state, ours_lock, ours_unlock, hold);
    if (created)
        gthr::__gthread_join(id, nullptr);
    else
        host.join();
}

void posix_timed_lock(pthread_mutex_t *m)
{
    const struct timespec deadline = posix_deadline_in_s(60);
    pthread_mutex_timedlock(m, &deadline);
}

void timed_lock_handover_posix(benchmark::State &state, std::chrono::milliseconds hold)
{
    Handover<pthread_mutex_t> h;
    pthread_mutex_init(&h.lock, nullptr);
    std::thread waiter([&] { h.serve(posix_timed_lock, pthread_mutex_unlock); });
    h.run(state, pthread_mutex_lock, pthread_mutex_unlock, hold);
    waiter.join();
    pthread_mutex_destroy(&h.lock);
}

using std::chrono_literals::operator""ms;

BENCHMARK_CAPTURE(timed_lock_handover_ours, after_2ms, true, 2ms)
    ->Name("timed_lock_handover_after_2ms/ours")->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(timed_lock_handover_posix, after_2ms, 2ms)
    ->Name("timed_lock_handover_after_2ms/posix")->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(timed_lock_handover_ours, after_50ms, true, 50ms)
    ->Name("timed_lock_handover_after_50ms/ours")->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(timed_lock_handover_posix, after_50ms, 50ms)
    ->Name("timed_lock_handover_after_50ms/posix")->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(timed_lock_handover_ours, host_thread_after_50ms, false, 50ms)
    ->Name("timed_lock_handover_host_thread_after_50ms/ours")->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(timed_lock_handover_posix, host_thread_after_50ms, 50ms)
    ->Name("timed_lock_handover_host_thread_after_50ms/posix")->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

} // namespace

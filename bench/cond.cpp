// Condition variables beside pthread condition variables doing the same
// work: a ping-pong round trip between two threads on one mutex and one
// condition, a broadcast to 1, 2, 4, 8 and 16 waiters until all of them
// have woken, how far past a 1 ms and a 10 ms deadline a timed wait that
// nobody signals returns (counter overshoot_us, the mean per wait), and
// what a timed wait costs whose deadline has already passed.
//
// The layer's side runs its waits on the benchmark thread, which must be
// in the thread registry: the first process to use the thread functions
// is, so this holds unless another thread of the program got there first.

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

bool registered(benchmark::State &state)
{
    if (__gthread_self() >= 0)
        return true;
    state.SkipWithError("the benchmark thread is not in the thread registry");
    return false;
}

// Runs fn on a thread made by __gthread_create; join() waits for it.
class Created {
public:
    template <class Fn>
    explicit Created(Fn fn) : body_(new Body<Fn>(std::move(fn)))
    {
        ok_ = __gthread_create(&id_, &Created::entry, body_) == 0;
    }
    ~Created()
    {
        join();
        delete body_;
    }
    bool ok() const { return ok_; }
    void join()
    {
        if (ok_) {
            __gthread_join(id_, nullptr);
            ok_ = false;
        }
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class Fn>
    struct Body : Base {
        explicit Body(Fn f) : fn(std::move(f)) {}
        void run() override { fn(); }
        Fn fn;
    };
    static void *entry(void *body)
    {
        static_cast<Base *>(body)->run();
        return nullptr;
    }
    Base *body_;
    __gthread_t id_ = -1;
    bool ok_ = false;
};

}  // namespace

// ---- ping-pong ---------------------------------------------------------------
// turn 1: the partner's move; turn 2: ours. One condition serves both, as
// only the other side ever waits on it.

void cond_pingpong_ours(benchmark::State &state)
{
    if (!registered(state))
        return;
    __gthread_mutex_t m;
    __gthread_cond_t c;
    __gthread_mutex_init(&m);
    __gthread_cond_init(&c);
    int turn = 0;
    bool stop = false;
    Created partner([&] {
        __gthread_mutex_lock(&m);
        for (;;) {
            while (turn != 1 && !stop)
                __gthread_cond_wait(&c, &m);
            if (stop)
                break;
            turn = 2;
            __gthread_cond_signal(&c);
        }
        __gthread_mutex_unlock(&m);
    });
    __gthread_mutex_lock(&m);
    for (auto _ : state) {
        turn = 1;
        __gthread_cond_signal(&c);
        while (turn != 2)
            __gthread_cond_wait(&c, &m);
    }
    stop = true;
    __gthread_cond_signal(&c);
    __gthread_mutex_unlock(&m);
    partner.join();
}

void cond_pingpong_posix(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    int turn = 0;
    bool stop = false;
    std::thread partner([&] {
        pthread_mutex_lock(&m);
        for (;;) {
            while (turn != 1 && !stop)
                pthread_cond_wait(&c, &m);
            if (stop)
                break;
            turn = 2;
            pthread_cond_signal(&c);
        }
        pthread_mutex_unlock(&m);
    });
    pthread_mutex_lock(&m);
    for (auto _ : state) {
        turn = 1;
        pthread_cond_signal(&c);
        while (turn != 2)
            pthread_cond_wait(&c, &m);
    }
    stop = true;
    pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
    partner.join();
    pthread_cond_destroy(&c);
}

namespace {

// ---- broadcast to state.range(0) waiters -----------------------------------
// Each iteration: a new round, one broadcast, and a wait on a second
// condition until every waiter has seen the round.

void cond_broadcast_ours(benchmark::State &state)
{
    if (!registered(state))
        return;
    const int broadcast_waiters = (int)state.range(0);
    __gthread_mutex_t m;
    __gthread_cond_t go, all_seen;
    __gthread_mutex_init(&m);
    __gthread_cond_init(&go);
    __gthread_cond_init(&all_seen);
    long round = 0;
    int arrived = 0;
    bool stop = false;
    std::vector<Created *> waiters;
    for (int i = 0; i < broadcast_waiters; i++) {
        waiters.push_back(new Created([&] {
            long seen = 0;
            __gthread_mutex_lock(&m);
            for (;;) {
                while (round == seen && !stop)
                    __gthread_cond_wait(&go, &m);
                if (stop)
                    break;
                seen = round;
                if (++arrived == broadcast_waiters)
                    __gthread_cond_signal(&all_seen);
            }
            __gthread_mutex_unlock(&m);
        }));
    }
    __gthread_mutex_lock(&m);
    for (auto _ : state) {
        round++;
        arrived = 0;
        __gthread_cond_broadcast(&go);
        while (arrived < broadcast_waiters)
            __gthread_cond_wait(&all_seen, &m);
    }
    stop = true;
    __gthread_cond_broadcast(&go);
    __gthread_mutex_unlock(&m);
    for (Created *w : waiters)
        delete w;
}

void cond_broadcast_posix(benchmark::State &state)
{
    const int broadcast_waiters = (int)state.range(0);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t go = PTHREAD_COND_INITIALIZER;
    pthread_cond_t all_seen = PTHREAD_COND_INITIALIZER;
    long round = 0;
    int arrived = 0;
    bool stop = false;
    std::vector<std::thread> waiters;
    for (int i = 0; i < broadcast_waiters; i++) {
        waiters.emplace_back([&] {
            long seen = 0;
            pthread_mutex_lock(&m);
            for (;;) {
                while (round == seen && !stop)
                    pthread_cond_wait(&go, &m);
                if (stop)
                    break;
                seen = round;
                if (++arrived == broadcast_waiters)
                    pthread_cond_signal(&all_seen);
            }
            pthread_mutex_unlock(&m);
        });
    }
    pthread_mutex_lock(&m);
    for (auto _ : state) {
        round++;
        arrived = 0;
        pthread_cond_broadcast(&go);
        while (arrived < broadcast_waiters)
            pthread_cond_wait(&all_seen, &m);
    }
    stop = true;
    pthread_cond_broadcast(&go);
    pthread_mutex_unlock(&m);
    for (std::thread &w : waiters)
        w.join();
    pthread_cond_destroy(&go);
    pthread_cond_destroy(&all_seen);
}

// ---- timed-wait overshoot ----------------------------------------------------
// A timed wait that nobody signals, with a deadline state.range(0) ms
// ahead on the gettimeofday clock (CLOCK_REALTIME, which
// pthread_cond_timedwait uses by default); overshoot_us is how long after
// the deadline the wait returned, on the same clock.

int64_t realtime_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void cond_timedwait_overshoot_ours(benchmark::State &state)
{
    if (!registered(state))
        return;
    __gthread_mutex_t m;
    __gthread_cond_t c;
    __gthread_mutex_init(&m);
    __gthread_cond_init(&c);
    const int64_t delay_ns = state.range(0) * 1000000;
    double overshoot_ns = 0;
    __gthread_mutex_lock(&m);
    for (auto _ : state) {
        const int64_t at = realtime_ns() + delay_ns;
        const __gthread_time_t deadline = {int32_t(at / 1000000000), int32_t(at % 1000000000)};
        __gthread_cond_timedwait(&c, &m, &deadline);
        overshoot_ns += double(realtime_ns() - at);
    }
    __gthread_mutex_unlock(&m);
    state.counters["overshoot_us"] =
        benchmark::Counter(overshoot_ns / 1000, benchmark::Counter::kAvgIterations);
}

void cond_timedwait_overshoot_posix(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    const int64_t delay_ns = state.range(0) * 1000000;
    double overshoot_ns = 0;
    pthread_mutex_lock(&m);
    for (auto _ : state) {
        const int64_t at = realtime_ns() + delay_ns;
        const struct timespec deadline = {time_t(at / 1000000000), long(at % 1000000000)};
        pthread_cond_timedwait(&c, &m, &deadline);
        overshoot_ns += double(realtime_ns() - at);
    }
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
    state.counters["overshoot_us"] =
        benchmark::Counter(overshoot_ns / 1000, benchmark::Counter::kAvgIterations);
}

// ---- timed wait with a deadline that has passed ---------------------------------
// A second before the call, on the gettimeofday clock: the wait gives the
// mutex up and takes it back, and returns (0 for the layer, ETIMEDOUT for
// POSIX) with the mutex held. Nobody signals.

void cond_timedwait_passed_ours(benchmark::State &state)
{
    if (!registered(state))
        return;
    __gthread_mutex_t m;
    __gthread_cond_t c;
    __gthread_mutex_init(&m);
    __gthread_cond_init(&c);
    const int64_t at = realtime_ns() - 1000000000;
    const __gthread_time_t deadline = {int32_t(at / 1000000000), int32_t(at % 1000000000)};
    __gthread_mutex_lock(&m);
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_cond_timedwait(&c, &m, &deadline));
    __gthread_mutex_unlock(&m);
}

void cond_timedwait_passed_posix(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    const int64_t at = realtime_ns() - 1000000000;
    const struct timespec deadline = {time_t(at / 1000000000), long(at % 1000000000)};
    pthread_mutex_lock(&m);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_cond_timedwait(&c, &m, &deadline));
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
}

}  // namespace
}  // namespace layer

BENCHMARK(layer::cond_pingpong_ours)->Name("cond_pingpong/ours")->UseRealTime();
BENCHMARK(layer::cond_pingpong_posix)->Name("cond_pingpong/posix")->UseRealTime();
BENCHMARK(layer::cond_broadcast_ours)
    ->Name("cond_broadcast/ours")
    ->ArgName("waiters")
    ->RangeMultiplier(2)
    ->Range(1, 16)
    ->UseRealTime();
BENCHMARK(layer::cond_broadcast_posix)
    ->Name("cond_broadcast/posix")
    ->ArgName("waiters")
    ->RangeMultiplier(2)
    ->Range(1, 16)
    ->UseRealTime();
BENCHMARK(layer::cond_timedwait_overshoot_ours)
    ->Name("cond_timedwait_overshoot/ours")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(layer::cond_timedwait_overshoot_posix)
    ->Name("cond_timedwait_overshoot/posix")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(layer::cond_timedwait_passed_ours)->Name("cond_timedwait_passed/ours")->UseRealTime();
BENCHMARK(layer::cond_timedwait_passed_posix)->Name("cond_timedwait_passed/posix")->UseRealTime();

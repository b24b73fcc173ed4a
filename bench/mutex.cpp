// Mutexes beside pthread mutexes doing the same work: uncontended lock and
// unlock, a nested lock and unlock of a recursive mutex already held,
// trylock and unlock, and 1, 2, 4, 8 and 16 threads contending for one
// mutex around a short critical section (items: lock+unlock pairs of all
// threads together).

#include <pthread.h>

#include <benchmark/benchmark.h>

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

void mutex_uncontended_ours(benchmark::State &state)
{
    __gthread_mutex_t m;
    __gthread_mutex_init(&m);
    for (auto _ : state) {
        __gthread_mutex_lock(&m);
        __gthread_mutex_unlock(&m);
    }
}

void mutex_uncontended_posix(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}

void mutex_recursive_nested_ours(benchmark::State &state)
{
    __gthread_recursive_mutex_t m;
    __gthread_recursive_mutex_init(&m);
    __gthread_recursive_mutex_lock(&m);
    for (auto _ : state) {
        __gthread_recursive_mutex_lock(&m);
        __gthread_recursive_mutex_unlock(&m);
    }
    __gthread_recursive_mutex_unlock(&m);
}

void mutex_recursive_nested_posix(benchmark::State &state)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    pthread_mutex_lock(&m);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
}

void mutex_trylock_ours(benchmark::State &state)
{
    __gthread_mutex_t m;
    __gthread_mutex_init(&m);
    for (auto _ : state) {
        benchmark::DoNotOptimize(__gthread_mutex_trylock(&m));
        __gthread_mutex_unlock(&m);
    }
}

void mutex_trylock_posix(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_mutex_trylock(&m));
        pthread_mutex_unlock(&m);
    }
}

// The critical section: a few dependent updates of shared data, kept in
// the cache line of the mutex that guards it (the same layout on both
// sides: the 48-byte mutex and the data fill one line, a pthread mutex and
// the data too), so that neither side pays for a second line.
struct Shared {
    long counter = 0;
    long sum = 0;
};

void critical_section(Shared &shared)
{
    shared.counter++;
    shared.sum += shared.counter ^ (shared.sum >> 3);
    benchmark::ClobberMemory();
}

struct alignas(64) GuardedOurs {
    __gthread_mutex_t mutex;
    Shared shared;
};
struct alignas(64) GuardedPosix {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Shared shared;
};
GuardedOurs contended_ours;
GuardedPosix contended_posix;

void mutex_contended_ours(benchmark::State &state)
{
    if (state.thread_index() == 0)
        __gthread_mutex_init(&contended_ours.mutex);
    for (auto _ : state) {
        __gthread_mutex_lock(&contended_ours.mutex);
        critical_section(contended_ours.shared);
        __gthread_mutex_unlock(&contended_ours.mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

void mutex_contended_posix(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_mutex_lock(&contended_posix.mutex);
        critical_section(contended_posix.shared);
        pthread_mutex_unlock(&contended_posix.mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace layer

namespace layer {
namespace {

const bool registered = [] {
    uncontended_row("mutex_uncontended", mutex_uncontended_ours, mutex_uncontended_posix);
    uncontended_row("mutex_recursive_nested", mutex_recursive_nested_ours,
                    mutex_recursive_nested_posix);
    uncontended_row("mutex_trylock", mutex_trylock_ours, mutex_trylock_posix);
    row_pair("mutex_contended", mutex_contended_ours, mutex_contended_posix,
             [](benchmark::internal::Benchmark *b) { b->ThreadRange(1, 16)->UseRealTime(); });
    return true;
}();

}  // namespace
}  // namespace layer

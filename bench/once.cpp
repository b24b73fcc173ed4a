// The done path of a once record: the layer's __gthread_once beside
// pthread_once, both on a record whose initialiser has run.

#include <pthread.h>

#include <benchmark/benchmark.h>

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

void nothing() {}

void once_done_ours(benchmark::State &state)
{
    static __gthread_once_t once = __GTHREAD_ONCE_INIT;
    __gthread_once(&once, nothing);
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_once(&once, nothing));
}

void once_done_posix(benchmark::State &state)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, nothing);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_once(&once, nothing));
}

const bool registered = uncontended_row("once_done", once_done_ours, once_done_posix);

}  // namespace
}  // namespace layer

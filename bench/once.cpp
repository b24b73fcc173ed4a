// The done path of a once record: the layer's __gthread_once beside
// pthread_once, both on a record whose initialiser has run.

#include <pthread.h>

#include <benchmark/benchmark.h>

#include "layer_api.h"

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

}  // namespace
}  // namespace layer

BENCHMARK(layer::once_done_ours)->Name("once_done/ours");
BENCHMARK(layer::once_done_posix)->Name("once_done/posix");

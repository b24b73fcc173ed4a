// The done path of a once record: the layer's __gthread_once beside
// pthread_once, both on a record whose initialiser has run.

#include <pthread.h>

#include <benchmark/benchmark.h>

// The host's libstdc++ declares POSIX __gthread_ names of its own; the
// layer's go into namespace layer (the functions keep their C names).
#undef __GTHREADS
#undef __GTHREAD_ONCE_INIT
#undef __GTHREAD_MUTEX_INIT_FUNCTION
#undef __GTHREAD_RECURSIVE_MUTEX_INIT_FUNCTION
#undef __GTHREAD_COND_INIT_FUNCTION
namespace layer {
#include "gthr-amigaos.h"
}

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

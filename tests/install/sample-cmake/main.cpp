// An outside C++ program built with find_package(gthr-amigaos): threads
// made by the layer sum under one mutex and keep a value each under one
// key. It also uses standard headers that bring in the host's own
// threading header, so it includes ours the way the README says: after
// them, without GCC's macros, in a namespace of its own.

#include <atomic>
#include <cstdio>
#include <mutex>

#undef __GTHREADS
#undef __GTHREAD_ONCE_INIT
#undef __GTHREAD_MUTEX_INIT_FUNCTION
#undef __GTHREAD_RECURSIVE_MUTEX_INIT_FUNCTION
#undef __GTHREAD_COND_INIT_FUNCTION

namespace gthr {
#include "gthr-amigaos.h"
}

// Written inside the namespace, where its names hide the host's.
namespace gthr {
namespace {

constexpr int kThreads = 3;
constexpr int kRounds = 1000;

__gthread_mutex_t lock;
__gthread_key_t slot;
long total;
std::atomic<int> started{0};

void *worker(void *arg)
{
    started.fetch_add(1);
    if (__gthread_setspecific(slot, arg) != 0)
        return nullptr;
    for (int i = 0; i < kRounds; ++i) {
        __gthread_mutex_lock(&lock);
        ++total;
        __gthread_mutex_unlock(&lock);
    }
    return __gthread_getspecific(slot);
}

int run()
{
    int tokens[kThreads] = {};
    __gthread_t threads[kThreads];
    if (__gthread_mutex_init(&lock) != 0 || __gthread_key_create(&slot, nullptr) != 0) {
        std::fprintf(stderr, "sample: init failed\n");
        return 1;
    }
    for (int i = 0; i < kThreads; ++i) {
        if (__gthread_create(&threads[i], worker, &tokens[i]) != 0) {
            std::fprintf(stderr, "sample: create failed\n");
            return 1;
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        void *result = nullptr;
        if (__gthread_join(threads[i], &result) != 0 || result != &tokens[i]) {
            std::fprintf(stderr, "sample: thread %d gave a wrong result\n", i);
            return 1;
        }
    }
    if (total != long(kThreads) * kRounds || started.load() != kThreads) {
        std::fprintf(stderr, "sample: total %ld\n", total);
        return 1;
    }
    std::printf("sample: ok, total %ld\n", total);
    return 0;
}

}  // namespace
}  // namespace gthr

int main()
{
    return gthr::run();
}

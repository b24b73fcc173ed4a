// An outside C++ program built with find_package(gthr-amigaos): threads
// made by the layer sum under one mutex and keep a value each under one
// key. It includes no standard C++ header that could bring in the host's
// own threading header, whose __gthread_ names would clash with ours.

#include <cstdio>

#include "gthr-amigaos.h"

namespace {

constexpr int kThreads = 3;
constexpr int kRounds = 1000;

__gthread_mutex_t lock;
__gthread_key_t slot;
long total;

void *worker(void *arg)
{
    if (__gthread_setspecific(slot, arg) != 0)
        return nullptr;
    for (int i = 0; i < kRounds; ++i) {
        __gthread_mutex_lock(&lock);
        ++total;
        __gthread_mutex_unlock(&lock);
    }
    return __gthread_getspecific(slot);
}

}  // namespace

int main()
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
    if (total != long(kThreads) * kRounds) {
        std::fprintf(stderr, "sample: total %ld\n", total);
        return 1;
    }
    std::printf("sample: ok, total %ld\n", total);
    return 0;
}

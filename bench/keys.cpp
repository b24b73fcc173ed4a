// Per-thread values: __gthread_getspecific beside the shared-lock work it
// does (pthread_rwlock_rdlock + unlock), its cost as more tasks hold values
// under the key, and __gthread_setspecific on an existing entry beside
// pthread_setspecific; then the same from 1, 2, 4, 8 and 16 threads at
// once.

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "layer_api.h"
#include "rows.h"

namespace layer {
namespace {

int payload;

void keys_getspecific_ours(benchmark::State &state)
{
    static __gthread_key_t key;
    static bool made = false;
    if (!made) {
        __gthread_key_create(&key, nullptr);
        made = true;
    }
    __gthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_getspecific(key));
}

void keys_getspecific_posix(benchmark::State &state)
{
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        pthread_rwlock_rdlock(&lock);
        benchmark::DoNotOptimize(&payload);
        pthread_rwlock_unlock(&lock);
    }
}

// A key under which the benchmark's thread stored its value first and then
// tasks - 1 other host threads stored theirs, so that the benchmark's entry
// is the last of the key's list. The other threads stay alive until the
// program ends, so that no task address is given twice.
class Crowd {
public:
    explicit Crowd(int tasks)
    {
        __gthread_key_create(&key_, nullptr);
        __gthread_setspecific(key_, &payload);
        int stored = 0;
        for (int t = 1; t < tasks; t++) {
            threads_.emplace_back([this, &stored] {
                __gthread_setspecific(key_, this);
                std::unique_lock<std::mutex> hold(lock_);
                stored++;
                changed_.notify_all();
                changed_.wait(hold, [this] { return leave_; });
            });
        }
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stored == tasks - 1; });
    }
    ~Crowd()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            leave_ = true;
        }
        changed_.notify_all();
        for (auto &th : threads_)
            th.join();
    }
    __gthread_key_t key() const { return key_; }

private:
    __gthread_key_t key_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool leave_ = false;
    std::vector<std::thread> threads_;
};

Crowd &crowd_of(int tasks)
{
    static std::unique_ptr<Crowd> crowds[3];
    int slot = tasks == 1 ? 0 : tasks == 16 ? 1 : 2;
    if (!crowds[slot])
        crowds[slot] = std::make_unique<Crowd>(tasks);
    return *crowds[slot];
}

void keys_getspecific_tasks_ours(benchmark::State &state, int tasks)
{
    __gthread_key_t key = crowd_of(tasks).key();
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_getspecific(key));
}

void keys_setspecific_ours(benchmark::State &state)
{
    static __gthread_key_t key;
    static bool made = false;
    if (!made) {
        __gthread_key_create(&key, nullptr);
        made = true;
    }
    __gthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_setspecific(key, &payload));
}

void keys_setspecific_posix(benchmark::State &state)
{
    static pthread_key_t key;
    static bool made = false;
    if (!made) {
        pthread_key_create(&key, nullptr);
        made = true;
    }
    pthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_setspecific(key, &payload));
}

// ---- many threads at once ---------------------------------------------
// Every thread of the row reads (or writes) its own value under one key,
// all at the same time: the layer's key store semaphore held shared by
// all of them, beside one pthread rwlock read-locked by all of them (the
// same work) and beside pthread_getspecific (what a POSIX program pays).
// Each run of a row starts on a fresh key (Setup, before its threads
// start), so that the key holds the values of this run's threads only:
// Google Benchmark starts new threads for every run, and a new thread may
// be adopted at the address of one that has ended, whose entry is further
// down the list.

__gthread_key_t run_key;
pthread_key_t run_pthread_key;

void fresh_keys(const benchmark::State &)
{
    static bool made = false;
    if (made) {
        __gthread_key_delete(run_key);
        pthread_key_delete(run_pthread_key);
    }
    __gthread_key_create(&run_key, nullptr);
    pthread_key_create(&run_pthread_key, nullptr);
    made = true;
}

pthread_rwlock_t shared_rwlock = PTHREAD_RWLOCK_INITIALIZER;

void keys_getspecific_threads_ours(benchmark::State &state)
{
    const __gthread_key_t key = run_key;
    __gthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_getspecific(key));
}

void keys_getspecific_threads_rwlock(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_rwlock_rdlock(&shared_rwlock);
        benchmark::DoNotOptimize(&payload);
        pthread_rwlock_unlock(&shared_rwlock);
    }
}

void keys_getspecific_threads_pthread_key(benchmark::State &state)
{
    const pthread_key_t key = run_pthread_key;
    pthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_getspecific(key));
}

void keys_setspecific_threads_ours(benchmark::State &state)
{
    const __gthread_key_t key = run_key;
    __gthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(__gthread_setspecific(key, &payload));
}

void keys_setspecific_threads_posix(benchmark::State &state)
{
    const pthread_key_t key = run_pthread_key;
    pthread_setspecific(key, &payload);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_setspecific(key, &payload));
}

const bool registered = [] {
    for (int tasks : {1, 16, 256}) {
        const std::string row = "keys_getspecific_" + std::to_string(tasks) + "tasks";
        benchmark::RegisterBenchmark((row + "/ours").c_str(), keys_getspecific_tasks_ours, tasks);
        benchmark::RegisterBenchmark((row + "/posix").c_str(), keys_getspecific_posix);
    }
    return true;
}();

}  // namespace
}  // namespace layer

// Registered after the rows above, so that they run after them.
namespace layer {
namespace {

const bool threads_registered = [] {
    uncontended_row("keys_getspecific", keys_getspecific_ours, keys_getspecific_posix);
    uncontended_row("keys_setspecific", keys_setspecific_ours, keys_setspecific_posix);
    const struct {
        const char *name;
        void (*run)(benchmark::State &);
    } rows[] = {
        {"keys_getspecific_threads/ours", keys_getspecific_threads_ours},
        {"keys_getspecific_threads/posix", keys_getspecific_threads_rwlock},
        {"keys_getspecific_threads_pthread_key/ours", keys_getspecific_threads_ours},
        {"keys_getspecific_threads_pthread_key/posix", keys_getspecific_threads_pthread_key},
        {"keys_setspecific_threads/ours", keys_setspecific_threads_ours},
        {"keys_setspecific_threads/posix", keys_setspecific_threads_posix},
    };
    for (const auto &row : rows)
        benchmark::RegisterBenchmark(row.name, row.run)
            ->ThreadRange(1, 16)->Setup(fresh_keys)->UseRealTime();
    return true;
}();

}  // namespace
}  // namespace layer

// The layer under load: many threads on one mutex, deep recursion with
// probing neighbours, once records raced by many threads, keys made and
// deleted while values come and go, and thousands of short-lived threads
// on recycled process addresses. Every case checks exact counts, never
// times. Counts are the full ones on the host and smaller under the
// sanitizers and the emulator (see per_build).

#include <atomic>
#include <barrier>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <exec/execbase.h>
#include <proto/exec.h>

#include "platform/testing.h"
#include "support.h"
#include "layer_api.h"

namespace layer {
namespace {

// host, AddressSanitizer, ThreadSanitizer, emulated 32-bit PowerPC.
constexpr long per_build(long host, long asan, long tsan, long ppc)
{
#if defined(__powerpc__) || defined(__PPC__)
    (void)host, (void)asan, (void)tsan;
    return ppc;
#elif defined(__SANITIZE_THREAD__)
    (void)host, (void)asan, (void)ppc;
    return tsan;
#elif defined(__SANITIZE_ADDRESS__)
    (void)host, (void)tsan, (void)ppc;
    return asan;
#else
    (void)asan, (void)tsan, (void)ppc;
    return host;
#endif
}

// Threads made by the layer, started on a function object.
class Threads {
public:
    template <class F>
    void start(int n, F body)
    {
        for (int i = 0; i < n; i++) {
            auto *job = new Job{[body, i] { body(i); }};
            __gthread_t id;
            ASSERT_EQ(__gthread_create(&id, run, job), 0);
            ids_.push_back(id);
        }
    }
    void join_all()
    {
        for (__gthread_t id : ids_)
            EXPECT_EQ(__gthread_join(id, nullptr), 0);
        ids_.clear();
    }
    ~Threads() { join_all(); }

private:
    struct Job {
        std::function<void()> body;
    };
    static void *run(void *arg)
    {
        std::unique_ptr<Job> job(static_cast<Job *>(arg));
        job->body();
        return nullptr;
    }
    std::vector<__gthread_t> ids_;
};

TEST(LayerStress, SixteenThreadsCountUnderOneMutexExactly)
{
    const int threads = 16;
    const long pairs = per_build(1000000, 1000000, 200000, 100000);
    __gthread_mutex_t mutex;
    ASSERT_EQ(__gthread_mutex_init(&mutex), 0);
    long counter = 0;  // plain: only the mutex orders it
    std::atomic<long> refused{0};
    {
        Threads pool;
        pool.start(threads, [&](int) {
            for (long i = 0; i < pairs; i++) {
                if (__gthread_mutex_lock(&mutex) != 0)
                    refused++;
                counter++;
                __gthread_mutex_unlock(&mutex);
            }
        });
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(counter, threads * pairs);
    EXPECT_EQ(__gthread_mutex_trylock(&mutex), 0) << "the mutex was left held";
    __gthread_mutex_unlock(&mutex);
    printf("%d threads x %ld lock/unlock pairs\n", threads, pairs);
}

TEST(LayerStress, RecursionThreeHundredDeepWhileOthersProbe)
{
    const int depth = 300;
    const int probers = 3;
    const int rounds = (int)per_build(200, 100, 100, 100);
    __gthread_recursive_mutex_t mutex;
    ASSERT_EQ(__gthread_recursive_mutex_init(&mutex), 0);
    std::atomic<int> owner_depth{0};  // written by the owner while it holds the mutex
    std::atomic<int> round{-1};       // the owner is at full depth in this round
    std::atomic<int> refusals_seen{0};
    std::atomic<bool> done{false};
    std::atomic<long> violations{0}, prober_holds{0};

    Threads pool;
    pool.start(probers, [&](int) {
        int last_round = -1;
        while (!done.load()) {
            if (__gthread_recursive_mutex_trylock(&mutex) == 0) {
                if (owner_depth.load() != 0)
                    violations++;
                prober_holds++;
                __gthread_recursive_mutex_unlock(&mutex);
            } else {
                int r = round.load();
                if (r != last_round && owner_depth.load() == depth) {
                    last_round = r;
                    refusals_seen++;
                }
            }
            __gthread_yield();
        }
    });
    pool.start(1, [&](int) {
        for (int r = 0; r < rounds; r++) {
            for (int d = 1; d <= depth; d++) {
                int result = d % 3 == 0 ? __gthread_recursive_mutex_trylock(&mutex)
                                        : __gthread_recursive_mutex_lock(&mutex);
                if (result != 0)
                    violations++;
                owner_depth.store(d);
            }
            // Every prober must be refused at least once at full depth.
            refusals_seen.store(0);
            round.store(r);
            gthr_test::wait_until([&] { return refusals_seen.load() >= probers; });
            if (refusals_seen.load() < probers)
                violations++;
            for (int d = depth; d >= 1; d--) {
                owner_depth.store(d - 1);
                __gthread_recursive_mutex_unlock(&mutex);
            }
            // Free again: some prober gets it before the next round.
            long before = prober_holds.load();
            gthr_test::wait_until([&] { return prober_holds.load() > before; });
            if (prober_holds.load() == before)
                violations++;
        }
        done.store(true);
    });
    pool.join_all();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(__gthread_recursive_mutex_trylock(&mutex), 0);
    __gthread_recursive_mutex_unlock(&mutex);
    printf("%d rounds of %d levels, %ld prober holds between them\n", rounds, depth,
           prober_holds.load());
}

// Initialisers take no argument: the record being raced is the barrier's
// current phase.
std::atomic<int> once_phase{0};
std::unique_ptr<std::atomic<int>[]> once_runs;
std::unique_ptr<std::atomic<bool>[]> once_done;

void count_once_run()
{
    int phase = once_phase.load();
    once_runs[phase]++;
    // Give the other callers time to arrive while this one runs.
    for (int i = 0; i < 3; i++)
        __gthread_yield();
    once_done[phase].store(true);
}

TEST(LayerStress, SixtyFourThreadsRaceOnEachOfAThousandFreshOnceRecords)
{
    const int threads = 64;
    const int records = (int)per_build(1000, 1000, 500, 250);
    std::vector<__gthread_once_t> once(records, __gthread_once_t __GTHREAD_ONCE_INIT);
    once_runs.reset(new std::atomic<int>[records]());
    once_done.reset(new std::atomic<bool>[records]());
    std::atomic<long> early{0}, refused{0};
    int next_phase = 0;
    std::barrier sync(threads, [&]() noexcept { once_phase.store(next_phase++); });
    {
        Threads pool;
        pool.start(threads, [&](int) {
            for (int r = 0; r < records; r++) {
                sync.arrive_and_wait();
                int phase = once_phase.load();
                if (__gthread_once(&once[phase], count_once_run) != 0)
                    refused++;
                // Whoever returns must find the initialiser finished.
                if (!once_done[phase].load())
                    early++;
            }
        });
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(early.load(), 0);
    int wrong = 0;
    for (int r = 0; r < records; r++) {
        if (once_runs[r].load() != 1 && wrong++ < 5)
            ADD_FAILURE() << "record " << r << " ran its initialiser " << once_runs[r].load()
                          << " times";
    }
    EXPECT_EQ(wrong, 0);
    printf("%d threads x %d records\n", threads, records);
}

std::atomic<long> churn_destroyed{0};
std::atomic<long> shared_destroyed{0};
std::atomic<long> wrong_destroyed{0};

struct KeyValue {
    int thread;
    int key;  // -1 for a churned key
};

void destroy_churned(void *v)
{
    auto *value = static_cast<KeyValue *>(v);
    if (value->key != -1)
        wrong_destroyed++;
    churn_destroyed++;
}

void destroy_shared(void *v)
{
    auto *value = static_cast<KeyValue *>(v);
    if (value->key < 0)
        wrong_destroyed++;
    shared_destroyed++;
}

TEST(LayerStress, KeysAreMadeAndDeletedWhileThreadsSetAndReadValues)
{
    const int threads = 8;
    const int shared_keys = 4;
    const int churns = (int)per_build(5000, 2000, 1000, 500);
    std::vector<__gthread_key_t> shared(shared_keys);
    for (auto &k : shared)
        ASSERT_EQ(__gthread_key_create(&k, destroy_shared), 0);
    std::vector<KeyValue> shared_values(threads * shared_keys);
    std::vector<KeyValue> churn_values(threads);
    std::atomic<long> faults{0};
    std::atomic<uint32_t> highest_id{0};

    {
        Threads pool;
        pool.start(threads, [&](int t) {
            for (int k = 0; k < shared_keys; k++) {
                shared_values[t * shared_keys + k] = {t, k};
                if (__gthread_setspecific(shared[k], &shared_values[t * shared_keys + k]) != 0)
                    faults++;
            }
            churn_values[t] = {t, -1};
            for (int i = 0; i < churns; i++) {
                __gthread_key_t key;
                if (__gthread_key_create(&key, destroy_churned) != 0) {
                    faults++;
                    continue;
                }
                uint32_t seen = highest_id.load();
                while (key.id > seen && !highest_id.compare_exchange_weak(seen, key.id)) {
                }
                if (__gthread_getspecific(key) != nullptr)
                    faults++;
                if (__gthread_setspecific(key, &churn_values[t]) != 0 ||
                    __gthread_getspecific(key) != &churn_values[t])
                    faults++;
                // Values under the other keys stay put while the array moves.
                int k = i % shared_keys;
                if (__gthread_getspecific(shared[k]) != &shared_values[t * shared_keys + k])
                    faults++;
                // The last churned key stays, so its destructor runs at the end.
                if (i + 1 < churns) {
                    if (__gthread_key_delete(key) != 0 || __gthread_getspecific(key) != nullptr)
                        faults++;
                }
            }
        });
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(wrong_destroyed.load(), 0);
    EXPECT_EQ(shared_destroyed.load(), threads * shared_keys);
    EXPECT_EQ(churn_destroyed.load(), threads) << "destructors ran for values under deleted keys";
    // Ids are never reused: every creation took a new one.
    EXPECT_EQ(highest_id.load(), (uint32_t)(shared_keys + threads * churns - 1));
    for (auto &k : shared)
        EXPECT_EQ(__gthread_getspecific(k), nullptr) << "the main thread sees another's value";
    printf("%d threads x %d keys made and deleted\n", threads, churns);
}

// One slot per created thread: how often each of its values was destroyed.
std::unique_ptr<std::atomic<uint8_t>[]> destroyed_a, destroyed_b;
std::atomic<long> stray{0};
const int churn_keys = 2;

struct ThreadValue {
    int index;
};

void destroy_a(void *v)
{
    destroyed_a[static_cast<ThreadValue *>(v)->index]++;
}

void destroy_b(void *v)
{
    destroyed_b[static_cast<ThreadValue *>(v)->index]++;
}

TEST(LayerStress, TenThousandThreadsInWavesOnRecycledAddresses)
{
    const int total = (int)per_build(10000, 10000, 5000, 2500);
    const int wave = 100;
    ASSERT_EQ(total % wave, 0);
    __gthread_key_t key_a, key_b;
    ASSERT_EQ(__gthread_key_create(&key_a, destroy_a), 0);
    ASSERT_EQ(__gthread_key_create(&key_b, destroy_b), 0);
    destroyed_a.reset(new std::atomic<uint8_t>[total]());
    destroyed_b.reset(new std::atomic<uint8_t>[total]());
    std::vector<ThreadValue> values(total);
    std::vector<struct Task *> tasks(total);
    std::vector<__gthread_t> ids(total);
    std::atomic<long> faults{0};
    ASSERT_EQ(__gthread_self(), 0);
    platform_reuse_process_addresses(TRUE);

    struct Start {
        int index;
        std::vector<ThreadValue> *values;
        std::vector<struct Task *> *tasks;
        std::vector<__gthread_t> *ids;
        std::atomic<long> *faults;
        __gthread_key_t a, b;
    };
    auto body = [](void *arg) -> void * {
        auto *s = static_cast<Start *>(arg);
        ThreadValue *v = &(*s->values)[s->index];
        v->index = s->index;
        (*s->tasks)[s->index] =
            ((struct ExecIFace *)AbsExecBase->MainInterface)->FindTask(nullptr);
        // A task at the address of an ended one starts with no values.
        if (__gthread_getspecific(s->a) != nullptr || __gthread_getspecific(s->b) != nullptr)
            (*s->faults)++;
        if (__gthread_setspecific(s->a, v) != 0 || __gthread_setspecific(s->b, v) != 0)
            (*s->faults)++;
        if (__gthread_getspecific(s->a) != v)
            (*s->faults)++;
        (*s->ids)[s->index] = __gthread_self();
        return v;
    };

    std::vector<Start> starts(total);
    const uint32 pool_allocs_before = platform_calls(PS_ItemPoolAlloc);
    const uint64_t bytes_before = platform_live_bytes();
    uint64_t peak = bytes_before;
    std::vector<uint64_t> after_wave;
    for (int first = 0; first < total; first += wave) {
        std::vector<__gthread_t> created(wave);
        for (int i = 0; i < wave; i++) {
            starts[first + i] = {first + i, &values, &tasks, &ids, &faults, key_a, key_b};
            ASSERT_EQ(__gthread_create(&created[i], body, &starts[first + i]), 0);
        }
        // Join once every process has ended, so that no join waits a tick.
        ASSERT_TRUE(gthr_test::wait_until([] { return platform_live(PO_Process) == 0; }));
        for (int i = 0; i < wave; i++) {
            void *result = nullptr;
            ASSERT_EQ(__gthread_join(created[i], &result), 0);
            if (result != &values[first + i] || ids[first + i] != created[i])
                faults++;
        }
        uint64_t bytes = platform_live_bytes();
        peak = std::max(peak, bytes);
        after_wave.push_back(bytes);
    }
    platform_reuse_process_addresses(FALSE);

    EXPECT_EQ(faults.load(), 0);
    int wrong = 0;
    for (int i = 0; i < total; i++) {
        if ((destroyed_a[i].load() != 1 || destroyed_b[i].load() != 1) && wrong++ < 5)
            ADD_FAILURE() << "thread " << i << ": destructors ran " << (int)destroyed_a[i].load()
                          << " and " << (int)destroyed_b[i].load() << " times";
    }
    EXPECT_EQ(wrong, 0);

    // Entries of ended threads are reused: the pool serves at most one
    // wave's worth, however many waves follow.
    const uint32 pool_allocs = platform_calls(PS_ItemPoolAlloc) - pool_allocs_before;
    EXPECT_LE(pool_allocs, (uint32)(wave * churn_keys));
    // What stays per thread is its registry record, the same for every
    // wave: memory grows by the same amount each wave after the first.
    for (size_t w = 2; w < after_wave.size(); w++) {
        EXPECT_EQ(after_wave[w] - after_wave[w - 1], after_wave[1] - after_wave[0])
            << "wave " << w << " kept more memory than the wave before";
    }
    std::set<struct Task *> addresses(tasks.begin(), tasks.end());
    EXPECT_LT(addresses.size(), (size_t)total) << "no process was placed at an ended one's address";
    printf("%d threads in waves of %d: %zu process addresses, %u ItemPoolAlloc calls, "
           "live bytes %llu before, peak %llu (%.1f bytes per thread)\n",
           total, wave, addresses.size(), pool_allocs, (unsigned long long)bytes_before,
           (unsigned long long)peak, (double)(peak - bytes_before) / total);
}

}  // namespace
}  // namespace layer

// Several host threads storing and reading their values while keys are made
// (and the array moves) and deleted beside them: each task reads back only
// what it stored.

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "key_helpers.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

using namespace keys_test;

TEST(KeyStoreStress, TasksKeepTheirOwnValuesWhileKeysAreMade)
{
    const int threads = 4;
    const int keys_total = 60;  // the array moves at 5, 13, 29
    const int rounds = static_cast<int>(gthr_test::scaled(2000, 20));
    static __gthread_key_t keys[keys_total];
    std::atomic<int> made{0};
    ASSERT_EQ(__gthread_key_create(&keys[0], nullptr), 0);
    made = 1;
    // No thread ends before all are done: a host thread that ended leaves
    // its entries behind, and a later one may be given its task address.
    std::barrier done(threads);
    std::vector<std::thread> pool;
    std::vector<int> wrong(threads, 0);
    static char values[threads][keys_total];
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds || made.load() < keys_total; r++) {
                const int n = made.load();
                const int i = r % n;
                void *mine = &values[t][i];
                void *got = __gthread_getspecific(keys[i]);
                if (got != nullptr && got != mine)
                    wrong[t]++;
                if (__gthread_setspecific(keys[i], mine) != 0)
                    wrong[t]++;
                if (__gthread_getspecific(keys[i]) != mine)
                    wrong[t]++;
            }
            done.arrive_and_wait();
        });
    }
    for (int i = 1; i < keys_total; i++) {
        ASSERT_EQ(__gthread_key_create(&keys[i], nullptr), 0);
        ASSERT_EQ(keys[i].id, static_cast<uint32_t>(i));
        made = i + 1;
        std::this_thread::yield();
    }
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    for (int i = 0; i < keys_total; i++)
        EXPECT_EQ(__gthread_getspecific(keys[i]), nullptr);
}

}  // namespace
}  // namespace layer

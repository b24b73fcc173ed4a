// The key store when the platform runs out: no store at all, an array that
// cannot grow, an entry that cannot be had.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_thread.h"
#include "key_helpers.h"
#include "platform/testing.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

using namespace keys_test;

// Tests that count platform calls run this first, so that whatever this layer call asks of the
// platform stays out of their counts. A failed ASSERT here returns only from this helper: the
// failure is recorded, but the calling test goes on.
void bind_layer()
{
    __gthread_mutex_t m;
    ASSERT_EQ(__gthread_mutex_init(&m), 0);
}

struct NoStoreCase {
    const char *what;
    platform_service failing;
    // Counted whether or not the call succeeds: the StoreRecord row expects 1 although that one
    // call is the call that fails.
    uint32 record_allocations;  // AllocVec calls the one attempt makes
    uint32 pool_allocations;    // AllocSysObject calls it makes
};

class NoStore : public ::testing::TestWithParam<NoStoreCase> {};

// The failure is armed for a single call, so a second attempt at making the store would succeed.
// That every later creation still returns 12, with the counts unmoved, shows that the first
// outcome is kept for good.
TEST_P(NoStore, EveryCreationFailsAndNoneTriesAgain)
{
    const NoStoreCase &c = GetParam();
    bind_layer();
    const uint32 allocs = platform_calls(PS_AllocVec);
    const uint32 objects = platform_calls(PS_AllocSysObject);
    const uint32 live = platform_live(PO_Memory);
    const uint32 pools = platform_live(PO_ItemPool);
    platform_fail_call(c.failing, 1);

    // Starts from a recognisable id so that a failing creation that wrote to the key would show.
    __gthread_key_t k = {0xdeadbeef};
    EXPECT_EQ(__gthread_key_create(&k, destructor(0)), 12);
    EXPECT_EQ(k.id, 0xdeadbeefu);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(__gthread_key_create(&k, nullptr), 12);
    // A host thread asks too, because the remembered failure has to hold for every task and not
    // only for the one that met it.
    std::thread([] {
        __gthread_key_t other = {0xdeadbeef};
        EXPECT_EQ(__gthread_key_create(&other, nullptr), 12);
        EXPECT_EQ(other.id, 0xdeadbeefu);
    }).join();
    EXPECT_EQ(k.id, 0xdeadbeefu);

    EXPECT_EQ(platform_calls(PS_AllocVec) - allocs, c.record_allocations);
    EXPECT_EQ(platform_calls(PS_AllocSysObject) - objects, c.pool_allocations);
    // What the attempt allocated was given back.
    EXPECT_EQ(platform_live(PO_Memory), live);
    EXPECT_EQ(platform_live(PO_ItemPool), pools);

    // A created thread fares no better, and its end finds no store either.
    in_created_thread([] {
        __gthread_key_t other;
        EXPECT_EQ(__gthread_key_create(&other, destructor(1)), 12);
        EXPECT_EQ(__gthread_setspecific({0}, value(2)), 22);
    });
    EXPECT_EQ(platform_calls(PS_AllocSysObject) - objects, c.pool_allocations);
    EXPECT_TRUE(destructor_calls().empty());
    EXPECT_EQ(__gthread_getspecific({0}), nullptr);
    EXPECT_EQ(__gthread_setspecific({0}, value(1)), 22);
    EXPECT_EQ(__gthread_key_delete({0}), 22);
}

// The record is allocated before the pool. With the record refused, the pool is never asked for,
// hence 1 and 0; with the pool refused, the record was already there, hence 1 and 1, and it must
// be freed again for the live counts to match.
INSTANTIATE_TEST_SUITE_P(
    KeyStore, NoStore,
    ::testing::Values(NoStoreCase{"StoreRecord", PS_AllocVec, 1, 0},
                      NoStoreCase{"EntryPool", PS_AllocSysObject, 1, 1}),
    [](const ::testing::TestParamInfo<NoStoreCase> &info) { return info.param.what; });

class FailedGrowth : public ::testing::TestWithParam<int> {};

TEST_P(FailedGrowth, KeepsEarlierKeysAndValuesAndUsesNoId)
{
    const int failing_creation = GetParam();  // 1, 5 or 13: each allocates an array
    bind_layer();
    std::vector<__gthread_key_t> keys;
    // Fills the array to its last slot, so that the next creation has to allocate. For 13 this
    // makes ids 0 to 11, which use up the 12 slots; for 1 it makes none.
    for (int i = 0; i < failing_creation - 1; i++) {
        __gthread_key_t k;
        ASSERT_EQ(__gthread_key_create(&k, destructor(i)), 0);
        ASSERT_EQ(__gthread_setspecific(k, value(i)), 0);
        keys.push_back(k);
    }
    // Three tasks hold values under the same keys before the failure: value(i) here, value(100 +
    // i) in the host thread and value(200 + i) in the created one. A mixed-up list would show in
    // the number. The same host thread is used again below, since only the task that stored a
    // value can read it.
    gthr_test::HostThread host;
    ASSERT_EQ(host.run([&] {
        int r = 0;
        for (size_t i = 0; i < keys.size(); i++)
            r |= __gthread_setspecific(keys[i], value(100 + int(i)));
        return r;
    }),
              0);
    std::atomic<bool> stored{false};
    std::atomic<bool> may_end{false};
    struct Task *thread_task = nullptr;
    // Stays alive across the failed and the repeated creation, and ends only once may_end is set,
    // so its values are destroyed from the array that replaced the one they were stored through.
    CreatedThread created([&] {
        thread_task = task_self();
        for (size_t i = 0; i < keys.size(); i++)
            EXPECT_EQ(__gthread_setspecific(keys[i], value(200 + int(i))), 0);
        stored = true;
        gthr_test::wait_until([&] { return may_end.load(); });
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return stored.load(); }));

    // Taken only after both threads have stored, so that their start and their entries do not
    // count as memory left behind by the failed creation.
    const uint32 live = platform_live(PO_Memory);
    const uint64_t live_bytes = platform_live_bytes();
    // The first creation allocates the store record before the array.
    platform_fail_call(PS_AllocVec, failing_creation == 1 ? 2 : 1);
    __gthread_key_t k = {0xdeadbeef};
    EXPECT_EQ(__gthread_key_create(&k, destructor(50)), 12);
    EXPECT_EQ(k.id, 0xdeadbeefu);
    // The first creation is left out because its store record and pool outlive the failure: the
    // repeat below makes one AllocVec call, for the array, and asks for no new pool.
    if (failing_creation > 1) {
        EXPECT_EQ(platform_live(PO_Memory), live);
        EXPECT_EQ(platform_live_bytes(), live_bytes);
    }

    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(__gthread_getspecific(keys[i]), value(int(i))) << "key " << i;
    EXPECT_EQ(host.run([&] {
        int wrong = 0;
        for (size_t i = 0; i < keys.size(); i++)
            wrong += __gthread_getspecific(keys[i]) != value(100 + int(i));
        return wrong;
    }),
              0);

    // The next creation gets the id the failed one would have had.
    const uint32 allocs = platform_calls(PS_AllocVec);
    const uint32 objects = platform_calls(PS_AllocSysObject);
    ASSERT_EQ(__gthread_key_create(&k, destructor(failing_creation - 1)), 0);
    // For a failure at creation 5 the repeat gives id 4, so the failed attempt neither used up an
    // id nor left a gap.
    EXPECT_EQ(k.id, static_cast<uint32_t>(failing_creation - 1));
    EXPECT_EQ(platform_calls(PS_AllocVec) - allocs, 1u);
    EXPECT_EQ(platform_calls(PS_AllocSysObject), objects);
    EXPECT_EQ(__gthread_getspecific(k), nullptr);
    EXPECT_EQ(__gthread_setspecific(k, value(60)), 0);
    EXPECT_EQ(__gthread_getspecific(k), value(60));
    keys.push_back(k);

    // The thread's values, stored before the failure, are destroyed under
    // the destructors their keys were made with.
    may_end = true;
    EXPECT_EQ(created.join(), 0);
    // One call per key in id order, each in the thread's own task. For 5 that is destructors 0 to
    // 3 with value(200) to value(203); the key made last is absent because the thread stored
    // nothing under it.
    std::vector<DestructorCall> expected;
    for (int i = 0; i < failing_creation - 1; i++)
        expected.push_back({i, value(200 + i), thread_task});
    EXPECT_EQ(destructor_calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(KeyStore, FailedGrowth, ::testing::Values(1, 5, 13),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "AtCreation" + std::to_string(info.param);
                         });

// Unlike a store that could not be made, a refused entry is not remembered: it costs that one call
// only, and the same task may store again.
TEST(KeyStore, NoEntryLeavesTheTaskWithoutAValue)
{
    __gthread_key_t k;
    ASSERT_EQ(__gthread_key_create(&k, destructor(0)), 0);
    ASSERT_EQ(__gthread_setspecific(k, value(1)), 0);

    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        const uint32 entries = platform_calls(PS_ItemPoolAlloc);
        platform_fail_call(PS_ItemPoolAlloc, 1);
        EXPECT_EQ(__gthread_setspecific(k, value(2)), 12);
        EXPECT_EQ(__gthread_getspecific(k), nullptr);
        // Exactly one request: the store neither tries again by itself nor asks the pool when the
        // value is read.
        EXPECT_EQ(platform_calls(PS_ItemPoolAlloc) - entries, 1u);
    });
    // Nothing stored, nothing destroyed.
    EXPECT_TRUE(destructor_calls().empty());
    EXPECT_EQ(__gthread_getspecific(k), value(1));

    // The entry of the main task is updated in place: the pool is not asked.
    platform_fail_call(PS_ItemPoolAlloc, 1);
    EXPECT_EQ(__gthread_setspecific(k, value(3)), 0);
    EXPECT_EQ(__gthread_getspecific(k), value(3));
    // The update in place made no pool call, so the armed failure is still waiting; 0 withdraws it
    // before another task needs an entry.
    platform_fail_call(PS_ItemPoolAlloc, 0);

    in_created_thread([&] {
        thread_task = task_self();
        platform_fail_call(PS_ItemPoolAlloc, 1);
        EXPECT_EQ(__gthread_setspecific(k, value(4)), 12);
        EXPECT_EQ(__gthread_setspecific(k, value(5)), 0);
        EXPECT_EQ(__gthread_getspecific(k), value(5));
    });
    // value(4) was refused and never belonged to the task, so only value(5) reaches the
    // destructor.
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(5), thread_task}}));
}

}  // namespace
}  // namespace layer

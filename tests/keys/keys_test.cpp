// The key store seen from the tasks that use it: ids, the growth of the
// key array, values per task, null values, deletion, and keys that were
// never made.

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "key_helpers.h"
#include "platform/testing.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

using namespace keys_test;

// Makes one harmless call into the layer, so that whatever a first call sets up has happened
// before a test samples the platform's counters. The ASSERT returns from this function only; the
// calling test goes on.
void bind_layer()
{
    __gthread_mutex_t m;
    ASSERT_EQ(__gthread_mutex_init(&m), 0);
}

// Ids come from a counter that deletion never turns back. With 0, 1 and 2 made and 0 deleted, the
// next key is 3; with 3 and 1 deleted as well, the next is 4.
TEST(KeyStore, IdsCountUpAndADeletedIdIsNotGivenAgain)
{
    __gthread_key_t k[5];
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(__gthread_key_create(&k[i], nullptr), 0);
        EXPECT_EQ(k[i].id, i);
    }
    EXPECT_EQ(__gthread_key_delete(k[0]), 0);
    ASSERT_EQ(__gthread_key_create(&k[3], nullptr), 0);
    EXPECT_EQ(k[3].id, 3u);
    // Deleting the newest id is the case where a counter that stepped back would hand out 3 a
    // second time.
    EXPECT_EQ(__gthread_key_delete(k[3]), 0);
    EXPECT_EQ(__gthread_key_delete(k[1]), 0);
    ASSERT_EQ(__gthread_key_create(&k[4], destructor(0)), 0);
    EXPECT_EQ(k[4].id, 4u);
}

// Each creation is measured by itself. An array of c slots is replaced at creation c + 1 by one of
// 2 * c + 4 slots, so 4 grows to 12, 28, 60 and 124, and 61 creations cover the first array and
// four moves.
TEST(KeyStore, ArrayGrowsGeometricallyAndKeepsKeysValuesAndDestructors)
{
    const uint32 slot = 2 * sizeof(void *);  // struct key: list head, destructor
    bind_layer();
    std::vector<__gthread_key_t> keys;
    uint32 capacity = 0;
    for (int n = 1; n <= 61; n++) {
        SCOPED_TRACE("creation " + std::to_string(n));
        // Sampled anew in each round, so the differences below belong to this one creation and not
        // to the store made after it.
        const uint32 allocs = platform_calls(PS_AllocVec);
        const uint32 frees = platform_calls(PS_FreeVec);
        const uint32 live = platform_live(PO_Memory);
        const uint64_t live_bytes = platform_live_bytes();
        __gthread_key_t k;
        ASSERT_EQ(__gthread_key_create(&k, destructor(n - 1)), 0);
        EXPECT_EQ(k.id, static_cast<uint32_t>(n - 1));
        keys.push_back(k);

        const uint32 grown = n == 1    ? 4
                             : n == 5  ? 12
                             : n == 13 ? 28
                             : n == 29 ? 60
                             : n == 61 ? 124
                                       : 0;
        if (n == 1) {
            // The store record and the first array.
            EXPECT_EQ(platform_calls(PS_AllocVec) - allocs, 2u);
            EXPECT_EQ(platform_calls(PS_FreeVec) - frees, 0u);
            EXPECT_EQ(platform_live(PO_Memory) - live, 2u);
            EXPECT_EQ(platform_last_allocvec_size(), grown * slot);
        } else if (grown != 0) {
            // A new array; the old one is freed.
            EXPECT_EQ(platform_calls(PS_AllocVec) - allocs, 1u);
            EXPECT_EQ(platform_calls(PS_FreeVec) - frees, 1u);
            EXPECT_EQ(platform_live(PO_Memory), live);
            EXPECT_EQ(platform_last_allocvec_size(), grown * slot);
            // capacity still holds the previous size here. At n == 5 the difference is (12 - 4) *
            // slot, which is 128 bytes with 8-byte pointers.
            EXPECT_EQ(platform_live_bytes() - live_bytes, uint64_t(grown - capacity) * slot);
        } else {
            EXPECT_EQ(platform_calls(PS_AllocVec), allocs);
            EXPECT_EQ(platform_calls(PS_FreeVec), frees);
            EXPECT_EQ(platform_live_bytes(), live_bytes);
        }
        if (grown != 0)
            capacity = grown;
        // Stored straight after the creation, so early values live through every later move: the
        // one under key 0 is carried across all four.
        ASSERT_EQ(__gthread_setspecific(k, value(n)), 0);
    }

    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(__gthread_getspecific(keys[i]), value(int(i) + 1)) << "key " << i;

    // A thread's values under all of them, destroyed in key order by the
    // destructors each key was made with.
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        // Stores from the last key down to the first, so that destructors running in key order
        // cannot be mistaken for destructors running in the order of the stores. Testing i before
        // decrementing it ends the unsigned loop after index 0.
        for (size_t i = keys.size(); i-- > 0;)
            EXPECT_EQ(__gthread_setspecific(keys[i], value(int(i) + 100)), 0);
    });
    std::vector<DestructorCall> expected;
    for (int i = 0; i < int(keys.size()); i++)
        expected.push_back({i, value(i + 100), thread_task});
    // The thread has been joined, so thread_task and the log are settled. The comparison is exact:
    // this task's own 61 values must not show up in it.
    EXPECT_EQ(destructor_calls(), expected);
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(__gthread_getspecific(keys[i]), value(int(i) + 1)) << "key " << i;
}

// The barriers count the test's own task as well as the four threads. Nobody reads back before all
// have stored, and no thread ends before all have checked, so the four tasks exist side by side
// throughout.
TEST(KeyStore, ValuesBelongToTheTaskThatStoredThem)
{
    __gthread_key_t a, b;
    ASSERT_EQ(__gthread_key_create(&a, destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&b, nullptr), 0);
    const int threads = 4;
    std::barrier stored(threads + 1), checked(threads + 1);
    std::vector<std::thread> pool;
    // One counter per thread, written by that thread alone and read after the joins, so it needs
    // no lock.
    std::vector<int> wrong(threads, 0);
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            if (__gthread_getspecific(a) != nullptr || __gthread_getspecific(b) != nullptr)
                wrong[t]++;
            if (__gthread_setspecific(a, value(t)) != 0)
                wrong[t]++;
            // Thread 0 leaves b unset and must go on reading null from it while its neighbours
            // hold values there.
            if (t != 0 && __gthread_setspecific(b, value(100 + t)) != 0)
                wrong[t]++;
            stored.arrive_and_wait();
            if (__gthread_getspecific(a) != value(t))
                wrong[t]++;
            if (__gthread_getspecific(b) != (t == 0 ? nullptr : value(100 + t)))
                wrong[t]++;
            // Overwriting changes only this task's value.
            if (__gthread_setspecific(a, value(200 + t)) != 0 ||
                __gthread_getspecific(a) != value(200 + t))
                wrong[t]++;
            checked.arrive_and_wait();
        });
    }
    stored.arrive_and_wait();
    EXPECT_EQ(__gthread_getspecific(a), nullptr);
    EXPECT_EQ(__gthread_getspecific(b), nullptr);
    // Stored while the threads may still be reading b; their checks and the read after the joins
    // show that neither side disturbs the other.
    EXPECT_EQ(__gthread_setspecific(b, value(999)), 0);
    checked.arrive_and_wait();
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(__gthread_getspecific(a), nullptr);
    EXPECT_EQ(__gthread_getspecific(b), value(999));
    // Values of host threads are never destroyed: they do not end through
    // the layer.
    EXPECT_TRUE(destructor_calls().empty());
}

TEST(KeyStore, StoringNullKeepsTheEntryAndRunsNoDestructor)
{
    __gthread_key_t k;
    ASSERT_EQ(__gthread_key_create(&k, destructor(0)), 0);
    // Puts another task's entry under the key first, so the thread's first store has to add an
    // entry of its own instead of finding this one.
    ASSERT_EQ(__gthread_setspecific(k, value(1)), 0);
    in_created_thread([&] {
        const uint32 entries = platform_calls(PS_ItemPoolAlloc);
        EXPECT_EQ(__gthread_setspecific(k, value(2)), 0);
        EXPECT_EQ(__gthread_getspecific(k), value(2));
        EXPECT_EQ(__gthread_setspecific(k, nullptr), 0);
        EXPECT_EQ(__gthread_getspecific(k), nullptr);
        EXPECT_EQ(__gthread_setspecific(k, value(3)), 0);
        EXPECT_EQ(__gthread_getspecific(k), value(3));
        // The thread ends with null stored. Its entry is still there, but neither the null nor the
        // earlier values 2 and 3 may reach the destructor.
        EXPECT_EQ(__gthread_setspecific(k, nullptr), 0);
        // One entry, made by the first store and updated in place since.
        EXPECT_EQ(platform_calls(PS_ItemPoolAlloc) - entries, 1u);
    });
    EXPECT_TRUE(destructor_calls().empty());
    EXPECT_EQ(__gthread_getspecific(k), value(1));
}

TEST(KeyStore, KeyWithoutDestructorNeverCallsOne)
{
    __gthread_key_t without, with;
    ASSERT_EQ(__gthread_key_create(&without, nullptr), 0);
    ASSERT_EQ(__gthread_key_create(&with, destructor(1)), 0);
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        EXPECT_EQ(__gthread_setspecific(without, value(1)), 0);
        EXPECT_EQ(__gthread_setspecific(with, value(2)), 0);
    });
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{1, value(2), thread_task}}));
}

TEST(KeyStore, AfterDeletionEveryTaskReadsNullAndOldValuesAreNotDestroyed)
{
    __gthread_key_t k, other_key;
    ASSERT_EQ(__gthread_key_create(&k, destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&other_key, destructor(1)), 0);
    ASSERT_EQ(__gthread_setspecific(k, value(1)), 0);
    ASSERT_EQ(__gthread_setspecific(other_key, value(11)), 0);

    // Both threads add one after storing, so 2 means that all values are in place. The test sets 3
    // once it has deleted k and read both keys itself, which lets the threads do their reads.
    std::atomic<int> stage{0};  // 1: values stored, 2: key deleted, 3: checked
    std::atomic<int> wrong{0};
    std::thread host([&] {
        if (__gthread_setspecific(k, value(2)) != 0)
            wrong++;
        stage++;
        gthr_test::wait_until([&] { return stage.load() >= 3; });
        if (__gthread_getspecific(k) != nullptr)
            wrong++;
    });
    CreatedThread created([&] {
        if (__gthread_setspecific(k, value(3)) != 0 ||
            __gthread_setspecific(other_key, value(13)) != 0)
            wrong++;
        stage++;
        gthr_test::wait_until([&] { return stage.load() >= 3; });
        if (__gthread_getspecific(k) != nullptr || __gthread_getspecific(other_key) != value(13))
            wrong++;
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return stage.load() == 2; }));
    // Three tasks hold a value under k at this point, two of them still running. None of the
    // values 1, 2 and 3 may be handed to destructor 0, now or when the created thread ends.
    EXPECT_EQ(__gthread_key_delete(k), 0);
    EXPECT_EQ(__gthread_getspecific(k), nullptr);
    EXPECT_EQ(__gthread_getspecific(other_key), value(11));
    stage = 3;
    host.join();
    EXPECT_EQ(created.join(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Only the value under the key that still exists was destroyed.
    ASSERT_EQ(destructor_calls().size(), 1u);
    EXPECT_EQ(destructor_calls()[0].destructor, 1);
    EXPECT_EQ(destructor_calls()[0].value, value(13));

    // The id stays a usable key with its destructor: a value stored after
    // the deletion is destroyed as any other.
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        EXPECT_EQ(__gthread_getspecific(k), nullptr);
        EXPECT_EQ(__gthread_setspecific(k, value(4)), 0);
        EXPECT_EQ(__gthread_getspecific(k), value(4));
    });
    ASSERT_EQ(destructor_calls().size(), 2u);
    EXPECT_EQ(destructor_calls()[1], (DestructorCall{0, value(4), thread_task}));
    // Deleting the same id again succeeds, unlike deleting an id that was never made, which gives
    // 22.
    EXPECT_EQ(__gthread_key_delete(k), 0);
    EXPECT_EQ(__gthread_getspecific(k), nullptr);
}

// Checks that an id is refused without side effects: reads give null before and after the
// attempted store, store and deletion both return 22, and the unchanged pool count shows that no
// entry was made.
void expect_not_a_key(uint32_t id)
{
    SCOPED_TRACE("id " + std::to_string(id));
    const uint32 entries = platform_calls(PS_ItemPoolAlloc);
    EXPECT_EQ(__gthread_getspecific({id}), nullptr);
    EXPECT_EQ(__gthread_setspecific({id}, value(1)), 22);
    EXPECT_EQ(__gthread_getspecific({id}), nullptr);
    EXPECT_EQ(__gthread_key_delete({id}), 22);
    EXPECT_EQ(platform_calls(PS_ItemPoolAlloc), entries);
}

TEST(KeyStore, KeysThatWereNeverMadeHoldNothing)
{
    // No store yet.
    for (uint32_t id : {0u, 1u, 0xffffffffu})
        expect_not_a_key(id);
    std::thread([] { expect_not_a_key(0); }).join();

    __gthread_key_t k0, k1;
    ASSERT_EQ(__gthread_key_create(&k0, destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&k1, nullptr), 0);
    ASSERT_EQ(__gthread_setspecific(k0, value(10)), 0);
    // Ids within the array's capacity but not made, beyond it, and ones
    // that are negative as signed numbers.
    for (uint32_t id : {2u, 3u, 4u, 1000u, 0x7fffffffu, 0x80000000u, 0xffffffffu})
        expect_not_a_key(id);
    std::thread([] { expect_not_a_key(2); }).join();

    EXPECT_EQ(__gthread_getspecific(k0), value(10));
    EXPECT_EQ(__gthread_setspecific(k1, value(11)), 0);
    EXPECT_EQ(__gthread_getspecific(k1), value(11));
    __gthread_key_t k2;
    ASSERT_EQ(__gthread_key_create(&k2, nullptr), 0);
    // The refused calls on id 2 have neither used it up nor left a value behind for the key that
    // now gets it.
    EXPECT_EQ(k2.id, 2u);
    EXPECT_EQ(__gthread_getspecific(k2), nullptr);
}

}  // namespace
}  // namespace layer

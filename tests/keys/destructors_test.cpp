// The destructor pass at the end of a thread made by __gthread_create: its
// order and reach, key calls made from destructors, threads that end while
// there is no store, and what becomes of an ended task's entries (a created
// thread's, or one the layer did not create) when the platform gives its
// address to a new process.

#include <atomic>
#include <latch>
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

TEST(DestructorPass, AscendingOncePerKeyOnlyTheThreadsOwnNonNullValues)
{
    // key 0: destructor, value         -> destroyed
    // key 1: no destructor, value      -> nothing
    // key 2: destructor, null stored   -> nothing
    // key 3: destructor, no value here -> nothing (others have values)
    // key 4: destructor, value         -> destroyed
    // key 5: destructor, value, deleted by the thread before it ends
    __gthread_key_t k[6];
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(__gthread_key_create(&k[i], i == 1 ? nullptr : destructor(i)), 0);
    ASSERT_EQ(__gthread_setspecific(k[0], value(100)), 0);
    ASSERT_EQ(__gthread_setspecific(k[3], value(103)), 0);
    ASSERT_EQ(__gthread_setspecific(k[4], value(104)), 0);
    gthr_test::HostThread host;
    ASSERT_EQ(host.run([&] {
        return __gthread_setspecific(k[0], value(200)) | __gthread_setspecific(k[4], value(204));
    }),
              0);

    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        // Stored in an order unlike the ids.
        EXPECT_EQ(__gthread_setspecific(k[5], value(5)), 0);
        EXPECT_EQ(__gthread_setspecific(k[4], value(4)), 0);
        EXPECT_EQ(__gthread_setspecific(k[2], value(2)), 0);
        EXPECT_EQ(__gthread_setspecific(k[1], value(1)), 0);
        EXPECT_EQ(__gthread_setspecific(k[0], value(0)), 0);
        EXPECT_EQ(__gthread_setspecific(k[2], nullptr), 0);
        EXPECT_EQ(__gthread_key_delete(k[5]), 0);
    });
    // Complete when join has returned.
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(0), thread_task},
                                                               {4, value(4), thread_task}}));
    EXPECT_EQ(__gthread_getspecific(k[0]), value(100));
    EXPECT_EQ(__gthread_getspecific(k[3]), value(103));
    EXPECT_EQ(__gthread_getspecific(k[4]), value(104));
    EXPECT_EQ(host.run([&] {
        return __gthread_getspecific(k[0]) == value(200) &&
               __gthread_getspecific(k[4]) == value(204);
    }),
              1);
}

TEST(DestructorPass, DestructorStoringUnderItsOwnKeyIsNotCalledAgain)
{
    __gthread_key_t k[2];
    ASSERT_EQ(__gthread_key_create(&k[0], destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&k[1], destructor(1)), 0);
    on_destructor = [&](int n, void *v) {
        if (n == 0 && v == value(0))
            EXPECT_EQ(__gthread_setspecific(k[0], value(50)), 0);
        if (n == 1 && v == value(1))
            EXPECT_EQ(__gthread_setspecific(k[1], value(51)), 0);
    };
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        EXPECT_EQ(__gthread_setspecific(k[0], value(0)), 0);
        EXPECT_EQ(__gthread_setspecific(k[1], value(1)), 0);
    });
    on_destructor = nullptr;
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(0), thread_task},
                                                               {1, value(1), thread_task}}));
}

TEST(DestructorPass, ValuesStoredDuringThePassAreDestroyedOnlyUnderLaterKeys)
{
    __gthread_key_t k[4];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(__gthread_key_create(&k[i], destructor(i)), 0);
    std::atomic<int> wrong{0};
    on_destructor = [&](int n, void *v) {
        if (n != 1)
            return;
        // Reads of this thread's values still find them.
        if (__gthread_getspecific(k[2]) != value(2) || __gthread_getspecific(k[1]) != v)
            wrong++;
        // Key 0 has been passed, key 3 has not.
        if (__gthread_setspecific(k[0], value(40)) != 0 ||
            __gthread_setspecific(k[3], value(43)) != 0)
            wrong++;
    };
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        EXPECT_EQ(__gthread_setspecific(k[1], value(1)), 0);
        EXPECT_EQ(__gthread_setspecific(k[2], value(2)), 0);
    });
    on_destructor = nullptr;
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{1, value(1), thread_task},
                                                               {2, value(2), thread_task},
                                                               {3, value(43), thread_task}}));
}

TEST(DestructorPass, KeyMadeDuringThePassIsVisitedByTheSameSweep)
{
    // Four keys fill the first array: the key made in the pass moves it.
    __gthread_key_t k[4];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(__gthread_key_create(&k[i], destructor(i)), 0);
    __gthread_key_t made = {0xdeadbeef};
    std::atomic<int> wrong{0};
    on_destructor = [&](int n, void *) {
        if (n != 0)
            return;
        const uint32 arrays = platform_calls(PS_AllocVec);
        if (__gthread_key_create(&made, destructor(10)) != 0 || made.id != 4)
            wrong++;
        if (platform_calls(PS_AllocVec) - arrays != 1)
            wrong++;
        if (__gthread_setspecific(made, value(60)) != 0 || __gthread_getspecific(made) != value(60))
            wrong++;
    };
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        EXPECT_EQ(__gthread_setspecific(k[0], value(0)), 0);
        EXPECT_EQ(__gthread_setspecific(k[3], value(3)), 0);
    });
    on_destructor = nullptr;
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(0), thread_task},
                                                               {3, value(3), thread_task},
                                                               {10, value(60), thread_task}}));
    EXPECT_EQ(__gthread_getspecific(made), nullptr);
}

// A destructor is caller code and may wait for another thread's key calls
// (libstdc++'s synchronized_pool_resource waits for a lock that an
// allocating thread holds while it reads its key): the pass must not hold
// the store's lock while it runs one.
TEST(DestructorPass, ADestructorMayWaitForAnotherThreadsKeyCalls)
{
    __gthread_key_t k;
    ASSERT_EQ(__gthread_key_create(&k, destructor(0)), 0);
    std::atomic<bool> go{false}, done{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        __gthread_key_t made;
        if (__gthread_setspecific(k, value(5)) == 0 && __gthread_getspecific(k) == value(5) &&
            __gthread_key_create(&made, nullptr) == 0)
            done = true;
    });
    bool waited = false;
    on_destructor = [&](int n, void *) {
        if (n != 0)
            return;
        go = true;
        waited = gthr_test::wait_until([&] { return done.load(); });
    };
    struct Task *thread_task = nullptr;
    in_created_thread([&] {
        thread_task = task_self();
        EXPECT_EQ(__gthread_setspecific(k, value(0)), 0);
    });
    on_destructor = nullptr;
    go = true;
    other.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(0), thread_task}}));
}

// Key calls made from a destructor of an ending thread, one per case: the
// destructor of key 0 makes the call while the thread still has a value
// under key 1, later in the sweep. Each call returns its code, the pass
// goes on to its end, the join returns, and a deleted key's destructor
// does not run afterwards (deleting the destructor's own key returns at
// once; its destructor is not called again).
TEST(DestructorPass, KeyCallsFromADestructorReturnAndThePassEnds)
{
    enum Call { create_key, set_other, get_other, delete_other, delete_own };
    struct Case {
        const char *what;
        Call call;
        std::vector<int> destroyed;  // destructors called, in order
    };
    const Case cases[] = {
        {"create a key", create_key, {0, 1}},
        {"set a value under another key", set_other, {0, 1}},
        {"get another key's value", get_other, {0, 1}},
        {"delete another key", delete_other, {0}},
        {"delete the destructor's own key", delete_own, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> hold(destructor_log_lock);
            destructor_log.clear();
        }
        __gthread_key_t k[2];
        ASSERT_EQ(__gthread_key_create(&k[0], destructor(0)), 0);
        ASSERT_EQ(__gthread_key_create(&k[1], destructor(1)), 0);
        __gthread_key_t made = {0xdeadbeef};
        intptr_t result = -1;
        on_destructor = [&](int n, void *) {
            if (n != 0)
                return;
            switch (c.call) {
            case create_key:
                result = __gthread_key_create(&made, destructor(2));
                break;
            case set_other:
                result = __gthread_setspecific(k[1], value(51));
                break;
            case get_other:
                result = __gthread_getspecific(k[1]) == value(1) ? 0 : 1;
                break;
            case delete_other:
                result = __gthread_key_delete(k[1]);
                break;
            case delete_own:
                result = __gthread_key_delete(k[0]);
                break;
            }
        };
        in_created_thread([&] {
            EXPECT_EQ(__gthread_setspecific(k[0], value(0)), 0);
            EXPECT_EQ(__gthread_setspecific(k[1], value(1)), 0);
        });
        on_destructor = nullptr;
        EXPECT_EQ(result, 0);
        std::vector<int> destroyed;
        for (const DestructorCall &call : destructor_calls())
            destroyed.push_back(call.destructor);
        EXPECT_EQ(destroyed, c.destroyed);
        if (c.call == create_key)
            EXPECT_EQ(made.id, k[1].id + 1);
        if (c.call == set_other)
            EXPECT_EQ(destructor_calls().back().value, value(51));
    }
}

// A deletion by another task waits for a destructor of the key that a
// pass is running, so that none runs after the deletion has returned.
TEST(DestructorPass, ADeletionWaitsForARunningDestructorOfItsKey)
{
    __gthread_key_t k;
    ASSERT_EQ(__gthread_key_create(&k, destructor(0)), 0);
    std::atomic<bool> deleted{false}, observed{false};
    bool returned_early = true;
    std::thread deleter;
    on_destructor = [&](int, void *) {
        const uint32 delays = platform_calls(PS_Delay);
        deleter = std::thread([&] {
            EXPECT_EQ(__gthread_key_delete(k), 0);
            deleted = true;
        });
        // Nobody else sleeps a tick meanwhile: the deletion has found the
        // destructor running and waits for it.
        EXPECT_TRUE(gthr_test::wait_until([&] { return platform_calls(PS_Delay) > delays; }));
        returned_early = deleted.load();
        observed = true;
    };
    CreatedThread thread([&] { EXPECT_EQ(__gthread_setspecific(k, value(0)), 0); });
    ASSERT_TRUE(gthr_test::wait_until([&] { return observed.load(); }));
    EXPECT_EQ(thread.join(), 0);
    on_destructor = nullptr;
    deleter.join();
    EXPECT_FALSE(returned_early) << "the deletion returned while its key's destructor ran";
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(destructor_calls().size(), 1u);
}

TEST(DestructorPass, ThreadEndsNormallyWhenNoKeyWasEverMade)
{
    const uint32 objects = platform_calls(PS_AllocSysObject);
    bool ran = false;
    in_created_thread([&] { ran = true; });
    EXPECT_TRUE(ran);
    // Ending made no store (its item pool would be a system object).
    EXPECT_EQ(platform_calls(PS_AllocSysObject), objects);
    __gthread_key_t k;
    ASSERT_EQ(__gthread_key_create(&k, destructor(0)), 0);
    EXPECT_EQ(k.id, 0u);
    EXPECT_EQ(platform_calls(PS_AllocSysObject) - objects, 1u);
    EXPECT_TRUE(destructor_calls().empty());
}

// Holds one task's next AllocVec until released: the store's first
// allocation, when that task makes the first key.
namespace stall {
std::atomic<struct Task *> task{nullptr};
std::atomic<bool> stalled{false};
std::atomic<bool> released{false};
APTR (*real_alloc_vec)(uint32, uint32) = nullptr;
APTR alloc_vec(uint32 size, uint32 attributes)
{
    struct Task *self = task_self();
    struct Task *expected = self;
    if (task.compare_exchange_strong(expected, nullptr)) {
        stalled = true;
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return real_alloc_vec(size, attributes);
}
}  // namespace stall

TEST(DestructorPass, ThreadEndsNormallyWhileTheFirstKeyIsBeingMade)
{
    __gthread_mutex_t m;
    ASSERT_EQ(__gthread_mutex_init(&m), 0);  // binds the interfaces
    struct ExecIFace *iexec = (struct ExecIFace *)AbsExecBase->MainInterface;
    gthr_test::HostThread maker;
    maker.run([] {
        stall::task = task_self();
        return 0;
    });
    stall::real_alloc_vec = iexec->AllocVec;
    iexec->AllocVec = stall::alloc_vec;

    __gthread_key_t k = {0xdeadbeef};
    maker.start([&] { return __gthread_key_create(&k, destructor(0)); });
    ASSERT_TRUE(gthr_test::wait_until([] { return stall::stalled.load(); }));

    const uint32 processes = platform_live(PO_Process);
    bool ran = false;
    CreatedThread thread([&] { ran = true; });
    // The thread's end does not wait for the key store to come up.
    const bool ended = gthr_test::wait_until([&] { return platform_live(PO_Process) == processes; });
    EXPECT_TRUE(ended);
    stall::released = true;
    EXPECT_EQ(thread.join(), 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(maker.result(), 0);
    iexec->AllocVec = stall::real_alloc_vec;
    EXPECT_EQ(k.id, 0u);
    EXPECT_TRUE(destructor_calls().empty());
}

TEST(RetiredEntries, NewProcessAtAnEndedThreadsAddressStartsWithNoValues)
{
    __gthread_key_t k[3];
    ASSERT_EQ(__gthread_key_create(&k[0], destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&k[1], destructor(1)), 0);
    ASSERT_EQ(__gthread_key_create(&k[2], nullptr), 0);
    ASSERT_EQ(__gthread_setspecific(k[0], value(90)), 0);
    platform_reuse_process_addresses(TRUE);

    struct Task *first = nullptr;
    in_created_thread([&] {
        first = task_self();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(__gthread_setspecific(k[i], value(i)), 0);
    });
    ASSERT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(0), first},
                                                               {1, value(1), first}}));

    // A thread that stores nothing: nothing is destroyed at its end.
    struct Task *second = nullptr;
    std::vector<void *> seen;
    in_created_thread([&] {
        second = task_self();
        for (int i = 0; i < 3; i++)
            seen.push_back(__gthread_getspecific(k[i]));
    });
    ASSERT_EQ(second, first) << "the platform did not reuse the ended process's address";
    EXPECT_EQ(seen, (std::vector<void *>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(destructor_calls().size(), 2u);

    // One that stores under one key: only its own value is destroyed.
    struct Task *third = nullptr;
    in_created_thread([&] {
        third = task_self();
        EXPECT_EQ(__gthread_getspecific(k[1]), nullptr);
        EXPECT_EQ(__gthread_setspecific(k[1], value(21)), 0);
        EXPECT_EQ(__gthread_getspecific(k[0]), nullptr);
    });
    ASSERT_EQ(third, first);
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{0, value(0), first},
                                                               {1, value(1), first},
                                                               {1, value(21), first}}));
    EXPECT_EQ(__gthread_getspecific(k[0]), value(90));
    platform_reuse_process_addresses(FALSE);
}

// A task the layer did not create ends without a destructor pass; its
// values stay filed under its address until a thread created there starts.
TEST(RetiredEntries, ValuesOfAnEndedForeignTaskAreNeitherInheritedNorDestroyed)
{
    __gthread_key_t k[3];
    ASSERT_EQ(__gthread_key_create(&k[0], destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&k[1], destructor(1)), 0);
    ASSERT_EQ(__gthread_key_create(&k[2], nullptr), 0);
    ASSERT_EQ(__gthread_setspecific(k[1], value(90)), 0);
    platform_reuse_process_addresses(TRUE);

    struct Task *foreign = in_foreign_process([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(__gthread_setspecific(k[i], value(10 + i)), 0);
        EXPECT_EQ(__gthread_getspecific(k[0]), value(10));
    });
    ASSERT_NE(foreign, nullptr);
    EXPECT_TRUE(destructor_calls().empty()) << "no destructor pass for a foreign task";

    struct Task *created = nullptr;
    std::vector<void *> seen;
    in_created_thread([&] {
        created = task_self();
        for (int i = 0; i < 3; i++)
            seen.push_back(__gthread_getspecific(k[i]));
        EXPECT_EQ(__gthread_setspecific(k[1], value(1)), 0);
    });
    ASSERT_EQ(created, foreign) << "the platform did not reuse the ended process's address";
    EXPECT_EQ(seen, (std::vector<void *>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(destructor_calls(), (std::vector<DestructorCall>{{1, value(1), created}}));

    // And the created thread's own values are gone for the next foreign
    // task at the address.
    seen.clear();
    struct Task *after = in_foreign_process([&] {
        for (int i = 0; i < 3; i++)
            seen.push_back(__gthread_getspecific(k[i]));
    });
    ASSERT_EQ(after, foreign);
    EXPECT_EQ(seen, (std::vector<void *>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(destructor_calls().size(), 1u);
    EXPECT_EQ(__gthread_getspecific(k[1]), value(90));
    platform_reuse_process_addresses(FALSE);
}

// A new thread retires an ended task's values at its address before its
// function runs, also while another thread's destructor pass is under way.
TEST(RetiredEntries, ACreationBesideADestructorPassStillStartsWithNoValues)
{
    __gthread_key_t k[2];
    ASSERT_EQ(__gthread_key_create(&k[0], destructor(0)), 0);
    ASSERT_EQ(__gthread_key_create(&k[1], destructor(1)), 0);
    platform_reuse_process_addresses(TRUE);
    struct Task *foreign = in_foreign_process([&] {
        EXPECT_EQ(__gthread_setspecific(k[1], value(11)), 0);
    });
    ASSERT_NE(foreign, nullptr);
    platform_reuse_process_addresses(FALSE);

    std::latch in_pass(1), leave_pass(1);
    on_destructor = [&](int n, void *) {
        if (n == 0) {
            in_pass.count_down();
            leave_pass.wait();
        }
    };
    CreatedThread holder([&] { EXPECT_EQ(__gthread_setspecific(k[0], value(20)), 0); });
    in_pass.wait();
    platform_reuse_process_addresses(TRUE);
    struct Task *created = nullptr;
    void *seen = value(0);
    CreatedThread late([&] {
        created = task_self();
        seen = __gthread_getspecific(k[1]);
    });
    leave_pass.count_down();
    EXPECT_EQ(late.join(), 0);
    EXPECT_EQ(holder.join(), 0);
    on_destructor = nullptr;
    platform_reuse_process_addresses(FALSE);

    ASSERT_EQ(created, foreign) << "the platform did not reuse the ended process's address";
    EXPECT_EQ(seen, nullptr);
    const std::vector<DestructorCall> calls = destructor_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].destructor, 0);
    EXPECT_EQ(calls[0].value, value(20));
}

TEST(RetiredEntries, ThreadsInSequenceDoNotGrowThePool)
{
    struct Case {
        const char *what;
        BOOL reuse;
    };
    __gthread_key_t k[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(__gthread_key_create(&k[i], i == 2 ? nullptr : destructor(i)), 0);
    ASSERT_EQ(__gthread_setspecific(k[0], value(99)), 0);
    const int threads = static_cast<int>(gthr_test::scaled(30, 3));
    size_t destroyed = 0;
    for (const Case &c : {Case{"addresses reused", TRUE}, Case{"fresh addresses", FALSE}}) {
        SCOPED_TRACE(c.what);
        platform_reuse_process_addresses(c.reuse);
        const uint32 entries = platform_calls(PS_ItemPoolAlloc);
        for (int t = 0; t < threads; t++) {
            in_created_thread([&] {
                for (int i = 0; i < 3; i++) {
                    EXPECT_EQ(__gthread_getspecific(k[i]), nullptr);
                    EXPECT_EQ(__gthread_setspecific(k[i], value(t * 3 + i)), 0);
                }
            });
        }
        // The first thread of the first case takes three entries from the
        // pool; every later thread reuses them.
        EXPECT_EQ(platform_calls(PS_ItemPoolAlloc) - entries, c.reuse ? 3u : 0u);
        destroyed += 2 * threads;
        EXPECT_EQ(destructor_calls().size(), destroyed);
    }
    platform_reuse_process_addresses(FALSE);
    EXPECT_EQ(__gthread_getspecific(k[0]), value(99));
}

}  // namespace
}  // namespace layer

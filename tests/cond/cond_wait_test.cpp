// Condition variables: the wait list (newest first), signal and broadcast,
// wake-ups that are not stored, the wake-up bit cleared at queueing, the
// mutex given up and taken back (plain and recursive), and callers the
// registry does not know. Every case runs in a fresh process.

#include "cond_harness.h"

namespace layer {
namespace {

using namespace cond_test;

uint64_t all_service_calls()
{
    uint64_t sum = 0;
    for (int s = 0; s < PS_COUNT; s++)
        sum += platform_calls(static_cast<platform_service>(s));
    return sum;
}

TEST(CondInit, ZeroesAllEightBytesAndUsesNoService)
{
    __gthread_cond_t cond;
    std::memset(&cond, 0xA5, sizeof cond);
    const uint64_t calls = all_service_calls();
    EXPECT_EQ(__gthread_cond_init(&cond), 0);
    const unsigned char zero[8] = {};
    EXPECT_EQ(std::memcmp(&cond, zero, sizeof zero), 0);
    EXPECT_EQ(__gthread_cond_destroy(&cond), 0);
    EXPECT_EQ(std::memcmp(&cond, zero, sizeof zero), 0);
    EXPECT_EQ(all_service_calls(), calls);
}

TEST(CondOrder, SignalsWakeTheNewestWaiterFirst)
{
    ExecSpy spy;
    CondAndMutex cm;
    ReturnOrder order;
    Waiter a("A", &cm.cond, &cm.mutex, &order);
    a.queued();
    Waiter b("B", &cm.cond, &cm.mutex, &order);
    b.queued();
    Waiter c("C", &cm.cond, &cm.mutex, &order);
    c.queued();

    const Waiter *expected[] = {&c, &b, &a};
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE("signal " + std::to_string(k + 1));
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
        // One signal, one wake-up, sent before the call returns.
        ASSERT_EQ(spy.wakeups().size(), k + 1);
        EXPECT_EQ(spy.wakeups()[k], expected[k]->task());
        ASSERT_TRUE(expected[k]->wait_returned());
        EXPECT_EQ(expected[k]->result(), 0);
    }
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(order.names(), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(spy.wakeups().size(), 3u);
}

TEST(CondOrder, BroadcastWakesEveryWaiterNewestFirstAndEmptiesTheList)
{
    ExecSpy spy;
    CondAndMutex cm;
    ReturnOrder order;
    {
        Waiter a("A", &cm.cond, &cm.mutex, &order);
        a.queued();
        Waiter b("B", &cm.cond, &cm.mutex, &order);
        b.queued();
        Waiter c("C", &cm.cond, &cm.mutex, &order);
        c.queued();

        EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
        // All three signals are sent before broadcast returns, in list order;
        // the re-locks that follow go in whatever order the mutex grants.
        EXPECT_EQ(spy.wakeups(), tasks_of({&c, &b, &a}));
        for (const Waiter *w : {&a, &b, &c}) {
            ASSERT_TRUE(w->wait_returned()) << w->name();
            EXPECT_EQ(w->result(), 0) << w->name();
        }
    }
    EXPECT_EQ(order.size(), 3u);

    // The list is empty: nobody is signalled, and a new waiter heads it.
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
    EXPECT_EQ(spy.wakeups().size(), 3u);
    Waiter d("D", &cm.cond, &cm.mutex, &order);
    d.queued();
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    ASSERT_EQ(spy.wakeups().size(), 4u);
    EXPECT_EQ(spy.wakeups()[3], d.task());
    EXPECT_TRUE(d.wait_returned());
}

TEST(CondNotStored, SignalOrBroadcastWithNobodyWaitingWakesNoLaterWaiter)
{
    struct Case {
        const char *what;
        int (*wake)(__gthread_cond_t *);
    };
    const Case cases[] = {{"signal", __gthread_cond_signal}, {"broadcast", __gthread_cond_broadcast}};
    ExecSpy spy;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CondAndMutex cm;
        const size_t sent = spy.wakeups().size();
        EXPECT_EQ(k.wake(&cm.cond), 0);
        EXPECT_EQ(k.wake(&cm.cond), 0);
        EXPECT_EQ(spy.wakeups().size(), sent);

        Waiter w("W", &cm.cond, &cm.mutex);
        w.queued();
        // It goes to sleep, so no wake-up was kept for it...
        ASSERT_TRUE(w.wait_asleep());
        EXPECT_FALSE(w.returned());
        // ...and the next signal ends its wait.
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
        EXPECT_TRUE(w.wait_returned());
        EXPECT_EQ(w.result(), 0);
        EXPECT_EQ(spy.wakeups().size(), sent + 1);
    }
}

TEST(CondWakeBit, APendingWakeUpBitDoesNotEndANewWait)
{
    CondAndMutex cm;
    std::atomic<uint32> pending_before{0};
    Waiter w("W", &cm.cond, &cm.mutex, nullptr, [&](__gthread_cond_t *c, __gthread_mutex_t *m) {
        exec()->Signal(self_task(), SIGF_SINGLE);
        pending_before.store(pending_signals());
        return __gthread_cond_wait(c, m);
    });
    w.queued();
    ASSERT_TRUE(w.wait_asleep());
    EXPECT_NE(pending_before.load() & SIGF_SINGLE, 0u);
    EXPECT_FALSE(w.returned());
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_TRUE(w.wait_returned());
    EXPECT_EQ(w.result(), 0);
}

TEST(CondDestroy, ReturnsZeroWithWaitersQueuedAndTheyStayQueued)
{
    ExecSpy spy;
    CondAndMutex cm;
    Waiter a("A", &cm.cond, &cm.mutex);
    a.queued();
    Waiter b("B", &cm.cond, &cm.mutex);
    b.queued();

    __gthread_cond_t image;
    std::memcpy(&image, &cm.cond, sizeof image);
    EXPECT_EQ(__gthread_cond_destroy(&cm.cond), 0);
    EXPECT_EQ(std::memcmp(&image, &cm.cond, sizeof image), 0);
    EXPECT_TRUE(a.wait_asleep());
    EXPECT_TRUE(b.wait_asleep());

    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_TRUE(b.wait_returned());
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_TRUE(a.wait_returned());
    EXPECT_EQ(spy.wakeups(), tasks_of({&b, &a}));
}

// The waiter holds the plain mutex once; while it waits the mutex is free
// (another thread's lock gets 0, not the refusal of a second lock), and
// after the wait it holds it once again: its own trylock is refused, one
// unlock frees it, and no line about a second lock is ever written.
TEST(CondMutex, PlainMutexIsFreeDuringTheWaitAndHeldOnceAfterIt)
{
    platform_capture_debug_begin();
    CondAndMutex cm;
    std::atomic<int> own_trylock{-100};
    Waiter w("W", &cm.cond, &cm.mutex, nullptr, [&](__gthread_cond_t *c, __gthread_mutex_t *m) {
        const int r = __gthread_cond_wait(c, m);
        own_trylock.store(__gthread_mutex_trylock(m));
        return r;
    });
    w.queued_keep_mutex();  // our lock returned 0 while the waiter waits
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_FALSE(w.returned());
    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    ASSERT_TRUE(w.wait_returned());
    w.join();
    EXPECT_EQ(w.result(), 0);
    EXPECT_EQ(own_trylock.load(), 16);
    EXPECT_EQ(trylock_elsewhere(&cm.mutex), 0);
    platform_capture_debug_end();
    EXPECT_STREQ(platform_captured_debug(), "");
}

// A waiter that holds a recursive mutex at depth n gives up one level: the
// mutex stays its own while it waits, and after the wait n unlocks free it.
TEST(CondMutex, RecursiveMutexKeepsTheOuterLevelsDuringTheWait)
{
    struct Case {
        const char *what;
        int depth;
        bool through_recursive_entry;
    };
    const Case cases[] = {
        {"depth 2, __gthread_cond_wait", 2, false},
        {"depth 2, __gthread_cond_wait_recursive", 2, true},
        {"depth 3, __gthread_cond_wait", 3, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        __gthread_cond_t cond;
        __gthread_recursive_mutex_t rm;
        ASSERT_EQ(__gthread_cond_init(&cond), 0);
        ASSERT_EQ(__gthread_recursive_mutex_init(&rm), 0);
        std::atomic<struct Task *> task{nullptr};
        std::atomic<int> result{-100};
        std::atomic<int> unlocks_done{-1};
        std::atomic<int> unlocks_allowed{0};
        CreatedThread w([&] {
            task.store(self_task());
            for (int i = 0; i < k.depth; i++)
                EXPECT_EQ(__gthread_recursive_mutex_lock(&rm), 0);
            result.store(k.through_recursive_entry
                             ? __gthread_cond_wait_recursive(&cond, &rm)
                             : __gthread_cond_wait(&cond, reinterpret_cast<__gthread_mutex_t *>(&rm)));
            unlocks_done.store(0);
            for (int i = 0; i < k.depth; i++) {
                EXPECT_TRUE(gthr_test::wait_until([&] { return unlocks_allowed.load() > i; }));
                EXPECT_EQ(__gthread_recursive_mutex_unlock(&rm), 0);
                unlocks_done.store(i + 1);
            }
        });
        ASSERT_TRUE(gthr_test::wait_until([&] { return asleep_in_wait(task.load(), SIGF_SINGLE); }));
        EXPECT_EQ(trylock_elsewhere(&rm), 16) << "the outer levels are kept while waiting";
        EXPECT_EQ(__gthread_cond_signal(&cond), 0);
        ASSERT_TRUE(gthr_test::wait_until([&] { return unlocks_done.load() == 0; }));
        EXPECT_EQ(result.load(), 0);
        for (int i = 1; i <= k.depth; i++) {
            EXPECT_EQ(trylock_elsewhere(&rm), 16) << "before unlock " << i;
            unlocks_allowed.store(i);
            ASSERT_TRUE(gthr_test::wait_until([&] { return unlocks_done.load() == i; }));
        }
        EXPECT_EQ(trylock_elsewhere(&rm), 0);
        w.join();
    }
}

// A caller with no registry record: nothing is queued or sent, and the
// mutex is never given up.
TEST(CondUnknownCaller, WaitGives22AndTimedWaitMinusOneWithTheMutexStillHeld)
{
    struct Case {
        const char *what;
        bool timed;
        int expected;
    };
    const Case cases[] = {{"wait", false, 22}, {"timed wait", true, -1}};
    ASSERT_EQ(__gthread_self(), 0);  // the registry exists, with this thread
    ExecSpy spy;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CondAndMutex cm;
        std::atomic<int> result{-100};
        std::atomic<int> self{-100};
        std::atomic<bool> returned{false};
        std::atomic<bool> may_unlock{false};
        const uint32 sends = platform_calls(PS_SendIO);
        const uint32 ports = platform_calls(PS_CreateMsgPort);
        std::thread stranger([&] {
            who = k.what;
            self.store(__gthread_self());
            EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
            const __gthread_time_t deadline = deadline_in(60 * 1000000);
            result.store(k.timed ? __gthread_cond_timedwait(&cm.cond, &cm.mutex, &deadline)
                                 : __gthread_cond_wait(&cm.cond, &cm.mutex));
            returned.store(true);
            EXPECT_TRUE(gthr_test::wait_until([&] { return may_unlock.load(); }));
            EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
        });
        ASSERT_TRUE(gthr_test::wait_until([&] { return returned.load(); }));
        EXPECT_EQ(self.load(), -1);
        EXPECT_EQ(result.load(), k.expected);
        EXPECT_EQ(trylock_elsewhere(&cm.mutex), 16) << "the caller still holds the mutex";
        EXPECT_EQ(platform_calls(PS_SendIO), sends);
        EXPECT_EQ(platform_calls(PS_CreateMsgPort), ports);
        for (const Event &e : spy.events_of(k.what))
            EXPECT_FALSE(e.call == Call::Release && inside(e.arg, cm.mutex))
                << "the mutex was given up";
        const size_t sent = spy.wakeups().size();
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
        EXPECT_EQ(spy.wakeups().size(), sent) << "something was queued";
        may_unlock.store(true);
        stranger.join();
        EXPECT_EQ(trylock_elsewhere(&cm.mutex), 0);
    }
}

// The very first call into the layer: the registry comes up with the
// caller as identifier 0. A host thread asking afterwards is not in it (it
// would have become 0 itself had the registry not been there yet).
TEST(CondFirstCall, SignalSetsUpTheRegistryWithTheCaller)
{
    __gthread_cond_t cond = {};  // zero storage is an initialised condition
    const uint32 allocations = platform_calls(PS_AllocVec);
    EXPECT_EQ(__gthread_cond_signal(&cond), 0);
    EXPECT_GT(platform_calls(PS_AllocVec), allocations);
    __gthread_t other = -100;
    std::thread([&] { other = __gthread_self(); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(__gthread_self(), 0);
}

// No registry at all (its allocation failed): signal and broadcast return
// 0 without taking a lock; waits refuse, holding the mutex throughout.
TEST(CondNoRegistry, SignalsDoNothingAndWaitsRefuseWithTheMutexHeld)
{
    CondAndMutex cm;  // binds the system interfaces; nothing allocated yet
    platform_fail_call(PS_AllocVec, 1);
    EXPECT_EQ(__gthread_self(), -1);
    platform_fail_call(PS_AllocVec, 0);

    const uint32 obtains = platform_calls(PS_ObtainSemaphore) +
                           platform_calls(PS_ObtainSemaphoreShared);
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
    EXPECT_EQ(platform_calls(PS_ObtainSemaphore) + platform_calls(PS_ObtainSemaphoreShared),
              obtains);

    ASSERT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
    EXPECT_EQ(__gthread_cond_wait(&cm.cond, &cm.mutex), 22);
    EXPECT_EQ(trylock_elsewhere(&cm.mutex), 16);
    const __gthread_time_t deadline = deadline_in(60 * 1000000);
    EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &deadline), -1);
    EXPECT_EQ(trylock_elsewhere(&cm.mutex), 16);
    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    EXPECT_EQ(trylock_elsewhere(&cm.mutex), 0);
}

}  // namespace
}  // namespace layer

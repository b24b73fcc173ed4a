// The layer's timed mutex locks and the condition wait on a recursive
// mutex, through the C interface: expiry at the deadline and never before,
// hand-over to a waiter, the plain mutex's refusal of its holder, nesting,
// and what a timed lock leaves behind on the caller's timer.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "caller.h"
#include "gthr-amigaos.h"
#include "newlib_errno.h"
#include "platform/testing.h"
#include "support.h"

namespace {

using cxx_test::Caller;

using gthr_test::kEBUSY;
using gthr_test::kETIMEDOUT;
const char double_lock_line[] =
    "threadimpl: non-recursive mutex_lock() called twice on the same thread.\n";

// Both mutex kinds over the same 48 bytes.
struct Kind {
    const char *name;
    bool recursive;
};
const Kind kinds[] = {{"plain", false}, {"recursive", true}};

struct Mutex {
    explicit Mutex(bool recursive) : recursive(recursive)
    {
        if (recursive)
            __gthread_recursive_mutex_init(rec());
        else
            __gthread_mutex_init(&storage);
    }
    __gthread_recursive_mutex_t *rec() { return reinterpret_cast<__gthread_recursive_mutex_t *>(&storage); }
    int lock() { return recursive ? __gthread_recursive_mutex_lock(rec()) : __gthread_mutex_lock(&storage); }
    int trylock()
    {
        return recursive ? __gthread_recursive_mutex_trylock(rec()) : __gthread_mutex_trylock(&storage);
    }
    int unlock()
    {
        return recursive ? __gthread_recursive_mutex_unlock(rec()) : __gthread_mutex_unlock(&storage);
    }
    int timedlock(const __gthread_time_t &deadline)
    {
        return recursive ? __gthread_recursive_mutex_timedlock(rec(), &deadline)
                         : __gthread_mutex_timedlock(&storage, &deadline);
    }

    __gthread_mutex_t storage;
    bool recursive;
};

// trylock from a thread other than the holder: 0 (and released again) when
// the mutex was free.
int trylock_elsewhere(Mutex &m)
{
    int result = -1;
    cxx_test::run_in(Caller::host, [&] {
        result = m.trylock();
        if (result == 0)
            m.unlock();
    });
    return result;
}

const Caller callers[] = {Caller::created, Caller::host};

// The service a caller naps on while it waits: its timer when it has a
// registry record, DOS's Delay otherwise.
enum platform_service nap_service(Caller caller)
{
    return caller == Caller::created ? PS_SendIO : PS_Delay;
}

TEST(TimedLock, ExpiresAtTheDeadlineAndNotBefore)
{
    for (Caller caller : callers) {
        for (const Kind &kind : kinds) {
            SCOPED_TRACE(std::string(cxx_test::caller_name(caller)) + ", " + kind.name);
            Mutex m(kind.recursive);
            ASSERT_EQ(m.lock(), 0);
            const uint32 naps = platform_calls(nap_service(caller));
            int result = -1;
            int64_t deadline_ns = 0;
            int64_t returned_ns = 0;
            cxx_test::run_in(caller, [&] {
                __gthread_time_t deadline = cxx_test::deadline_in_ms(60);
                deadline_ns = cxx_test::ns_of(deadline);
                result = m.timedlock(deadline);
                returned_ns = cxx_test::now_ns();
            });
            EXPECT_EQ(result, kETIMEDOUT);
            EXPECT_GE(returned_ns, deadline_ns);
            EXPECT_GT(platform_calls(nap_service(caller)), naps);
            EXPECT_EQ(m.unlock(), 0);
            EXPECT_EQ(trylock_elsewhere(m), 0);
        }
    }
}

TEST(TimedLock, PassedDeadline)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        Mutex m(kind.recursive);
        const __gthread_time_t long_ago = {1000, 0};
        // A free mutex is taken whatever the deadline says.
        EXPECT_EQ(m.timedlock(long_ago), 0);
        EXPECT_EQ(trylock_elsewhere(m), kEBUSY);
        // A held one is refused at once.
        int result = -1;
        cxx_test::run_in(Caller::host, [&] { result = m.timedlock(long_ago); });
        EXPECT_EQ(result, kETIMEDOUT);
        EXPECT_EQ(m.unlock(), 0);
        EXPECT_EQ(trylock_elsewhere(m), 0);
    }
}

TEST(TimedLock, WaiterGetsTheMutexOnceReleased)
{
    for (Caller caller : callers) {
        for (const Kind &kind : kinds) {
            SCOPED_TRACE(std::string(cxx_test::caller_name(caller)) + ", " + kind.name);
            Mutex m(kind.recursive);
            ASSERT_EQ(m.lock(), 0);
            std::atomic<bool> started{false};
            std::atomic<bool> release{false};
            std::atomic<int> result{-1};
            uint32 attempts = 0;
            cxx_test::Thread waiter(caller, [&] {
                attempts = platform_calls(PS_AttemptSemaphore);
                started = true;
                result = m.timedlock(cxx_test::deadline_in_ms(60000));
                if (result == 0) {
                    gthr_test::wait_until([&] { return release.load(); });
                    m.unlock();
                }
            });
            ASSERT_EQ(waiter.create_result(), 0);
            // Released only once the waiter has found it held at least twice.
            ASSERT_TRUE(gthr_test::wait_until(
                [&] { return started && platform_calls(PS_AttemptSemaphore) >= attempts + 2; }));
            EXPECT_EQ(result.load(), -1);
            EXPECT_EQ(m.unlock(), 0);
            ASSERT_TRUE(gthr_test::wait_until([&] { return result.load() != -1; }));
            EXPECT_EQ(result.load(), 0);
            EXPECT_EQ(trylock_elsewhere(m), kEBUSY);
            release = true;
            waiter.join();
            EXPECT_EQ(trylock_elsewhere(m), 0);
        }
    }
}

TEST(TimedLock, PlainMutexRefusesItsHolderWithTheLine)
{
    for (Caller caller : callers) {
        SCOPED_TRACE(cxx_test::caller_name(caller));
        Mutex m(false);
        int first = -1;
        int second = -1;
        std::string captured;
        int while_held = -1;
        cxx_test::run_in(caller, [&] {
            first = m.timedlock(cxx_test::deadline_in_ms(60000));
            platform_capture_debug_begin();
            second = m.timedlock(cxx_test::deadline_in_ms(60000));
            platform_capture_debug_end();
            captured = platform_captured_debug();
            while_held = trylock_elsewhere(m);
            m.unlock();
        });
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, kEBUSY);
        EXPECT_EQ(captured, double_lock_line);
        EXPECT_EQ(while_held, kEBUSY);
        // The refused lock added no level: one unlock freed it.
        EXPECT_EQ(trylock_elsewhere(m), 0);
    }
}

TEST(TimedLock, RecursiveNestingCountsEveryLevel)
{
    const int depth = 300;
    Mutex m(true);
    std::atomic<int> held{0};
    std::atomic<bool> unlock_rest{false};
    std::atomic<int> failures{0};
    cxx_test::Thread holder(Caller::created, [&] {
        for (int i = 0; i < depth; i++) {
            int r = i % 3 == 0 ? m.lock() : m.timedlock(cxx_test::deadline_in_ms(60000));
            if (r != 0)
                failures++;
        }
        held = depth;
        gthr_test::wait_until([&] { return unlock_rest.load(); });
        for (int i = 0; i < depth - 1; i++)
            m.unlock();
        held = 1;
        gthr_test::wait_until([&] { return !unlock_rest.load(); });
        m.unlock();
        held = 0;
    });
    ASSERT_EQ(holder.create_result(), 0);
    ASSERT_TRUE(gthr_test::wait_until([&] { return held.load() == depth; }));
    EXPECT_EQ(failures.load(), 0);
    int refused = -1;
    cxx_test::run_in(Caller::host, [&] { refused = m.timedlock(cxx_test::deadline_in_ms(30)); });
    EXPECT_EQ(refused, kETIMEDOUT);
    unlock_rest = true;
    ASSERT_TRUE(gthr_test::wait_until([&] { return held.load() == 1; }));
    EXPECT_EQ(trylock_elsewhere(m), kEBUSY);
    unlock_rest = false;
    holder.join();
    EXPECT_EQ(trylock_elsewhere(m), 0);
}

// A timed lock that napped on the thread's timer must not leave the timer's
// reply signal pending: the thread's next timed condition wait would end at
// once instead of at its deadline.
TEST(TimedLock, NextTimedWaitStillSleepsToItsDeadline)
{
    Mutex held_elsewhere(false);
    ASSERT_EQ(held_elsewhere.lock(), 0);
    int lock_result = -1;
    int wait_result = -1;
    int64_t deadline_ns = 0;
    int64_t returned_ns = 0;
    const uint32 sends = platform_calls(PS_SendIO);
    cxx_test::run_in(Caller::created, [&] {
        lock_result = held_elsewhere.timedlock(cxx_test::deadline_in_ms(40));
        __gthread_mutex_t m;
        __gthread_cond_t cond;
        __gthread_mutex_init(&m);
        __gthread_cond_init(&cond);
        __gthread_mutex_lock(&m);
        __gthread_time_t deadline = cxx_test::deadline_in_ms(80);
        deadline_ns = cxx_test::ns_of(deadline);
        wait_result = __gthread_cond_timedwait(&cond, &m, &deadline);
        returned_ns = cxx_test::now_ns();
        __gthread_mutex_unlock(&m);
    });
    EXPECT_EQ(lock_result, kETIMEDOUT);
    EXPECT_GT(platform_calls(PS_SendIO), sends + 1);
    EXPECT_EQ(wait_result, 0);
    EXPECT_GE(returned_ns, deadline_ns);
    held_elsewhere.unlock();
}


TEST(CondWaitRecursive, GivesUpOneLevelAndTakesItBack)
{
    for (int depth : {1, 2, 3}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        Mutex m(true);
        __gthread_cond_t cond;
        __gthread_cond_init(&cond);
        std::atomic<bool> ready{false};
        std::atomic<int> wait_result{-1};
        std::atomic<bool> one_level_left{false};
        std::atomic<bool> finish{false};
        // The waiter is queued once it sleeps in Wait: it notes the count
        // just before, when nothing else in the process waits for signals.
        std::atomic<uint32> waits{0};
        std::atomic<bool> counted{false};
        cxx_test::Thread waiter(Caller::created, [&] {
            for (int i = 0; i < depth; i++)
                m.lock();
            waits = platform_calls(PS_Wait);
            counted = true;
            int r = 0;
            while (r == 0 && !ready)
                r = __gthread_cond_wait_recursive(&cond, m.rec());
            wait_result = r;
            for (int i = 0; i < depth - 1; i++)
                m.unlock();
            one_level_left = true;
            gthr_test::wait_until([&] { return finish.load(); });
            m.unlock();
        });
        ASSERT_EQ(waiter.create_result(), 0);
        ASSERT_TRUE(gthr_test::wait_until([&] { return counted && platform_calls(PS_Wait) > waits; }));
        // While it waits the waiter keeps all levels but one.
        EXPECT_EQ(trylock_elsewhere(m), depth == 1 ? 0 : kEBUSY);
        ready = true;
        __gthread_cond_signal(&cond);
        ASSERT_TRUE(gthr_test::wait_until([&] { return one_level_left.load(); }));
        EXPECT_EQ(wait_result.load(), 0);
        // All levels came back: after depth - 1 unlocks it is still held.
        EXPECT_EQ(trylock_elsewhere(m), kEBUSY);
        finish = true;
        waiter.join();
        EXPECT_EQ(trylock_elsewhere(m), 0);
    }
}

TEST(CondWaitRecursive, CallerUnknownToTheRegistryIsRefused)
{
    // The registry comes up with this thread as its first record.
    ASSERT_EQ(__gthread_self(), 0);
    Mutex m(true);
    __gthread_cond_t cond;
    __gthread_cond_init(&cond);
    int result = -1;
    int while_held = -1;
    cxx_test::run_in(Caller::host, [&] {
        m.lock();
        m.lock();
        result = __gthread_cond_wait_recursive(&cond, m.rec());
        while_held = trylock_elsewhere(m);
        m.unlock();
        m.unlock();
    });
    EXPECT_EQ(result, 22);
    EXPECT_EQ(while_held, kEBUSY);
    // Nobody was queued: a signal finds no one to wake.
    const uint32 signals = platform_calls(PS_Signal);
    __gthread_cond_signal(&cond);
    EXPECT_EQ(platform_calls(PS_Signal), signals);
    EXPECT_EQ(trylock_elsewhere(m), 0);
}

} // namespace

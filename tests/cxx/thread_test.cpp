// std::thread in a program compiled with the layer's include directory:
// started, joined and detached by the layer, with the layer's identifiers;
// the main thread holds identifier 0 whoever reaches the registry first;
// and a thread the registry does not know never waits with the mutex held.

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "caller.h"
#include "gthr-amigaos.h"
#include "platform/testing.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using cxx_test::Caller;

// ---- the main thread holds identifier 0 ---------------------------------

// Each case runs in a fresh process, so in each the registry has seen
// nothing but what the support library's initialiser did before main.
// Whatever reaches the registry first, the main thread is record 0.
struct FirstUse {
    const char *name;
    std::function<__gthread_t()> reach; // returns the identifier that thread sees
};

void *self_of_host_thread(void *out)
{
    *static_cast<__gthread_t *>(out) = __gthread_self();
    return nullptr;
}

class MainThreadHoldsZero : public ::testing::TestWithParam<FirstUse> {};

TEST_P(MainThreadHoldsZero, WhoeverReachesTheRegistryFirst)
{
    const __gthread_t other = GetParam().reach();
    EXPECT_NE(other, 0);
    EXPECT_EQ(__gthread_self(), 0);
    EXPECT_NE(std::this_thread::get_id(), std::thread::id());
}

const FirstUse first_uses[] = {
    {"HostThreadAsksWhoItIs",
     [] {
         __gthread_t seen = 0;
         pthread_t host;
         if (pthread_create(&host, nullptr, self_of_host_thread, &seen) != 0)
             return __gthread_t(0);
         pthread_join(host, nullptr);
         return seen;
     }},
    {"StdThreadStartedFromAHostThread",
     [] {
         __gthread_t seen = 0;
         cxx_test::run_in(Caller::host, [&] {
             std::thread inner([&] { seen = __gthread_self(); });
             inner.join();
         });
         return seen;
     }},
    {"StdThreadWaitsOnACondition",
     [] {
         __gthread_t seen = 0;
         std::mutex m;
         std::condition_variable cv;
         std::thread waiter([&] {
             std::unique_lock<std::mutex> hold(m);
             cv.wait_for(hold, 1ms);
             seen = __gthread_self();
         });
         waiter.join();
         return seen;
     }},
};

INSTANTIATE_TEST_SUITE_P(FirstUse, MainThreadHoldsZero, ::testing::ValuesIn(first_uses),
                         [](const ::testing::TestParamInfo<FirstUse> &info) { return info.param.name; });

// ---- std::thread is the layer's ---------------------------------------------

TEST(StdThread, IsAProcessWithARegistryRecord)
{
    __gthread_t inside = -1;
    const uint32 processes = platform_calls(PS_CreateNewProc);
    std::atomic<bool> go{false};
    std::thread thread([&] {
        gthr_test::wait_until([&] { return go.load(); });
        inside = __gthread_self();
    });
    const __gthread_t handle = thread.native_handle();
    go = true;
    thread.join();
    EXPECT_EQ(platform_calls(PS_CreateNewProc), processes + 1);
    EXPECT_GT(handle, 0);
    EXPECT_EQ(inside, handle);
    EXPECT_FALSE(thread.joinable());
}

TEST(StdThread, UntimedWaitSleepsQueuedOnTheCondition)
{
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<bool> locked{false};
    std::atomic<uint32> waits_before{0};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> hold(m);
        waits_before = platform_calls(PS_Wait);
        locked = true;
        cv.wait(hold, [&] { return ready; });
    });
    // The waiter sleeps in Wait, queued: no nap, no poll.
    ASSERT_TRUE(gthr_test::wait_until([&] { return locked && platform_calls(PS_Wait) > waits_before; }));
    const uint32 signals = platform_calls(PS_Signal);
    {
        std::lock_guard<std::mutex> hold(m);
        ready = true;
    }
    cv.notify_one();
    waiter.join();
    EXPECT_GT(platform_calls(PS_Signal), signals);
}

TEST(StdThread, DetachedThreadRunsToTheEnd)
{
    std::atomic<bool> done{false};
    __gthread_t id = -1;
    {
        std::thread thread([&] { done = true; });
        id = thread.native_handle();
        thread.detach();
        EXPECT_FALSE(thread.joinable());
    }
    ASSERT_TRUE(gthr_test::wait_until([&] { return done.load(); }));
    EXPECT_GT(id, 0);
}

TEST(StdThread, InlineClassesOnTopRunOnTheLayer)
{
    auto self_in = [](std::function<__gthread_t()> run) { return run(); };
    const __gthread_t by_async = self_in([] {
        return std::async(std::launch::async, [] { return __gthread_self(); }).get();
    });
    const __gthread_t by_jthread = self_in([] {
        __gthread_t seen = -1;
        std::jthread thread([&](std::stop_token) { seen = __gthread_self(); });
        thread.join();
        return seen;
    });
    const __gthread_t by_packaged_task = self_in([] {
        std::packaged_task<__gthread_t()> task([] { return __gthread_self(); });
        std::future<__gthread_t> result = task.get_future();
        std::thread thread(std::move(task));
        thread.join();
        return result.get();
    });
    EXPECT_GT(by_async, 0);
    EXPECT_GT(by_jthread, 0);
    EXPECT_GT(by_packaged_task, 0);
    EXPECT_EQ(std::set<__gthread_t>({by_async, by_jthread, by_packaged_task}).size(), 3u);
}

// ---- failures are libstdc++'s system_errors --------------------------------

struct Failure {
    const char *name;
    std::errc expected;
    std::function<void()> provoke;
};

class StdThreadFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(StdThreadFailure, ThrowsTheSystemError)
{
    std::error_code caught;
    try {
        GetParam().provoke();
    } catch (const std::system_error &e) {
        caught = e.code();
    }
    EXPECT_EQ(caught, std::make_error_code(GetParam().expected));
}

const Failure failures[] = {
    {"JoinOfNoThread", std::errc::invalid_argument, [] { std::thread().join(); }},
    {"DetachOfNoThread", std::errc::invalid_argument, [] { std::thread().detach(); }},
    {"JoinOfItself", std::errc::resource_deadlock_would_occur,
     [] {
         std::thread thread;
         std::mutex m;
         std::exception_ptr inside;
         {
             std::lock_guard<std::mutex> hold(m);
             thread = std::thread([&] {
                 std::lock_guard<std::mutex> wait_for_assignment(m);
                 try {
                     thread.join();
                 } catch (...) {
                     inside = std::current_exception();
                 }
             });
         }
         // Wait for the thread through a copy of its handle: join() of the
         // object itself races with the inner call.
         __gthread_join(thread.native_handle(), nullptr);
         thread.detach();
         if (inside)
             std::rethrow_exception(inside);
     }},
    {"ProcessNotCreated", std::errc::not_enough_memory,
     [] {
         platform_fail_call(PS_CreateNewProc, 1);
         bool ran = false;
         std::thread thread([&] { ran = true; });
         thread.join();
     }},
};

INSTANTIATE_TEST_SUITE_P(Errors, StdThreadFailure, ::testing::ValuesIn(failures),
                         [](const ::testing::TestParamInfo<Failure> &info) { return info.param.name; });

// ---- identity ----------------------------------------------------------------

std::string printed(std::thread::id id)
{
    std::ostringstream out;
    out << id;
    return out.str();
}

TEST(ThreadIdentity, MainCreatedAndHostThreadsAreAllDistinct)
{
    const std::thread::id none;
    const std::thread::id main_id = std::this_thread::get_id();

    // Two of each kind alive at once, each reporting its id twice.
    std::mutex m;
    std::vector<std::thread::id> seen;
    std::vector<bool> stable;
    std::atomic<int> arrived{0};
    auto body = [&] {
        const std::thread::id first = std::this_thread::get_id();
        arrived++;
        gthr_test::wait_until([&] { return arrived.load() == 4; });
        std::lock_guard<std::mutex> hold(m);
        seen.push_back(first);
        stable.push_back(std::this_thread::get_id() == first);
    };
    std::thread a(body), b(body);
    const std::thread::id a_id = a.get_id();
    cxx_test::Thread host_a(Caller::host, body), host_b(Caller::host, body);
    ASSERT_EQ(host_a.create_result(), 0);
    ASSERT_EQ(host_b.create_result(), 0);
    a.join();
    b.join();
    host_a.join();
    host_b.join();

    ASSERT_EQ(seen.size(), 4u);
    seen.push_back(main_id);
    std::set<std::thread::id> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size());
    EXPECT_EQ(distinct.count(none), 0u);
    EXPECT_EQ(std::count(stable.begin(), stable.end(), true), 4);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a_id), 1);

    std::hash<std::thread::id> hash;
    std::set<std::size_t> hashes;
    for (std::thread::id id : seen)
        hashes.insert(hash(id));
    EXPECT_EQ(hashes.size(), seen.size());
    EXPECT_EQ(hash(main_id), hash(std::this_thread::get_id()));

    EXPECT_TRUE(none < main_id || main_id < none);
    EXPECT_FALSE(main_id < main_id);
}

// The target's libstdc++ takes this_thread::get_id() from the layer's
// header; this directory's support library maps the main thread the same.
TEST(ThreadIdentity, MainThreadIdIsTheLayerHeadersMappingOfIdentifierZero)
{
    ASSERT_EQ(__gthread_self(), 0);
    EXPECT_EQ(std::this_thread::get_id(), std::thread::id(__gthread_cxx_thread_id(0)));
    EXPECT_NE(std::thread::id(__gthread_cxx_thread_id(0)), std::thread::id());
    __gthread_t created = -1;
    std::thread thread([&] { created = __gthread_self(); });
    const std::thread::id outside = thread.get_id();
    thread.join();
    EXPECT_EQ(outside, std::thread::id(__gthread_cxx_thread_id(created)));
}

TEST(ThreadIdentity, NativeHandleIsTheLayerIdentifierAndPrintsAsIt)
{
    __gthread_t inside = -1;
    std::thread::id id_inside;
    std::atomic<bool> go{false};
    std::thread thread([&] {
        gthr_test::wait_until([&] { return go.load(); });
        inside = __gthread_self();
        id_inside = std::this_thread::get_id();
    });
    const std::thread::id outside = thread.get_id();
    const __gthread_t handle = thread.native_handle();
    go = true;
    thread.join();
    EXPECT_EQ(handle, inside);
    EXPECT_EQ(outside, id_inside);
    EXPECT_EQ(printed(outside), std::to_string(handle));
    EXPECT_NE(printed(std::this_thread::get_id()), printed(std::thread::id()));
    EXPECT_NE(printed(std::this_thread::get_id()), std::to_string(0));
}

// ---- threads the registry does not know ------------------------------------

// A host thread waits while the main thread holds on; the main thread must
// still get in while the waiter waits, and the waiter see the change it
// makes. A waiter that spun with the mutex held would keep the main thread
// out until the waiter's 120 s limit, and then report failure. A wait with
// nobody notifying ends at its deadline.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable_any cv_any;
    std::shared_timed_mutex rw;
    bool reader_held = false; // by the main thread
    bool flag = false;
    std::atomic<bool> waiting{false};
};

struct UnregisteredWait {
    const char *name;
    // The class's wait for the flag, up to limit; its result.
    std::function<bool(Shared &, std::chrono::milliseconds limit)> wait;
    // Polled by the main thread: true once it has got in beside the waiter.
    std::function<bool(Shared &)> got_in;
    // Then sets the flag (or lets go) and notifies.
    std::function<void(Shared &)> release;
};

bool flag_seen_under_lock(Shared &s)
{
    s.waiting = true;
    return s.flag;
}

bool mutex_taken_beside_waiter(Shared &s)
{
    return s.waiting && s.m.try_lock();
}

const UnregisteredWait unregistered_waits[] = {
    {"ConditionVariable",
     [](Shared &s, std::chrono::milliseconds limit) {
         std::unique_lock<std::mutex> hold(s.m);
         return s.cv.wait_for(hold, limit, [&] { return flag_seen_under_lock(s); });
     },
     mutex_taken_beside_waiter,
     [](Shared &s) {
         s.flag = true;
         s.m.unlock();
         s.cv.notify_all();
     }},
    {"ConditionVariableAny",
     [](Shared &s, std::chrono::milliseconds limit) {
         std::unique_lock<std::mutex> hold(s.m);
         return s.cv_any.wait_until(hold, std::chrono::steady_clock::now() + limit,
                                    [&] { return flag_seen_under_lock(s); });
     },
     mutex_taken_beside_waiter,
     [](Shared &s) {
         s.flag = true;
         s.m.unlock();
         s.cv_any.notify_all();
     }},
    {"SharedTimedMutex",
     [](Shared &s, std::chrono::milliseconds limit) {
         bool got = s.rw.try_lock_for(limit);
         if (got)
             s.rw.unlock();
         return got;
     },
     // A queued writer turns new readers away.
     [](Shared &s) {
         if (!s.rw.try_lock_shared())
             return true;
         s.rw.unlock_shared();
         return false;
     },
     [](Shared &s) {
         s.reader_held = false;
         s.rw.unlock_shared();
     }},
};

class UnregisteredThread : public ::testing::TestWithParam<UnregisteredWait> {
protected:
    void SetUp() override
    {
        state.rw.lock_shared();
        state.reader_held = true;
    }
    void TearDown() override
    {
        if (state.reader_held)
            state.rw.unlock_shared();
    }
    Shared state;
};

TEST_P(UnregisteredThread, GivesTheMutexUpWhileItWaits)
{
    const UnregisteredWait &c = GetParam();
    std::atomic<int> result{-1};
    cxx_test::Thread waiter(Caller::host, [&] { result = c.wait(state, 120s) ? 1 : 0; });
    ASSERT_EQ(waiter.create_result(), 0);
    ASSERT_TRUE(gthr_test::wait_until([&] { return c.got_in(state); }));
    EXPECT_EQ(result.load(), -1);
    c.release(state);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_P(UnregisteredThread, EndsItsWaitAtTheDeadline)
{
    const UnregisteredWait &c = GetParam();
    bool result = true;
    std::chrono::steady_clock::duration waited{};
    cxx_test::run_in(Caller::host, [&] {
        auto start = std::chrono::steady_clock::now();
        result = c.wait(state, 50ms);
        waited = std::chrono::steady_clock::now() - start;
    });
    EXPECT_FALSE(result);
    EXPECT_GE(waited, 50ms);
}

INSTANTIATE_TEST_SUITE_P(Waits, UnregisteredThread, ::testing::ValuesIn(unregistered_waits),
                         [](const ::testing::TestParamInfo<UnregisteredWait> &info) {
                             return info.param.name;
                         });

} // namespace

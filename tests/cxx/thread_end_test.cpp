// What the standard orders around a std::thread's life: its function sees
// the thread object complete (the constructor's end synchronizes with the
// function's start), its thread_local objects are destroyed before join()
// returns, and notify_all_at_thread_exit releases the lock and notifies
// after those destructors.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gthr-amigaos.h"

namespace {

// ---- the thread's own object ------------------------------------------------

// The member-thread pattern: the function reads the std::thread that is
// still being constructed by its creator.
struct MemberThread {
    std::thread::id seen_id;
    std::thread::native_handle_type seen_handle = 0;
    std::thread thread; // last: the function writes the members above

    MemberThread() : thread(&MemberThread::run, this) {}

    void run()
    {
        seen_id = thread.get_id();
        seen_handle = thread.native_handle();
    }
};

// Held on one processor, the creator and its new threads take turns, and
// a thread woken by its start often runs before its creator goes on.
class OneProcessor {
public:
    OneProcessor()
    {
        have_old_ = sched_getaffinity(0, sizeof(old_), &old_) == 0;
        const int cpu = sched_getcpu();
        if (!have_old_ || cpu < 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneProcessor()
    {
        if (have_old_)
            sched_setaffinity(0, sizeof(old_), &old_);
    }

private:
    cpu_set_t old_;
    bool have_old_ = false;
};

TEST(ThreadObject, FunctionSeesItsThreadsIdentity)
{
    const OneProcessor one_processor;
    const int rounds = 10;
    const int threads = 100;
    for (int round = 0; round < rounds; round++) {
        std::vector<std::unique_ptr<MemberThread>> members;
        for (int i = 0; i < threads; i++)
            members.emplace_back(new MemberThread);
        for (std::unique_ptr<MemberThread> &member : members) {
            const std::thread::id id = member->thread.get_id();
            const std::thread::native_handle_type handle = member->thread.native_handle();
            member->thread.join();
            EXPECT_EQ(member->seen_id, id);
            EXPECT_EQ(member->seen_handle, handle);
        }
    }
}

// ---- thread_local destructors before join() ------------------------------

std::mutex ends_lock;
std::vector<int> ends;            // the order the destructors ran in
std::vector<__gthread_t> ends_on; // the thread each ran on

void record_end(int which)
{
    std::lock_guard<std::mutex> hold(ends_lock);
    ends.push_back(which);
    ends_on.push_back(__gthread_self());
}

struct RecordsItsEnd {
    int which;
    explicit RecordsItsEnd(int w) : which(w) {}
    ~RecordsItsEnd() { record_end(which); }
};

// Function-local, so that each is made only when its function is called
// (namespace-scope ones of a file are all made at the first use of one).
RecordsItsEnd &first()
{
    thread_local RecordsItsEnd object(1);
    return object;
}

RecordsItsEnd &second()
{
    thread_local RecordsItsEnd object(2);
    return object;
}

RecordsItsEnd &third()
{
    thread_local RecordsItsEnd object(3);
    return object;
}

struct EndCase {
    const char *name;
    void (*body)();
    std::vector<int> order;
};

void touch_one() { first(); }

void touch_two()
{
    first();
    second();
}

void touch_three()
{
    touch_two();
    third();
}

void touch_none() {}

const EndCase end_cases[] = {
    {"One", touch_one, {1}},
    {"TwoInReverseOrder", touch_two, {2, 1}},
    {"ThreeInReverseOrder", touch_three, {3, 2, 1}},
    {"NoneTouched", touch_none, {}},
};

class ThreadLocalEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ThreadLocalEnd, DestroyedOnTheThreadBeforeJoinReturns)
{
    {
        std::lock_guard<std::mutex> hold(ends_lock);
        ends.clear();
        ends_on.clear();
    }
    std::thread thread(GetParam().body);
    const __gthread_t handle = thread.native_handle();
    thread.join();
    std::lock_guard<std::mutex> hold(ends_lock);
    EXPECT_EQ(ends, GetParam().order);
    EXPECT_EQ(ends_on, std::vector<__gthread_t>(GetParam().order.size(), handle));
}

INSTANTIATE_TEST_SUITE_P(Objects, ThreadLocalEnd, ::testing::ValuesIn(end_cases),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return info.param.name; });

// A detached thread destroys its thread_local objects too.
TEST(ThreadLocalEnd, DetachedThreadDestroysThem)
{
    {
        std::lock_guard<std::mutex> hold(ends_lock);
        ends.clear();
        ends_on.clear();
    }
    // The thread notifies after it has unlocked m and nobody can join it:
    // the condition must outlive the test. The lock is held first, so
    // that the thread can register its notification only once the wait
    // below has begun.
    static std::mutex m;
    static std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    std::thread thread([] {
        touch_one();
        std::notify_all_at_thread_exit(cv, std::unique_lock<std::mutex>(m));
    });
    thread.detach();
    cv.wait(lock, [] {
        std::lock_guard<std::mutex> hold(ends_lock);
        return !ends.empty();
    });
    std::lock_guard<std::mutex> hold(ends_lock);
    EXPECT_EQ(ends, std::vector<int>{1});
}

// ---- notify_all_at_thread_exit -----------------------------------------------

// The waiter holds the mutex until the thread has ended its function; the
// thread's lock is handed to its exit, which runs after the thread_local
// destructors: the waiter wakes with the mutex and both records.
TEST(NotifyAtThreadExit, UnlocksAndNotifiesAfterThreadLocalDestructors)
{
    {
        std::lock_guard<std::mutex> hold(ends_lock);
        ends.clear();
        ends_on.clear();
    }
    std::mutex m;
    std::condition_variable cv;
    bool function_done = false;
    std::unique_lock<std::mutex> lock(m);
    std::thread thread([&] {
        std::unique_lock<std::mutex> own(m);
        std::notify_all_at_thread_exit(cv, std::move(own));
        touch_two();
        function_done = true;
    });
    const __gthread_t handle = thread.native_handle();
    cv.wait(lock, [&] { return function_done; });
    {
        std::lock_guard<std::mutex> hold(ends_lock);
        EXPECT_EQ(ends, (std::vector<int>{2, 1}));
        EXPECT_EQ(ends_on, (std::vector<__gthread_t>{handle, handle}));
    }
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    thread.join();
    // The mutex is free: the thread's exit released it.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Several conditions, each with its own mutex, from one thread.
TEST(NotifyAtThreadExit, EveryRegisteredConditionIsNotified)
{
    const int count = 3;
    std::mutex ms[count];
    std::condition_variable cvs[count];
    bool done = false; // written under every mutex
    std::thread thread([&] {
        for (int i = 0; i < count; i++)
            std::notify_all_at_thread_exit(cvs[i], std::unique_lock<std::mutex>(ms[i]));
        done = true;
    });
    for (int i = 0; i < count; i++) {
        std::unique_lock<std::mutex> lock(ms[i]);
        cvs[i].wait(lock, [&] { return done; });
    }
    thread.join();
    for (std::mutex &m : ms) {
        EXPECT_TRUE(m.try_lock());
        m.unlock();
    }
}

// A promise's value set at thread exit makes the future ready after the
// thread's thread_local destructors and before join() returns.
TEST(PromiseAtThreadExit, ReadyAfterThreadLocalDestructorsBeforeJoinReturns)
{
    {
        std::lock_guard<std::mutex> hold(ends_lock);
        ends.clear();
        ends_on.clear();
    }
    // The host thread's own end is held back until the test has looked at
    // the future, so that what the host's thread storage does then cannot
    // make it ready in time. (This key is made before any of libstdc++'s,
    // so its destructor runs first.)
    static std::atomic<bool> looked{false};
    pthread_key_t hold_back;
    ASSERT_EQ(pthread_key_create(&hold_back,
                                 [](void *) {
                                     while (!looked.load())
                                         sched_yield();
                                 }),
              0);
    std::promise<int> value;
    std::future<int> future = value.get_future();
    bool ready_early = true;
    std::thread thread([&] {
        pthread_setspecific(hold_back, &looked);
        touch_one();
        value.set_value_at_thread_exit(7);
        ready_early = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    thread.join();
    const std::future_status status = future.wait_for(std::chrono::seconds(0));
    looked = true;
    EXPECT_FALSE(ready_early);
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
    std::lock_guard<std::mutex> hold(ends_lock);
    EXPECT_EQ(ends, (std::vector<int>{1}));
}

} // namespace

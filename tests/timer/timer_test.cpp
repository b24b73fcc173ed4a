// The per-thread timer, seen through timed waits whose deadline has just
// passed: what a failed open gives back and in which order, the retry by
// the next wait, reuse by later waits, callers without a record, and the
// release at the end of a created thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "../threads/thread_helpers.h"

namespace threads_test {
namespace {

// The releasing services, swapped for wrappers that note each call in
// order, for the whole of a test.
std::mutex released_lock;
std::vector<std::string> released;
// The wrappers forward through these pointers, so each must hold the original service before its
// wrapper goes into the interface table.
APTR (*real_close_device)(struct IORequest *);
void (*real_free_sys_object)(uint32, APTR);
void (*real_delete_msg_port)(struct MsgPort *);

// Set, CloseDevice takes longer than a DOS tick: a join that polled a
// `finished` set before the close would return while the close still runs.
std::atomic<bool> slow_close{false};

// Created threads call this while they end and the test's thread empties the list, so both sides
// take released_lock.
void note_release(const char *what)
{
    std::lock_guard<std::mutex> hold(released_lock);
    released.push_back(what);
}
APTR noted_close_device(struct IORequest *request)
{
    // The sleep comes before the note and the real call, so a join that returned too early would
    // find both the list and the live counts unsettled.
    if (slow_close)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    note_release("CloseDevice");
    return real_close_device(request);
}
void noted_free_sys_object(uint32 type, APTR object)
{
    // FreeSysObject takes other object types too; those are passed on without a note, so the list
    // holds the timer's request alone.
    if (type == ASOT_IOREQUEST)
        note_release("FreeSysObject");
    real_free_sys_object(type, object);
}
void noted_delete_msg_port(struct MsgPort *port)
{
    note_release("DeleteMsgPort");
    real_delete_msg_port(port);
}

// Swapping under the lock empties the list as it is read, so each call returns just the releases
// since the one before.
std::vector<std::string> take_released()
{
    std::lock_guard<std::mutex> hold(released_lock);
    std::vector<std::string> taken;
    taken.swap(released);
    return taken;
}

using Names = std::vector<std::string>;
// The order __gthread_close_timer keeps: the device is closed through the request, and the request
// names the port for its replies, so each goes before what it depends on.
const Names kFullClose = {"CloseDevice", "FreeSysObject", "DeleteMsgPort"};

// Counts of the whole process at one moment. Tests compare them with a baseline instead of zero,
// since the main thread's timer, once opened, stays open across tests.
struct Live {
    uint32 ports, requests, open_devices;
    static Live now()
    {
        return {platform_live(PO_MsgPort), platform_live(PO_IORequest), platform_live(PO_OpenDevice)};
    }
    bool operator==(const Live &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Live &l)
{
    return out << "{ports " << l.ports << ", requests " << l.requests << ", open devices "
               << l.open_devices << "}";
}

// What opening the timer asked for.
struct Made {
    uint32 ports, requests, opens;
    // Counts calls since the last platform_reset_calls, failed ones included: a refused
    // CreateMsgPort gives {1, 0, 0}.
    static Made since_reset()
    {
        return {platform_calls(PS_CreateMsgPort), platform_calls(PS_AllocSysObject),
                platform_calls(PS_OpenDevice)};
    }
    bool operator==(const Made &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Made &m)
{
    return out << "{CreateMsgPort " << m.ports << ", AllocSysObject " << m.requests
               << ", OpenDevice " << m.opens << "}";
}

// Each test runs with the three releasing services wrapped and an empty list of releases, and
// measures live objects against the counts taken at its start.
class Timer : public testing::Test {
protected:
    void SetUp() override
    {
        // The first call builds the registry and files its caller under identifier 0. Without that
        // record a timed wait on this thread would return -1.
        ASSERT_EQ(__gthread_self(), 0);  // the main thread is registered
        __gthread_mutex_init(&mutex_);
        baseline_ = Live::now();
        struct ExecIFace *e = exec();
        // Read the slots before the swaps below: afterwards they hold the wrappers, and a wrapper
        // forwarding to itself would never end.
        real_close_device = e->CloseDevice;
        real_free_sys_object = e->FreeSysObject;
        real_delete_msg_port = e->DeleteMsgPort;
        close_.emplace(e->CloseDevice, noted_close_device);
        free_.emplace(e->FreeSysObject, noted_free_sys_object);
        delete_.emplace(e->DeleteMsgPort, noted_delete_msg_port);
        take_released();
    }
    void TearDown() override
    {
        // A join returns as soon as the finished flag is set, while the process may still be on
        // its way out. The slots may change only once no such process is left.
        platform_wait_processes_ended();
        delete_.reset();
        free_.reset();
        close_.reset();
    }

    __gthread_mutex_t mutex_;
    Live baseline_;
    // Optional, because a Swap needs its slot when it is constructed and has to end inside
    // TearDown, not with the fixture object.
    std::optional<Swap<APTR (*)(struct IORequest *)>> close_;
    std::optional<Swap<void (*)(uint32, APTR)>> free_;
    std::optional<Swap<void (*)(struct MsgPort *)>> delete_;
};

struct Fault {
    const char *name;
    platform_service service;
    Made made;       // calls of the failed open
    Names releases;  // what the failed open gave back, in order
};

// Each row stops __gthread_open_timer one step later. With no port there is nothing to give back;
// with no request the port goes; with no device the request goes first, then the port.
const Fault kFaults[] = {
    {"Port", PS_CreateMsgPort, {1, 0, 0}, {}},
    {"Request", PS_AllocSysObject, {1, 1, 0}, {"DeleteMsgPort"}},
    {"Device", PS_OpenDevice, {1, 1, 1}, {"FreeSysObject", "DeleteMsgPort"}},
};

class TimerFault : public Timer, public testing::WithParamInterface<Fault> {};

// In a created thread, so that its end closes the timer the retry opened.
TEST_P(TimerFault, FailedOpenGivesBackWhatItMadeAndTheNextWaitOpensAgain)
{
    const Fault &fault = GetParam();
    // The counts are the process's: the test joins only once the thread is
    // done counting, so that the join's own calls stay out of them.
    std::atomic<bool> counted{false};
    __gthread_t id = spawn([&]() -> void * {
        EXPECT_EQ(__gthread_mutex_lock(&mutex_), 0);
        platform_reset_calls();
        platform_fail_call(fault.service, 1);
        // The -1 is the open's own error, returned by the timed wait before it queues the caller
        // or releases the mutex.
        EXPECT_EQ(timed_wait_past(&mutex_), -1);
        platform_fail_call(fault.service, 0);
        EXPECT_EQ(Made::since_reset(), fault.made);
        EXPECT_EQ(take_released(), fault.releases);
        EXPECT_EQ(Live::now(), baseline_);
        EXPECT_EQ(platform_calls(PS_CloseDevice), 0u) << "closed a device that never opened";
        EXPECT_EQ(platform_calls(PS_SendIO), 0u);
        // The thread's wait for its start signal came before the reset, so any Wait counted here
        // would belong to the failed timed wait.
        EXPECT_EQ(platform_calls(PS_Wait), 0u);
        EXPECT_EQ(trylock_elsewhere(&mutex_), kEBUSY) << "the failed wait let go of the mutex";

        platform_reset_calls();
        // The failed open left timer_port null, which is what the next open tests, so all three
        // steps run again. Expiry also returns 0: the result shows that the wait had a timer, not
        // that it was signalled.
        EXPECT_EQ(timed_wait_past(&mutex_), 0);
        EXPECT_EQ(Made::since_reset(), (Made{1, 1, 1}));
        EXPECT_EQ(take_released(), Names{});
        EXPECT_EQ(Live::now(), (Live{baseline_.ports + 1, baseline_.requests + 1,
                                     baseline_.open_devices + 1}));
        EXPECT_EQ(trylock_elsewhere(&mutex_), kEBUSY);
        EXPECT_EQ(__gthread_mutex_unlock(&mutex_), 0);
        counted = true;
        return nullptr;
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return counted.load(); }));
    join(id);
    EXPECT_EQ(Live::now(), baseline_);
    // The thread emptied the list after its second wait, so these three names come from its exit
    // sequence alone.
    EXPECT_EQ(take_released(), kFullClose);
    EXPECT_EQ(trylock_elsewhere(&mutex_), 0);
}

// The name becomes the end of the test's name, so each row needs its own, made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Open, TimerFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Timer, AThreadWhoseOpenFailedReleasesNothingMoreAtItsEnd)
{
    __gthread_t id = spawn([&]() -> void * {
        platform_fail_call(PS_OpenDevice, 1);
        EXPECT_EQ(timed_wait_past(), -1);
        return nullptr;
    });
    join(id);
    // Two names, not four: the failed open cleared both pointers, so the close in the exit
    // sequence finds nothing to release.
    EXPECT_EQ(take_released(), (Names{"FreeSysObject", "DeleteMsgPort"}));
    EXPECT_EQ(Live::now(), baseline_);
}

// Runs on the main thread, whose timer no exit sequence closes. The first count of {1, 1, 1} holds
// only if this thread has made no timed wait before in the process.
TEST_F(Timer, LaterWaitsReuseTheTimer)
{
    platform_reset_calls();
    EXPECT_EQ(timed_wait_past(), 0);
    EXPECT_EQ(Made::since_reset(), (Made{1, 1, 1}));
    for (int i = 0; i < 3; i++) {
        platform_reset_calls();
        EXPECT_EQ(timed_wait_past(), 0);
        EXPECT_EQ(Made::since_reset(), (Made{0, 0, 0})) << "wait " << i + 2;
        // Even a deadline that has passed sends a request, of 1 microsecond, and collects it with
        // WaitIO before the wait returns.
        EXPECT_EQ(platform_calls(PS_SendIO), 1u);
        EXPECT_EQ(platform_calls(PS_WaitIO), 1u);
    }
    // A deadline a little ahead is served by the same timer.
    platform_reset_calls();
    __gthread_cond_t cond;
    __gthread_cond_init(&cond);
    __gthread_time_t soon = deadline_in(2000);
    ASSERT_EQ(__gthread_mutex_lock(&mutex_), 0);
    EXPECT_EQ(__gthread_cond_timedwait(&cond, &mutex_, &soon), 0);
    EXPECT_EQ(__gthread_mutex_unlock(&mutex_), 0);
    EXPECT_EQ(Made::since_reset(), (Made{0, 0, 0}));
    EXPECT_EQ(take_released(), Names{});
    EXPECT_EQ(Live::now(), (Live{baseline_.ports + 1, baseline_.requests + 1,
                                 baseline_.open_devices + 1}));
}

// Mutexes work without a registry record, but opening the timer starts by looking the record up,
// so the wait returns -1 before it creates anything.
TEST_F(Timer, ACallerWithoutARecordGetsNoTimer)
{
    HostThread stranger;
    platform_reset_calls();
    EXPECT_EQ(stranger.run([&] {
        EXPECT_EQ(__gthread_mutex_lock(&mutex_), 0);
        int r = timed_wait_past(&mutex_);
        // The holder's own trylock is refused too: the semaphore nests, but the acquired count is
        // already 1, so the extra level goes back. Had the wait released the mutex, this would
        // return 0.
        EXPECT_EQ(__gthread_mutex_trylock(&mutex_), kEBUSY) << "the mutex is no longer held";
        EXPECT_EQ(__gthread_mutex_unlock(&mutex_), 0);
        return r;
    }), -1);
    EXPECT_EQ(Made::since_reset(), (Made{0, 0, 0}));
    EXPECT_EQ(platform_calls(PS_SendIO), 0u);
    EXPECT_EQ(Live::now(), baseline_);
    EXPECT_EQ(trylock_elsewhere(&mutex_), 0);
}

TEST_F(Timer, ACreatedThreadsTimerIsClosedBeforeJoinReturns)
{
    slow_close = true;
    const int n = 3;
    __gthread_t ids[n];
    for (__gthread_t &id : ids)
        id = spawn([]() -> void * {
            EXPECT_EQ(timed_wait_past(), 0);
            // The second wait reuses the first one's timer, so each thread still has a single
            // timer to close.
            EXPECT_EQ(timed_wait_past(), 0);
            return nullptr;
        });
    for (__gthread_t id : ids)
        join(id);
    EXPECT_EQ(Live::now(), baseline_);
    Names all = take_released();
    // The threads may close their timers side by side and mix their names, so only the total is
    // compared: 3 names for each of 3 threads, 9 in all.
    EXPECT_EQ(all.size(), kFullClose.size() * n);
    EXPECT_EQ(platform_calls(PS_CloseDevice), (uint32)n);
    // A single thread shows the order.
    __gthread_t one = spawn([]() -> void * {
        EXPECT_EQ(timed_wait_past(), 0);
        return nullptr;
    });
    join(one);
    EXPECT_EQ(take_released(), kFullClose);
    EXPECT_EQ(Live::now(), baseline_);
}

TEST_F(Timer, AThreadThatMadeNoTimedWaitReleasesNothing)
{
    platform_reset_calls();
    __gthread_t id = spawn([&]() -> void * {
        EXPECT_EQ(__gthread_mutex_lock(&mutex_), 0);
        EXPECT_EQ(__gthread_mutex_unlock(&mutex_), 0);
        return nullptr;
    });
    join(id);
    // Waiting for the process to end, beyond the join, brings a release made after the finished
    // flag into the counts too.
    platform_wait_processes_ended();
    EXPECT_EQ(platform_calls(PS_CloseDevice), 0u);
    EXPECT_EQ(platform_calls(PS_FreeSysObject), 0u);
    EXPECT_EQ(platform_calls(PS_DeleteMsgPort), 0u);
    EXPECT_EQ(take_released(), Names{});
}

}  // namespace
}  // namespace threads_test

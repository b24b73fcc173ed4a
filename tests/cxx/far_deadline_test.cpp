// Deadlines that libstdc++'s inline code narrows into __gthread_time_t's
// 32-bit seconds: seconds(INT32_MAX) from now, or sixty years ahead, lie
// past January 2038 and arrive wrapped. The timed locks must still wait
// for the holder's release, and the condition waits must sleep on one
// timer request for the whole wait until they are notified.

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gthr-amigaos.h"
#include "devices/timer.h"
#include "exec/execbase.h"
#include "proto/exec.h"
#include "platform/testing.h"
#include "support.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

const seconds SIXTY_YEARS(int64_t(60) * 365 * 24 * 3600);

struct ExecIFace *exec() { return (struct ExecIFace *)AbsExecBase->MainInterface; }

int64_t now_seconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// ---- the reading ----------------------------------------------------------

// Deadlines up to 2^31 s either way of now, wrapped into 32 bits, come back
// as they were meant; those past the layer's last second stop there.
TEST(NearestDeadline, ReadsTheSecondsNearestToNow)
{
    const int64_t half = int64_t(1) << 31;
    const int64_t aheads[] = {-half + 60, -3600, -1, 0, 1, 3600, SIXTY_YEARS.count(), half - 60};
    for (int64_t ahead : aheads) {
        const int64_t meant = now_seconds() + ahead;
        const __gthread_time_t narrowed = {int32_t(uint32_t(uint64_t(meant))), 123};
        const __gthread_time_t read = std::__gthr_amigaos_nearest_deadline(&narrowed);
        if (meant > INT32_MAX) {
            EXPECT_EQ(read.seconds, INT32_MAX) << ahead;
            EXPECT_EQ(read.nanoseconds, 999999999) << ahead;
        } else {
            EXPECT_EQ(read.seconds, meant) << ahead;
            EXPECT_EQ(read.nanoseconds, 123) << ahead;
        }
    }
}

// A time_point before the epoch that is not a whole second arrives with
// negative nanoseconds and has passed, whatever its wrapped seconds say:
// system_clock::time_point::min()'s read as 2102 by the seconds alone.
TEST(NearestDeadline, ReadsNegativeNanosecondsAsPassed)
{
    const int64_t min_seconds =
        std::chrono::duration_cast<seconds>(system_clock::time_point::min().time_since_epoch())
            .count();
    const int32_t wrapped[] = {int32_t(uint32_t(uint64_t(min_seconds))), -1, 0,
                               int32_t(now_seconds()), int32_t(now_seconds() + 3600)};
    for (int32_t secs : wrapped) {
        const __gthread_time_t narrowed = {secs, -854775808};
        const __gthread_time_t read = std::__gthr_amigaos_nearest_deadline(&narrowed);
        EXPECT_LT(read.seconds, 0) << secs;
    }
}

// ---- timed locks ---------------------------------------------------------

struct FarLock {
    const char *name;
    // Takes the mutex, held by another thread, with a far deadline.
    std::function<bool(std::timed_mutex &)> plain;
    std::function<bool(std::recursive_timed_mutex &)> recursive;
};

const FarLock far_locks[] = {
    {"ForInt32MaxSeconds",
     [](std::timed_mutex &m) { return m.try_lock_for(seconds(INT32_MAX)); },
     [](std::recursive_timed_mutex &m) { return m.try_lock_for(seconds(INT32_MAX)); }},
    {"UntilSixtyYearsOnTheSystemClock",
     [](std::timed_mutex &m) { return m.try_lock_until(system_clock::now() + SIXTY_YEARS); },
     [](std::recursive_timed_mutex &m) {
         return m.try_lock_until(system_clock::now() + SIXTY_YEARS);
     }},
    {"UntilSixtyYearsOnTheSteadyClock",
     [](std::timed_mutex &m) { return m.try_lock_until(steady_clock::now() + SIXTY_YEARS); },
     [](std::recursive_timed_mutex &m) {
         return m.try_lock_until(steady_clock::now() + SIXTY_YEARS);
     }},
};

class FarDeadlineLock : public ::testing::TestWithParam<FarLock> {};

// The waiter finds the mutex held and naps on its timer (a timer request
// goes out) or, when it misreads the deadline as passed, gives up at once;
// only then is the mutex released.
template <typename Mutex>
void waits_for_the_release(Mutex &m, const std::function<bool(Mutex &)> &take)
{
    m.lock();
    const uint32 requests = platform_calls(PS_SendIO);
    std::atomic<bool> done{false};
    bool taken = false;
    std::thread waiter([&] {
        taken = take(m);
        if (taken)
            m.unlock();
        done = true;
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return done || platform_calls(PS_SendIO) > requests; }));
    m.unlock();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST_P(FarDeadlineLock, TimedMutexWaitsForTheRelease)
{
    std::timed_mutex m;
    waits_for_the_release(m, GetParam().plain);
}

TEST_P(FarDeadlineLock, RecursiveTimedMutexWaitsForTheRelease)
{
    std::recursive_timed_mutex m;
    waits_for_the_release(m, GetParam().recursive);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, FarDeadlineLock, ::testing::ValuesIn(far_locks),
                         [](const ::testing::TestParamInfo<FarLock> &info) { return info.param.name; });

// Deadlines that have passed, system_clock's minimum among them, give up
// at once: no nap, so no timer request, and the mutex not taken. (The
// steady clock's minimum overflows in libstdc++'s own conversion to the
// system clock, which UBSan reports.)
struct PassedLock {
    const char *name;
    std::function<bool(std::timed_mutex &)> take;
};

const PassedLock passed_locks[] = {
    {"SystemClockMin",
     [](std::timed_mutex &m) { return m.try_lock_until(system_clock::time_point::min()); }},
    {"SteadyClockEpoch",
     [](std::timed_mutex &m) { return m.try_lock_until(steady_clock::time_point()); }},
    {"SystemClockEpoch",
     [](std::timed_mutex &m) { return m.try_lock_until(system_clock::time_point()); }},
    {"ASecondAgo",
     [](std::timed_mutex &m) { return m.try_lock_until(system_clock::now() - seconds(1)); }},
};

class PassedDeadlineLock : public ::testing::TestWithParam<PassedLock> {};

TEST_P(PassedDeadlineLock, GivesUpWithoutANap)
{
    std::timed_mutex m;
    m.lock();
    const uint32 requests = platform_calls(PS_SendIO);
    std::atomic<bool> done{false};
    bool taken = true;
    std::thread waiter([&] {
        taken = GetParam().take(m);
        done = true;
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return done || platform_calls(PS_SendIO) > requests; }));
    m.unlock();
    waiter.join();
    EXPECT_FALSE(taken);
    EXPECT_EQ(platform_calls(PS_SendIO), requests);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, PassedDeadlineLock, ::testing::ValuesIn(passed_locks),
                         [](const ::testing::TestParamInfo<PassedLock> &info) { return info.param.name; });

// ---- condition waits -----------------------------------------------------

struct FarWait {
    const char *name;
    int64_t ahead;  // seconds from now to the deadline
    std::function<bool(std::condition_variable &, std::unique_lock<std::mutex> &,
                       std::function<bool()>)>
        wait;
};

const FarWait far_waits[] = {
    {"ForInt32MaxSeconds", INT32_MAX,
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
        std::function<bool()> ready) { return cv.wait_for(lock, seconds(INT32_MAX), ready); }},
    {"UntilSixtyYearsOnTheSystemClock", SIXTY_YEARS.count(),
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
        std::function<bool()> ready) {
         return cv.wait_until(lock, system_clock::now() + SIXTY_YEARS, ready);
     }},
    {"UntilSixtyYearsOnTheSteadyClock", SIXTY_YEARS.count(),
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
        std::function<bool()> ready) {
         return cv.wait_until(lock, steady_clock::now() + SIXTY_YEARS, ready);
     }},
};

class FarDeadlineWait : public ::testing::TestWithParam<FarWait> {};

// The waiter sleeps on one request that runs to the deadline, or to the
// last second the layer's 32-bit deadline holds, whichever comes first; a
// deadline misread as passed shows as a short request and a second one.
TEST_P(FarDeadlineWait, SleepsOnOneRequestUntilNotified)
{
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<struct Task *> task{nullptr};
    bool woken = false;
    const int64_t start = now_seconds();
    const uint32 requests = platform_calls(PS_SendIO);
    std::thread waiter([&] {
        task = exec()->FindTask(nullptr);
        std::unique_lock<std::mutex> lock(m);
        woken = GetParam().wait(cv, lock, [&] { return ready; });
    });
    ASSERT_TRUE(gthr_test::wait_until([&] {
        return platform_calls(PS_SendIO) > requests + 1 ||
               (task != nullptr && platform_asleep_in_wait(task) &&
                platform_calls(PS_SendIO) > requests);
    }));
    const struct TimeVal delay = platform_last_timer_delay();
    {
        std::lock_guard<std::mutex> hold(m);
        ready = true;
    }
    cv.notify_one();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(platform_calls(PS_SendIO), requests + 1);
    const int64_t reach = std::min<int64_t>(start + GetParam().ahead, INT32_MAX) - start;
    EXPECT_GE(int64_t(delay.Seconds), reach - 60);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, FarDeadlineWait, ::testing::ValuesIn(far_waits),
                         [](const ::testing::TestParamInfo<FarWait> &info) { return info.param.name; });

struct PassedWait {
    const char *name;
    std::function<std::cv_status(std::condition_variable &, std::unique_lock<std::mutex> &)> wait;
};

const PassedWait passed_waits[] = {
    {"SystemClockMin",
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock) {
         return cv.wait_until(lock, system_clock::time_point::min());
     }},
    {"SteadyClockEpoch",
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock) {
         return cv.wait_until(lock, steady_clock::time_point());
     }},
    {"SystemClockEpoch",
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock) {
         return cv.wait_until(lock, system_clock::time_point());
     }},
    {"ASecondAgo",
     [](std::condition_variable &cv, std::unique_lock<std::mutex> &lock) {
         return cv.wait_until(lock, system_clock::now() - seconds(1));
     }},
};

class PassedDeadlineWait : public ::testing::TestWithParam<PassedWait> {};

// The wait times out on the shortest request; one that misreads the
// deadline as ahead sleeps on a long request instead, and is woken by the
// notification to fail the test rather than hang it.
TEST_P(PassedDeadlineWait, TimesOutAtOnce)
{
    std::mutex m;
    std::condition_variable cv;
    std::atomic<struct Task *> task{nullptr};
    std::atomic<bool> done{false};
    std::cv_status status = std::cv_status::no_timeout;
    std::thread waiter([&] {
        task = exec()->FindTask(nullptr);
        std::unique_lock<std::mutex> lock(m);
        status = GetParam().wait(cv, lock);
        done = true;
    });
    ASSERT_TRUE(gthr_test::wait_until(
        [&] { return done || (task != nullptr && platform_asleep_in_wait(task)); }));
    const bool slept = !done;
    {
        std::lock_guard<std::mutex> hold(m);
    }
    cv.notify_one();
    waiter.join();
    EXPECT_FALSE(slept);
    EXPECT_EQ(status, std::cv_status::timeout);
    const struct TimeVal delay = platform_last_timer_delay();
    EXPECT_EQ(delay.Seconds, 0u);
    EXPECT_LE(delay.Microseconds, 1u);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, PassedDeadlineWait, ::testing::ValuesIn(passed_waits),
                         [](const ::testing::TestParamInfo<PassedWait> &info) { return info.param.name; });

} // namespace

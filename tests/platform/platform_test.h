// Helpers shared by the platform's tests.

#ifndef GTHR_PLATFORM_TEST_H
#define GTHR_PLATFORM_TEST_H

#include <devices/timer.h>
#include <dos/dos.h>
#include <dos/dosextens.h>
#include <dos/dostags.h>
#include <exec/errors.h>
#include <exec/exec.h>
#include <exec/execbase.h>
#include <exec/exectags.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dos_library.h"
#include "self_exec.h"
#include "support.h"

namespace ptest {

inline struct ExecIFace *exec()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

inline struct DOSIFace *dos()
{
    return gthr_test::dos_library();
}

// A one-shot event between host threads.
class Event {
public:
    void set()
    {
        std::lock_guard<std::mutex> hold(m_);
        set_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait(hold, [this] { return set_; });
    }
    bool is_set()
    {
        std::lock_guard<std::mutex> hold(m_);
        return set_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Polls until the task sleeps in Wait (on any mask).
inline void wait_until_waiting(struct Task *task)
{
    ASSERT_TRUE(gthr_test::wait_until([&] { return platform_waiting_signals(task) != 0; }));
}

// Polls until the task sleeps on the semaphore.
inline void wait_until_blocked_on(struct Task *task, struct SignalSemaphore *sem)
{
    ASSERT_TRUE(gthr_test::wait_until([&] { return platform_waiting_semaphore(task) == sem; }));
}

// Death tests start while other threads (the timer, the watchdog) may run,
// so they run the program anew in the child (through qemu-user in the
// cross build) instead of going on in a forked copy.
class DeathTest : public ::testing::Test {
protected:
    void SetUp() override { gthr_test::use_reexecuting_death_tests(); }
};

}  // namespace ptest

#endif

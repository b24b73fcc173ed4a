// The clock seam: every sleep and every reading of time in the platform goes
// through these functions, on CLOCK_MONOTONIC; while a scenario runs
// (schedule/), its tasks read, sleep on and queue timer requests on the
// scenario's virtual clock instead: Delay, timer.device and the explorer
// all go through here.
// wallclock.cpp answers gettimeofday from here.

#include "clock.h"
#include "io.h"
#include "schedule/schedule.h"

#include <errno.h>
#include <time.h>

namespace host {

static timespec to_timespec(uint64_t ns)
{
    timespec ts;
    uint64_t seconds = ns / 1000000000u;
    if (seconds > 0x3FFFFFFFu)  // far enough, and within a 32-bit time_t
        seconds = 0x3FFFFFFFu;
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)(ns % 1000000000u);
    return ts;
}

uint64_t clock_now_ns()
{
    if (schedule_slot())
        return sched_now_ns();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void clock_sleep_ns(uint64_t ns)
{
    if (schedule_slot())
        return sched_sleep_ns(ns);
    timespec until = to_timespec(clock_now_ns() + ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

bool clock_timer_add(HostIO *io, uint64_t delay_us)
{
    if (!schedule_slot())
        return false;
    sched_timer_add(io, delay_us);
    return true;
}

bool clock_timer_abort(HostIO *io, bool *removed)
{
    if (!schedule_slot())
        return false;
    *removed = sched_timer_abort(io);
    return true;
}

void clock_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void clock_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns)
{
    if (deadline_ns == CLOCK_NEVER) {
        pthread_cond_wait(cond, mutex);
        return;
    }
    timespec until = to_timespec(deadline_ns);
    pthread_cond_timedwait(cond, mutex, &until);
}

}  // namespace host

// gettimeofday for the programs that explore scenarios
// (gthr_platform_wallclock, an object library): the wall clock the layer
// reads for its deadlines is the scenario's virtual clock while a scenario
// runs (schedule.cpp), and the real one, as the C library's, otherwise.

#include "schedule/schedule.h"

#include <sys/time.h>
#include <time.h>

namespace {

// The virtual clock's start, on the wall clock.
constexpr int64_t VIRTUAL_EPOCH_US = 1700000000ll * 1000000ll;

}  // namespace

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
    if (tz) {
        struct timezone *zone = static_cast<struct timezone *>(tz);
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    if (host::schedule_slot()) {
        int64_t us = VIRTUAL_EPOCH_US + (int64_t)(host::sched_now_ns() / 1000u);
        tv->tv_sec = (time_t)(us / 1000000);
        tv->tv_usec = (suseconds_t)(us % 1000000);
        return 0;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    return 0;
}

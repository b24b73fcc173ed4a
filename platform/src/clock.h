// The clock seam (clock.cpp): every sleep and every reading of time in the
// platform goes through here.

#ifndef PLATFORM_SRC_CLOCK_H
#define PLATFORM_SRC_CLOCK_H

#include <pthread.h>
#include <stdint.h>

namespace host {

struct HostIO;
uint64_t clock_now_ns();                                  // monotonic
void clock_sleep_ns(uint64_t ns);
// A timer request of a task on the virtual clock waits on that clock:
// true when the virtual clock took it (abort: and *removed whether it
// was still queued), false for a request of the timer thread.
bool clock_timer_add(HostIO *io, uint64_t delay_us);
bool clock_timer_abort(HostIO *io, bool *removed);
void clock_cond_init(pthread_cond_t *cond);               // a condition on that clock
constexpr uint64_t CLOCK_NEVER = ~(uint64_t)0;
// Waits on cond until signalled or until deadline_ns (CLOCK_NEVER: no limit).
void clock_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns);

}  // namespace host

#endif

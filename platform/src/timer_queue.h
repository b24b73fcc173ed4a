// timer.device's requests, as the I/O services and the schedule explorer
// hand them to it (devices/timer.cpp).

#ifndef PLATFORM_SRC_TIMER_QUEUE_H
#define PLATFORM_SRC_TIMER_QUEUE_H

#include "io.h"

#include <exec/devices.h>

namespace host {

extern struct Device timer_device;
void timer_add(HostIO *io, uint64_t delay_us);
bool timer_abort(HostIO *io);  // true when it took the request off the queue
// A queue of requests by deadline (earlier first, equal ones in the order
// they came); remove returns whether the request was on it.
void queue_insert(HostIO **head, HostIO *io);
bool queue_remove(HostIO **head, HostIO *io);

}  // namespace host

#endif

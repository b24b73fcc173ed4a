/*
 * Defines the units, commands and request record used to talk to timer.device.
 */
#ifndef DEVICES_TIMER_H
#define DEVICES_TIMER_H

#include <exec/types.h>
#include <exec/io.h>

#define TIMERNAME "timer.device"

#define UNIT_MICROHZ 0
#define UNIT_VBLANK 1
#define UNIT_ECLOCK 2
#define UNIT_WAITUNTIL 3
#define UNIT_WAITECLOCK 4

#define TR_ADDREQUEST (CMD_NONSTD)
#define TR_GETSYSTIME (CMD_NONSTD + 1)
#define TR_SETSYSTIME (CMD_NONSTD + 2)

struct TimeVal {
    uint32 Seconds;
    uint32 Microseconds;
};

/* The I/O request comes first, so a pointer to this record can be cast to struct IORequest * for
   SendIO or DoIO. */
struct TimeRequest {
    struct IORequest Request;
    struct TimeVal Time;
};

#endif

#ifndef INTERFACES_TIMER_H
#define INTERFACES_TIMER_H

/* timer.device's interface. The host platform provides none of its
   functions: requests (devices/timer.h) are all it serves. */

#include <exec/types.h>
#include <exec/interfaces.h>
#include <devices/timer.h>

struct TimerIFace {
    struct InterfaceData Data;
};

#endif

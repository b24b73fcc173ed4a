#ifndef EXEC_SEMAPHORES_H
#define EXEC_SEMAPHORES_H

#include <exec/nodes.h>
#include <exec/lists.h>
#include <exec/ports.h>
#include <exec/tasks.h>

/* The state word and its encoding are described in
   platform/src/exec/semaphores.cpp. The record stays within 40 bytes, with
   at most pointer alignment, so that a record embedding it with two bytes
   of its own fits 48. */
struct SignalSemaphore {
    ULONG ss_State;              /* host platform: futex word */
    ULONG ss_Magic;              /* host platform: written by InitSemaphore */
    struct Task *ss_Owner;       /* exclusive owner, or null */
    LONG ss_NestCount;           /* host platform: 32 bits; exclusive levels beyond the first */
    ULONG ss_Crowding;           /* host platform: contended shared obtains */
    /* host platform: the exclusion checker of debug builds (semaphore_holds.cpp) */
    ULONG ss_Holds;              /* HOLDS_EXCL while held exclusively, plus shared levels */
    ULONG ss_HoldDepth;          /* the exclusive holder's levels */
    struct Task *ss_HoldOwner;   /* the exclusive holder, or null */
};

#endif

#ifndef PLATFORM_TESTING_H
#define PLATFORM_TESTING_H

/* What tests use to observe and break the host platform. Nothing outside
   the tests calls these; the layer never does. All functions may be called
   from any thread. */

#include <exec/exec.h>
#include <dos/dos.h>
#include <devices/timer.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The signals every task starts with allocated: bits 0-15 belong to the
   system; CreateMsgPort and AllocSignal hand out bits 16-31. */
#define SYSTEM_SIGNALS 0x0000FFFFu

/* Fill patterns: AllocVec without MEMF_CLEAR and ItemPoolAlloc hand out
   memory filled with PLATFORM_POISON_NEW bytes; freed memory is filled with
   PLATFORM_POISON_FREED bytes. */
#define PLATFORM_POISON_NEW 0xA5
#define PLATFORM_POISON_FREED 0xDE

/* Every service the platform counts. */
enum platform_service {
    PS_AllocVec,
    PS_FreeVec,
    PS_AllocSysObject,   /* both AllocSysObject and AllocSysObjectTags */
    PS_FreeSysObject,
    PS_ItemPoolAlloc,
    PS_ItemPoolFree,
    PS_InitSemaphore,
    PS_ObtainSemaphore,
    PS_ObtainSemaphoreShared,
    PS_AttemptSemaphore,
    PS_AttemptSemaphoreShared,
    PS_ReleaseSemaphore,
    PS_FindTask,
    PS_Signal,
    PS_Wait,
    PS_SetSignal,
    PS_AllocSignal,
    PS_FreeSignal,
    PS_Reschedule,
    PS_OpenLibrary,
    PS_CloseLibrary,
    PS_GetInterface,
    PS_DropInterface,
    PS_CreateMsgPort,
    PS_DeleteMsgPort,
    PS_PutMsg,
    PS_GetMsg,
    PS_ReplyMsg,
    PS_WaitPort,
    PS_OpenDevice,
    PS_CloseDevice,
    PS_SendIO,
    PS_DoIO,
    PS_CheckIO,
    PS_AbortIO,
    PS_WaitIO,
    PS_DebugPrintF,
    PS_Input,
    PS_Output,
    PS_ErrorOutput,
    PS_SelectInput,
    PS_SelectOutput,
    PS_SelectErrorOutput,
    PS_Open,
    PS_Close,
    PS_Write,
    PS_FPuts,
    PS_CreateNewProc,    /* both CreateNewProc and CreateNewProcTags */
    PS_Delay,
    PS_COUNT
};

/* The service's name as the platform spells it ("AllocVec"). */
const char *platform_service_name(enum platform_service service);

/* Calls of a service since the start of the program or the last reset. */
uint32 platform_calls(enum platform_service service);
void platform_reset_calls(void);

/* Makes the nth call of the service from now on fail (n counts from 1; 0
   cancels). The call fails as the service reports running out: AllocVec,
   ItemPoolAlloc, AllocSysObject, CreateMsgPort, OpenLibrary, GetInterface,
   CreateNewProc return null, OpenDevice returns IOERR_OPENFAIL. Only the
   services that can fail may be armed; others are misuse. */
void platform_fail_call(enum platform_service service, uint32 n);
/* Every call of the service from the nth on fails (0 cancels). */
void platform_fail_from(enum platform_service service, uint32 n);

/* Live objects, for leak checks. */
enum platform_object {
    PO_Memory,      /* blocks from AllocVec */
    PO_ItemPool,
    PO_IORequest,
    PO_MsgPort,
    PO_OpenDevice,  /* requests with a device open on them */
    PO_Process,     /* created processes not yet ended */
    PO_OBJECT_COUNT
};
uint32 platform_live(enum platform_object object);
/* Bytes in blocks from AllocVec that have not been freed. */
uint64_t platform_live_bytes(void);
/* Bytes of memory the platform's task records hold: the bodies made so far
   (recycled from ended tasks to new ones) and the identity pages in use;
   a page whose tasks have all ended goes back to the host, its addresses
   still kept from new tasks. */
uint64_t platform_task_record_bytes(void);
/* Size asked for in the most recent AllocVec call. */
uint32 platform_last_allocvec_size(void);
/* Delay of the most recent TR_ADDREQUEST sent. */
struct TimeVal platform_last_timer_delay(void);

/* Debug output capture: while capturing, DebugPrintF writes into a buffer
   instead of standard error. end() stops capturing; text() returns what was
   captured (null-terminated; valid until the next begin, or until the next
   DebugPrintF while still capturing). */
void platform_capture_debug_begin(void);
void platform_capture_debug_end(void);
const char *platform_captured_debug(void);

/* With reuse on, a new process is placed at the address of the most
   recently ended one, if there is one. With reuse off (the default) no new
   task ever gets the address of one that has ended. */
void platform_reuse_process_addresses(BOOL on);

/* Waits until every process created so far has ended. */
void platform_wait_processes_ended(void);

/* Writes one line per known task to fd: its name or address, what it
   waits for (signal mask, semaphore) and the semaphores it holds: every
   shared hold, and the exclusive holds that some task waits for. */
void platform_dump_tasks(int fd);

/* What a task sleeps on right now: the signal mask of its Wait (0 while it
   does not wait for signals), and the semaphore it waits to obtain (null
   while it waits for none; set once the task's wait is registered on the
   semaphore, so the next release that frees it wakes the task). For tests
   that must act once another task is asleep. */
uint32 platform_waiting_signals(struct Task *task);
struct SignalSemaphore *platform_waiting_semaphore(struct Task *task);
/* Non-zero once the task's Wait has stopped spinning and sleeps (or is
   about to sleep) in the kernel, so that a signal must wake it. */
BOOL platform_asleep_in_wait(struct Task *task);

/* The stream is still open (any stream handed out by the platform: the
   standard ones, or from Open). */
BOOL platform_stream_is_open(BPTR fh);

/* ---- hold modes ---------------------------------------------------------

   How the task holds the semaphore right now. Exact for the caller's own
   task; for another task, exact only while that task stands still (in an
   explored schedule, where every other task waits for its turn). */
enum platform_hold {
    PLATFORM_HOLD_NONE,
    PLATFORM_HOLD_SHARED,
    PLATFORM_HOLD_EXCLUSIVE
};
enum platform_hold platform_hold_mode(struct Task *task, struct SignalSemaphore *sem);

/* Non-zero when the platform checks mutual exclusion at every semaphore
   hold (debug builds): an exclusive hold that meets any other hold of the
   same semaphore is reported as misuse the moment the second is granted. */
BOOL platform_exclusion_checked(void);

/* ---- the schedule explorer ------------------------------------------------

   platform_explore runs a scenario again and again, each time under a
   different schedule. The scenario's function is the main task of a fresh
   adopted thread; the processes it creates (CreateNewProc, so also the
   layer's threads) and the threads it starts with platform_scenario_thread
   are the scenario's other tasks. Only one of them runs at a time: every
   call of a service that synchronises tasks (semaphores, signals, ports
   and I/O, FindTask, Reschedule, Delay, process creation) is a point where
   the scheduler may switch to another (memory, library, stream and debug
   services are not), and a task that would sleep (Wait, a semaphore, WaitIO, Delay) gives its
   turn up instead until what it waits for has happened. Time is virtual:
   the clock (timer.device, Delay, gettimeofday) stands still while tasks
   run and jumps to the next pending timer when every task waits; firing a
   pending timer early is one of the scheduler's choices too.

   A schedule fails when the scenario returns false or calls
   platform_scenario_fail, when a task misuses the platform (the replay
   string is written to standard error before the abort), when every task
   waits and no timer is pending (deadlock), when it takes more than
   max_steps switches (livelock), or when it leaves a process, port, I/O
   request or open device behind. Exploring stops at the first failure;
   its tasks stay parked for good, so a program explores no further once a
   schedule has failed.

   Every exploration (and replay) first runs the scenario once in the
   plain order (each task runs until it waits), so that what the layer sets
   up on first use is in place before the counted schedules: a replay in a
   fresh process starts from the same state as the failing schedule did.
   Scenarios must leave the layer as they found it (join or detach their
   threads, keep their keys). Only scenario tasks may use the platform while
   a scenario runs. */

/* The platform's fast paths as a scenario runs them. Outside scenarios
   every path runs (and a semaphore turns biased once crowded); each
   exploration sets its own (options.paths; all off when zeroed), the same
   for every schedule of it and for its replay. With a path on, each step of
   its protocol that another task can observe is a switch point. */
struct platform_paths {
    BOOL spin;          /* Wait looks at its signal word before it sleeps (the spin, and the
                           probe at budget 0): a few looks, each a switch point, with the
                           sleep/signal handshake's steps (the sleep number, the handoff word,
                           asleep, the word's re-read; Signal's reads, its OR and its read of
                           asleep) switch points too */
    BOOL backoff;       /* an exclusive obtainer that finds the semaphore taken tries the word
                           again before it queues, each try after a switch point */
    BOOL bias;          /* reader bias, turned on at a semaphore's first shared obtain: a
                           reader's slot publish and its re-check of the bias, the compare-and-
                           swap that ends it, each held slot of the drain, a marked slot's
                           release and the gate's wake are switch points */
    BOOL handoff;       /* Signal hands the wake of a sleeper to the sleeper it woke before:
                           each compare-and-swap of the hand-off and the sleep-number read are
                           switch points, with the sleep/signal handshake's steps (see spin) */
    BOOL yield;         /* Reschedule also yields the host CPU (it is a switch point either
                           way) */
    BOOL timer_thread;  /* timer.device's requests run on its own thread against the real
                           clock; a scenario's run on its virtual clock, so an exploration
                           refuses this on */
    uint32 slot_lines;  /* with bias: the lines of reader slots the scenario's tasks share
                           (task i uses line i % slot_lines; 0: a line each) */
};

enum platform_strategy {
    PLATFORM_RANDOM,      /* each choice uniformly at random, from the seed */
    PLATFORM_PCT,         /* random priorities with depth - 1 changes */
    PLATFORM_EXHAUSTIVE   /* every schedule with at most `preemptions` */
};

struct platform_explore_options {
    enum platform_strategy strategy;
    uint32 schedules;     /* at most this many (0: 1000) */
    uint64_t seed;        /* random and PCT */
    uint32 depth;         /* PCT (0: 3) */
    uint32 preemptions;   /* exhaustive (0: 2; use PLATFORM_NO_PREEMPTIONS for none) */
    uint32 max_steps;     /* switch points per schedule (0: 100000) */
    const char *replay;   /* a failing schedule's replay string: run only it */
    struct platform_paths paths;  /* the fast paths the scenario runs */
};
#define PLATFORM_NO_PREEMPTIONS 0xFFFFFFFFu

struct platform_explore_result {
    BOOL failed;
    uint32 schedules;     /* schedules run, the warm-up not counted */
    BOOL exhausted;       /* exhaustive search covered every schedule in bound */
    uint64_t steps;       /* switch points, all schedules */
    char message[512];    /* why the schedule failed */
    char replay[256];     /* replays it, as options.replay */
    char dump[8192];      /* the tasks when it failed (platform_dump_tasks) */
};

/* Returns !failed. The scenario returns false when its invariant fails. */
BOOL platform_explore(BOOL (*scenario)(void *arg), void *arg,
                      const struct platform_explore_options *options,
                      struct platform_explore_result *result);

/* For scenario tasks: fails the schedule with the message (never returns). */
void platform_scenario_fail(const char *format, ...)
    __attribute__((format(printf, 1, 2), noreturn));

/* For scenario tasks: starts a host thread as a new task of the scenario
   (adopted, as a thread the platform did not start). It runs fn(arg) and
   ends its task when fn returns. */
struct Task *platform_scenario_thread(void (*fn)(void *arg), void *arg);
/* For scenario tasks: waits for a task of the scenario to end. */
void platform_scenario_wait(struct Task *task);
/* Times in this schedule that a scenario task has gone to sleep to obtain
   a semaphore (held by another task in a mode that excludes its request). */
uint32 platform_scenario_semaphore_waits(void);
/* True while the calling thread is a task of a running scenario. */
BOOL platform_scenario_running(void);

#ifdef __cplusplus
}
#endif

#endif

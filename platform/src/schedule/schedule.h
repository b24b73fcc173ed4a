// The hooks the services call for the schedule explorer (this folder).
//
// While platform_explore runs, the tasks of its scenario run one at a time:
// each service entry is a switch point, futex sleeps and wakes of scenario
// tasks are the scheduler's, and the clock is virtual (see engine.h).
// Off, it costs service entries nothing: they read entry_task.

#ifndef PLATFORM_SRC_SCHEDULE_SCHEDULE_H
#define PLATFORM_SRC_SCHEDULE_SCHEDULE_H

#include "../io.h"
#include "../tasks.h"

#include <platform/testing.h>

namespace host {

extern bool schedules_on __attribute__((visibility("hidden")));  // atomic; platform_explore writes it

inline bool scenario_running()
{
    return __atomic_load_n(&schedules_on, __ATOMIC_RELAXED);
}

void switch_point(SchedSlot *slot, enum platform_service service);
bool sched_futex_wait(uint32 *word, uint32 expected, uint32 bitset);
bool sched_futex_wake(uint32 *word, int count, uint32 bitset);
void sched_note_semaphore_wait(struct SignalSemaphore *sem, bool shared);
uint64_t sched_now_ns();
void sched_sleep_ns(uint64_t ns);
void sched_timer_add(HostIO *io, uint64_t delay_us);
bool sched_timer_abort(HostIO *io);
SchedSlot *sched_add_task(HostTask *task);     // a new task of the running scenario
void sched_task_started(SchedSlot *slot);      // the new task's thread waits for its turn
void sched_task_ended(SchedSlot *slot);        // the task has ended: the next one runs
void sched_task_not_started(SchedSlot *slot);  // its thread could not be started
void sched_misuse_report();                    // names the schedule before a misuse abort
void sched_note_biased(struct SignalSemaphore *sem);  // made biased: unbiased at the schedule's end
// A free, biased semaphore is made plain (exec/semaphore_bias.cpp).
void unbias_free(struct SignalSemaphore *sem);

// The services where another task may run: those that synchronise tasks
// or that another task can see (semaphores, signals, ports and I/O,
// FindTask, Reschedule, Delay, process creation). Memory, libraries,
// streams, signal allocation and debug output are not switch points: a
// switch there is the same as one at the next service that synchronises,
// and the calls a layer makes of them may depend on its history (a block
// of records every so many), which would make a replay in a fresh program
// take other choices.
constexpr bool switches_at(enum platform_service service)
{
    switch (service) {
    case PS_ObtainSemaphore:
    case PS_ObtainSemaphoreShared:
    case PS_AttemptSemaphore:
    case PS_AttemptSemaphoreShared:
    case PS_ReleaseSemaphore:
    case PS_FindTask:
    case PS_Signal:
    case PS_Wait:
    case PS_SetSignal:
    case PS_Reschedule:
    case PS_CreateMsgPort:
    case PS_DeleteMsgPort:
    case PS_PutMsg:
    case PS_GetMsg:
    case PS_ReplyMsg:
    case PS_WaitPort:
    case PS_OpenDevice:
    case PS_CloseDevice:
    case PS_SendIO:
    case PS_DoIO:
    case PS_CheckIO:
    case PS_AbortIO:
    case PS_WaitIO:
    case PS_CreateNewProc:
    case PS_Delay:
        return true;
    default:
        return false;
    }
}

// The fast paths the running scenario takes (platform_explore writes it
// while no scenario runs); outside scenarios every path is on. Sites ask
// paths() rather than whether a scenario runs.
extern struct platform_paths scenario_paths;
extern const struct platform_paths every_path;
inline const struct platform_paths &paths()
{
    return __builtin_expect(scenario_running(), 0) ? scenario_paths : every_path;
}

// A step of a fast path's protocol that another task can observe: a switch
// point while a scenario runs with that path on.
void sched_step();
inline void protocol_step(BOOL platform_paths::*path)
{
    if (__builtin_expect(scenario_running(), 0) && scenario_paths.*path)
        sched_step();
}
// The sleep/signal handshake's steps: switch points with spin or handoff on.
inline void handshake_step()
{
    if (__builtin_expect(scenario_running(), 0) && (scenario_paths.spin || scenario_paths.handoff))
        sched_step();
}
// Wait's looks at its signal word before it sleeps, in a scenario with spin on.
constexpr uint32 SCENARIO_SPINS = 2;

// The calling thread's scheduler slot while a scenario runs it, else null.
inline SchedSlot *schedule_slot()
{
    if (__builtin_expect(!scenario_running(), 1))
        return nullptr;
    HostTask *task = current_task;
    return task && task->body ? task->body->slot : nullptr;
}

}  // namespace host

#endif

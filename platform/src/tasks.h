// Tasks as the platform keeps them: the body a task uses while it lives,
// its identity, the task list, adoption of threads the platform did not
// start (exec/records.cpp, exec/tasks.cpp, exec/signals.cpp).

#ifndef PLATFORM_SRC_TASKS_H
#define PLATFORM_SRC_TASKS_H

#include <dos/dosextens.h>
#include <exec/semaphores.h>
#include <platform/testing.h>

#include <pthread.h>

namespace host {

// A task's place in the running scenario (schedule/): see schedule/schedule.h.
struct SchedSlot;

constexpr uint32 TASK_MAGIC = 0x5441534Bu;  // "TASK"
constexpr int MAX_SHARED_HOLDS = 64;

// One semaphore a task holds shared, with the task's depth.
struct SemHold {
    struct SignalSemaphore *sem;
    uint32 shared_depth;
    uintptr_t *reader_slot;  // the hold's reader slot, or null for a counted hold
};

struct HostTask;

// Entry code of a new process (NP_Entry): DOS calls it with the argument
// string, its length and the exec base; its result is the process's return
// code.
typedef int32 (*ProcessEntry)(STRPTR args, int32 length, APTR execbase);

constexpr int HANDOFF_CHAINS = 2;  // see the wake hand-offs in signals.cpp

// What a task uses while it lives. Recycled when the task ends: nothing
// outside the platform sees its address.
struct TaskBody {
    uint32 counts[PS_COUNT];  // written by the task only, read by the sums
    uint32 hold_count;
    SemHold holds[MAX_SHARED_HOLDS];
    struct SignalSemaphore *waiting_for;
    HostTask *next;  // task list, under task_list_lock
    HostTask *prev;
    TaskBody *free_next;  // free bodies, under task_list_lock
    uint32 bias_line;     // the task's line of reader slots (semaphore_bias.cpp)
    // Wake hand-offs (signals.cpp). handoff and sleeps are kept when the body
    // is recycled and are only ever read and written atomically, so that a
    // signaller that remembers a body finds no stale hand-off in it.
    uintptr_t handoff;    // HANDOFF_CLOSED, HANDOFF_OPEN or the task to wake
    uint32 sleeps;        // Wait's sleeps so far: which sleep handoff is open for
    TaskBody *woke[HANDOFF_CHAINS];     // the bodies this task woke last, a chain each,
    uint32 woke_sleep[HANDOFF_CHAINS];  // and the sleeps it woke
    uint32 woke_next;                   // the chain of its next hand-off
    uint32 spin_budget;   // Wait's spins before it sleeps (signals.cpp)
    uint32 spin_probe;
    BOOL created;         // started by CreateNewProc (else an adopted thread)
    SchedSlot *slot;      // its place in the running scenario, or null

    // Process start and end.
    ProcessEntry entry;
    BOOL close_input, close_output, close_error;
    char name[48];
};

// A task's identity: the Process callers see and what a Signal reads.
// Its address is never given to a new task once the task ends (unless a
// test turns address reuse on), and a late Signal finds a record that says
// it has ended. Identities are packed densely in chunks of their own, and
// the pages of ended ones go back to the host (records.cpp).
struct HostTask {
    struct Process proc;  // first: task, process and record share one address
    uint32 asleep;        // 1 while Wait sleeps on tc_SigRecvd (futex)
    TaskBody *body;       // null once the task has ended
};

extern pthread_mutex_t task_list_lock;
extern HostTask *task_list;
void task_list_insert(HostTask *task);   // under task_list_lock
void task_list_remove(HostTask *task);   // under task_list_lock; folds its counts
void bury_task(HostTask *task);          // under task_list_lock: recycles the body
HostTask *new_task_record();             // under task_list_lock: identity and body, or null
TaskBody *new_body();                    // under task_list_lock; null when out of memory
void identity_reused(HostTask *task);    // under task_list_lock: an ended identity given a new task
uint64_t task_record_bytes();            // under task_list_lock: memory held by task records

inline HostTask *task_of(struct Task *task)
{
    return reinterpret_cast<HostTask *>(task);
}
void init_task(HostTask *task, const char *name);
// Signal without counting; steps: its handshake's switch points (never
// under a lock of the platform's own).
void signal_task(HostTask *task, uint32 signals, bool steps = false);
BYTE alloc_signal(HostTask *task, LONG bit);
void free_signal(HostTask *task, LONG bit, const char *service);

extern constinit thread_local HostTask *current_task;
HostTask *adopt();
HostTask *new_adopted_record(const char *library, const char *service);  // listed, or misuse
void adopt_as(HostTask *task);   // the calling thread takes a task made for it
void end_adopted_task();         // ends the calling thread's adopted task now

// The calling thread's task, adopting the thread on its first call.
inline HostTask *self()
{
    HostTask *task = current_task;
    return task ? task : adopt();
}

}  // namespace host

#endif

// The schedule explorer's engine, shared by the files of this folder: the
// run record, the slots, the baton and the virtual clock (engine.cpp), the
// strategies (strategies.cpp), exploration and replay (explore.cpp). The
// hooks the services call are declared in schedule.h (hooks.cpp).
//
// The schedule explorer: the tasks of a scenario run one at a time, in an
// order the explorer chooses, on a virtual clock.
//
// Every task stays a host thread of its own, but only the one holding the
// baton runs: each SchedSlot has a word `go`, 1 while its task may run,
// and a task gives the baton up by clearing its own word, setting the next
// task's and waking it (plain futex calls, never the scheduler's own).
// Switches happen only where a task enters a service that synchronises
// (switch_point, from count(); see switches_at) or would sleep: so no
// task ever stops while it holds one of the platform's internal locks, and everything below is touched only by the
// baton holder (the run record, the slots, the virtual timer queue), or by
// the explorer while no task runs.
//
// A scenario task never sleeps in the kernel. futex_wait and futex_wake
// (futex.cpp) come here while schedules_on is set: a waiter is marked
// SLOT_FUTEX with its word and bitset, and a wake makes the first `count`
// matching waiters, in the order they began to wait, runnable again, as
// the kernel would. Delay marks the task SLOT_SLEEP until a virtual time;
// timer.device requests wait in the run's own queue, ordered by deadline.
// The clock moves only when a pending timer or sleeper is fired: when
// every task waits, the next one fires; while some task can run, firing
// the next one is one choice among running each runnable task.
//
// At each switch point the options are: the runnable tasks, the current
// one first, the others in the order they joined the scenario; then
// "advance the clock" if anything is pending. A task that has just called
// Reschedule is left out while any other task can run or anything is
// pending (so a task that polls with Reschedule lets the others on, in
// every schedule, rather than spinning through choice points of its own).
// A switch point with two options or more is a choice point; the strategy
// picks one position. Position 0 is the plain continuation, so a schedule
// is named exactly by its choice points whose position is not 0 (the "E"
// replay strings); random and PCT schedules are named by their seed. The
// exhaustive search counts a preemption for every choice that switches
// away from a task that could go on or lets time pass while one could.
// PCT gives the clock the lowest priority and a task that reschedules a
// priority below all others.

#ifndef PLATFORM_SRC_SCHEDULE_ENGINE_H
#define PLATFORM_SRC_SCHEDULE_ENGINE_H

#include "schedule.h"
#include "../io.h"
#include "../misuse.h"
#include "../tasks.h"

#include <stdarg.h>
#include <stdlib.h>

namespace host {

enum SlotState : uint32 {
    SLOT_RUNNABLE,
    SLOT_FUTEX,    // in futex_wait on word
    SLOT_SLEEP,    // in Delay until wake_at
    SLOT_TASKEND,  // in platform_scenario_wait for awaited
    SLOT_ENDED,
};

struct SchedSlot {
    uint32 go;
    uint32 index;
    SlotState state;
    HostTask *task;  // its identity, kept once the task has ended
    uint32 *word;
    uint32 bitset;
    uint64_t wait_seq;
    uint64_t wake_at;
    SchedSlot *awaited;
    int64_t priority;  // PCT
    bool yielded;      // called Reschedule at this switch point
    bool for_semaphore;  // its next futex wait is to obtain a semaphore
};

namespace schedule {

// A growable array of plain records, on malloc: the platform does not use
// the C++ library (the program it is linked into may not).
template <class T>
struct Array {
    T *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    size_t size() const { return count; }
    T &operator[](size_t i) { return items[i]; }
    const T &operator[](size_t i) const { return items[i]; }
    void clear() { count = 0; }
    void push_back(T v)
    {
        if (count == capacity) {
            size_t more = capacity ? capacity * 2 : 64;
            T *grown = static_cast<T *>(realloc(items, more * sizeof(T)));
            if (!grown)
                misuse("platform", "platform_explore", "host out of memory for the schedule");
            items = grown;
            capacity = more;
        }
        items[count++] = v;
    }
    void resize(size_t n, T fill)
    {
        while (count < n)
            push_back(fill);
        count = n;
    }
    void assign(const Array &other)
    {
        clear();
        for (size_t i = 0; i < other.size(); i++)
            push_back(other[i]);
    }
};

constexpr uint32 MAX_TASKS = 64;
constexpr uint64_t CLOCK_BASE_NS = 1000ull * 1000000000ull;        // virtual monotonic start

constexpr uint32 ADVANCE = 0xFFFF;

struct ChoicePoint {
    uint16 chosen;
    uint16 options;
    bool current_first;       // position 0 continues the current task
    bool clock_last;          // the last position advances the clock
    uint32 preemptions_before;
};

// Whether taking position pos preempts: switching away from a task that
// could go on, or letting time pass while some task could run.
inline bool preempts(const ChoicePoint &cp, uint32 pos)
{
    return (cp.current_first && pos != 0) || (cp.clock_last && pos + 1u == cp.options);
}

enum Mode { MODE_RANDOM, MODE_PCT, MODE_FORCED };

struct Run {
    SchedSlot slots[MAX_TASKS];
    uint32 tasks;
    uint32 live_tasks;
    uint64_t now_ns;
    uint64_t steps;
    uint64_t max_steps;
    uint64_t seq;
    HostIO *timers;
    uint32 semaphore_waits;
    uint32 number;  // of the schedule in its exploration, 0 for the warm-up
    uint32 done;  // futex: 1 once the schedule has ended
    bool failed;
    char message[512];
    char dump[8192];

    // The strategy of this schedule.
    Mode mode;
    uint64_t rng;
    uint64_t seed;          // random and PCT: names the schedule
    uint32 depth, pct_k;    // PCT
    Array<uint64_t> change_points;
    int64_t next_low_priority;
    int64_t clock_priority;
    Array<uint16> forced;  // MODE_FORCED: position per choice point
    Array<ChoicePoint> trail;
    uint32 preemptions;
    // Semaphores the schedule made biased: unbiased once it has ended, so
    // that every schedule (and a replay) starts with none biased.
    Array<struct SignalSemaphore *> biased;
};

// The scenario's state: written by the baton holder, or by the explorer
// while no task runs.
extern Run run;

// The strategy state that spans schedules.
struct Explorer {
    enum platform_strategy strategy;
    uint64_t seed;
    uint32 depth;
    uint32 bound;
    uint32 pct_k;
    Array<uint16> next_forced;  // exhaustive: the next schedule's prefix
};

// ---- engine.cpp ----------------------------------------------------------------

// Sleeps while *word == expected; wakes one sleeper on word. Plain futex
// calls: the baton never goes through the scheduler's own futex hooks.
void baton_wait(uint32 *word, uint32 expected);
void baton_wake(uint32 *word);
void dump_slots(int fd);
void finish_schedule();  // the schedule has ended: the explorer goes on
// Ends the schedule as failed with the message and parks the caller.
[[noreturn]] void vfail(const char *format, va_list ap);
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...);
bool advance_clock();
SchedSlot *pick(SchedSlot *me);
void reschedule(SchedSlot *me);  // the baton holder lets the schedule choose who runs
SchedSlot *new_slot(HostTask *task);
struct ThreadStart {
    HostTask *task;
    SchedSlot *slot;
    void (*fn)(void *);
    void *arg;
    BOOL (*scenario)(void *);
};
void start_thread(ThreadStart how);
SchedSlot *my_slot(const char *function);  // the caller's slot, or misuse

// ---- strategies.cpp --------------------------------------------------------------

uint64_t splitmix(uint64_t *state);
uint64_t random_below(uint64_t n);
uint32 choose(const uint32 *options, uint32 n, bool current_first);
void pct_lower(SchedSlot *me);
bool backtrack(Explorer *ex);

// ---- explore.cpp -----------------------------------------------------------------

void format_replay(char *out, size_t size);  // the running schedule's replay string

}  // namespace schedule
}  // namespace host

#endif

// The engine: the run record, the baton, the virtual clock and switching
// (see engine.h).

#include "engine.h"
#include "../io.h"
#include "../misuse.h"
#include "../sync.h"
#include "../tasks.h"
#include "../timer_queue.h"

#include <linux/futex.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host::schedule {

// Runs a scenario's tasks on real threads while a baton decides which of them may proceed. A task
// at a switch point calls reschedule, which asks pick for the next slot and, if that is another
// task, uses hand_over to set its go word and sleep on its own. Time is virtual: it moves when
// advance_clock fires a timer or wakes a sleeper. The shared run record is changed here without a
// lock, so these functions rely on the caller holding the baton. A failure records its message and
// dump, then signals run.done.
void baton_wait(uint32 *word, uint32 expected)
{
    // The kernel sleeps only if the word still equals expected, so a store and wake that land just
    // before this call are not lost. It can also return early, which is why callers loop.
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void baton_wake(uint32 *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

Run run;

void dump_slots(int fd)
{
    dprintf(fd, "virtual clock %llu ns after start, %llu switch points\n",
            (unsigned long long)(run.now_ns - CLOCK_BASE_NS), (unsigned long long)run.steps);
    for (uint32 i = 0; i < run.tasks; i++) {
        SchedSlot *s = &run.slots[i];
        dprintf(fd, "scenario task %u (%p): ", (unsigned)i, (void *)s->task);
        switch (s->state) {
        case SLOT_RUNNABLE:
            dprintf(fd, "runnable\n");
            break;
        case SLOT_FUTEX:
            dprintf(fd, "waits on word %p (bits 0x%x)\n", (void *)s->word, (unsigned)s->bitset);
            break;
        case SLOT_SLEEP:
            dprintf(fd, "sleeps until %llu ns\n",
                    (unsigned long long)(s->wake_at - CLOCK_BASE_NS));
            break;
        case SLOT_TASKEND:
            dprintf(fd, "waits for scenario task %u to end\n", (unsigned)s->awaited->index);
            break;
        case SLOT_ENDED:
            dprintf(fd, "ended\n");
            break;
        }
    }
    for (HostIO *io = run.timers; io; io = io->queue_next)
        dprintf(fd, "timer request %p due at %llu ns\n", (void *)request_of(io),
                (unsigned long long)(io->deadline_ns - CLOCK_BASE_NS));
}

void capture_dump()
{
    int fds[2];
    if (pipe(fds) != 0) {
        run.dump[0] = 0;
        return;
    }
    platform_dump_tasks(fds[1]);
    dump_slots(fds[1]);
    // Without this close, read would block after the last byte instead of returning 0.
    close(fds[1]);
    size_t n = 0;
    ssize_t got;
    // One byte stays free for the terminator; longer output is cut off.
    while (n < sizeof run.dump - 1 && (got = read(fds[0], run.dump + n, sizeof run.dump - 1 - n)) > 0)
        n += (size_t)got;
    run.dump[n] = 0;
    close(fds[0]);
}

void finish_schedule()
{
    // The store comes before the wake, and its release order makes message and dump visible to a
    // thread that loads done with acquire.
    at(run.done).store(1, std::memory_order_release);
    baton_wake(&run.done);
}

[[noreturn]] void vfail(const char *format, va_list ap)
{
    // Only the first failure is recorded; a later one keeps the existing message and dump.
    if (!run.failed) {
        vsnprintf(run.message, sizeof run.message, format, ap);
        capture_dump();
        run.failed = true;
    }
    finish_schedule();
    // This word stays 0, so the failing thread parks for good and never passes the baton on.
    static uint32 never = 0;
    for (;;)
        baton_wait(&never, 0);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfail(format, ap);
}

// ---- time --------------------------------------------------------------------

// Fires the earliest pending timer or sleeper; false when none is pending.
bool advance_clock()
{
    SchedSlot *sleeper = nullptr;
    for (uint32 i = 0; i < run.tasks; i++) {
        SchedSlot *s = &run.slots[i];
        if (s->state == SLOT_SLEEP && (!sleeper || s->wake_at < sleeper->wake_at))
            sleeper = s;
    }
    HostIO *io = run.timers;
    if (!io && !sleeper)
        return false;
    // Taking the head relies on the list being ordered by deadline. A tie goes to the timer: with
    // both due at 500, the request completes now and the sleeper waits for a later call.
    if (io && (!sleeper || io->deadline_ns <= sleeper->wake_at)) {
        // An overdue deadline leaves the clock alone, so virtual time never runs backwards.
        if (io->deadline_ns > run.now_ns)
            run.now_ns = io->deadline_ns;
        queue_remove(&run.timers, io);
        complete_request(io, 0);
    } else {
        if (sleeper->wake_at > run.now_ns)
            run.now_ns = sleeper->wake_at;
        sleeper->state = SLOT_RUNNABLE;
    }
    return true;
}

// ---- switching -------------------------------------------------------------------

// The baton holder me (runnable, waiting or ended) asks who runs next.
// Null when every task has ended.
SchedSlot *pick(SchedSlot *me)
{
    if (++run.steps > run.max_steps)
        fail("livelock: %llu switch points and the scenario has not ended",
             (unsigned long long)run.max_steps);
    pct_lower(me);
    bool yielded = me->yielded;
    // A yield counts for one pick only; the local copy keeps it in force across rescans.
    me->yielded = false;
    for (;;) {
        uint32 options[MAX_TASKS + 1];
        uint32 n = 0;
        bool pending = run.timers != nullptr;
        bool current_first = false;
        uint32 live = 0;
        for (uint32 i = 0; i < run.tasks; i++) {
            SchedSlot *s = &run.slots[i];
            // Tasks waiting for another's end are released here, before the options are gathered,
            // so they can be chosen in this same round.
            if (s->state == SLOT_TASKEND && s->awaited->state == SLOT_ENDED)
                s->state = SLOT_RUNNABLE;
            if (s->state == SLOT_SLEEP)
                pending = true;
            if (s->state != SLOT_ENDED)
                live++;
        }
        // The current task goes first: if task 1 asks and 0 to 2 are runnable, the options are 1,
        // 0, 2. After a yield they are 0, 2.
        if (me->state == SLOT_RUNNABLE && !yielded) {
            options[n++] = me->index;
            current_first = true;
        }
        for (uint32 i = 0; i < run.tasks; i++)
            if (run.slots[i].state == SLOT_RUNNABLE && &run.slots[i] != me)
                options[n++] = i;
        if (n == 0) {
            // A task that yields runs again only when nothing else can.
            if (me->state == SLOT_RUNNABLE && (!pending || !yielded))
                options[n++] = me->index;
            else if (me->state == SLOT_RUNNABLE && advance_clock())
                continue;
        }
        if (n == 0) {
            if (live == 0)
                return nullptr;
            if (!advance_clock())
                fail("deadlock: every task waits and no timer is pending");
            continue;
        }
        // Firing a timer competes with runnable tasks, so a timeout may strike before they get to
        // run. This is the extra entry in options.
        if (pending)
            options[n++] = ADVANCE;
        uint32 pos = n > 1 ? choose(options, n, current_first) : 0;
        if (options[pos] == ADVANCE) {
            advance_clock();
            continue;
        }
        return &run.slots[options[pos]];
    }
}

void hand_over(SchedSlot *me, SchedSlot *next)
{
    // Clear our word before setting the other: next may run and hand the baton back at once, and a
    // later clear would erase that and leave us asleep.
    at(me->go).store(0, std::memory_order_relaxed);
    at(next->go).store(1, std::memory_order_release);
    baton_wake(&next->go);
    while (at(me->go).load(std::memory_order_acquire) == 0)
        baton_wait(&me->go, 0);
}

void reschedule(SchedSlot *me)
{
    SchedSlot *next = pick(me);
    if (!next)
        fail("internal: a running task found every task ended");
    if (next != me)
        hand_over(me, next);
}

SchedSlot *new_slot(HostTask *task)
{
    if (run.tasks == MAX_TASKS)
        fail("a scenario may have at most %u tasks", (unsigned)MAX_TASKS);
    SchedSlot *s = &run.slots[run.tasks];
    memset(s, 0, sizeof *s);
    s->index = run.tasks++;
    s->state = SLOT_RUNNABLE;
    s->task = task;
    uint32 lines = scenario_paths.slot_lines;
    task->body->bias_line = lines ? s->index % lines : s->index;
    // Indexes stay below MAX_TASKS, so no two tasks tie even on equal draws. Adding depth keeps
    // the values below it free of starting priorities.
    if (run.mode == MODE_PCT)
        s->priority = (int64_t)run.depth + (int64_t)random_below(1u << 20) * MAX_TASKS + s->index;
    run.live_tasks++;
    return s;
}

void *scenario_thread_main(void *p)
{
    ThreadStart start = *static_cast<ThreadStart *>(p);
    free(p);
    adopt_as(start.task);
    sched_task_started(start.slot);
    if (start.scenario) {
        if (!start.scenario(start.arg))
            fail("the scenario's invariant does not hold");
    } else {
        start.fn(start.arg);
    }
    end_adopted_task();
    sched_task_ended(start.slot);
    return nullptr;
}

void start_thread(ThreadStart how)
{
    // The new thread may read its arguments after this function returns, so they go in a heap
    // block that the thread copies and frees.
    ThreadStart *start = static_cast<ThreadStart *>(malloc(sizeof how));
    if (!start)
        fail("the host has no memory to start a thread for the scenario");
    *start = how;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, scenario_thread_main, start);
    pthread_attr_destroy(&attr);
    if (err != 0)
        fail("the host cannot start a thread for the scenario (error %d)", err);
}

SchedSlot *my_slot(const char *function)
{
    SchedSlot *slot = schedule_slot();
    if (!slot)
        misuse("platform", function, "the caller is not a task of a running scenario");
    return slot;
}

}  // namespace host::schedule

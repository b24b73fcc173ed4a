// Controlled schedules: the tasks of a scenario run one at a time, in an
// order the explorer chooses, on a virtual clock.
//
// Every task stays a host thread of its own, but only the one holding the
// baton runs: each SchedSlot has a word `go`, 1 while its task may run,
// and a task gives the baton up by clearing its own word, setting the next
// task's and waking it (plain futex calls, never the scheduler's own).
// Switches happen only where a task enters a service that synchronises
// (switch_point, from count(); see switches_at) or would sleep: so no task ever stops while it holds one of the
// platform's internal locks, and everything below is touched only by the
// baton holder (the run record, the slots, the virtual timer queue), or by
// the explorer while no task runs.
//
// A scenario task never sleeps in the kernel. futex_wait and futex_wake
// (exec/base.cpp) come here while controlled is on: a waiter is marked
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

#include "internal.h"

#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace host {

constinit bool controlled __attribute__((visibility("hidden"))) = false;
constinit struct platform_paths scenario_paths = {};
constinit const struct platform_paths every_path = {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, 0};

namespace {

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

void baton_wait(uint32 *word, uint32 expected)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void baton_wake(uint32 *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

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

namespace {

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
bool preempts(const ChoicePoint &cp, uint32 pos)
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

Run run;
bool explored_failed = false;  // a failed schedule's tasks are parked for good

uint64_t splitmix(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t random_below(uint64_t n)
{
    return splitmix(&run.rng) % n;
}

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
    close(fds[1]);
    size_t n = 0;
    ssize_t got;
    while (n < sizeof run.dump - 1 && (got = read(fds[0], run.dump + n, sizeof run.dump - 1 - n)) > 0)
        n += (size_t)got;
    run.dump[n] = 0;
    close(fds[0]);
}

void format_replay(char *out, size_t size)
{
    switch (run.mode) {
    case MODE_RANDOM:
        snprintf(out, size, "R%llx", (unsigned long long)run.seed);
        return;
    case MODE_PCT:
        snprintf(out, size, "P%u.%u.%llx", (unsigned)run.depth, (unsigned)run.pct_k,
                 (unsigned long long)run.seed);
        return;
    case MODE_FORCED: {
        size_t n = (size_t)snprintf(out, size, "E");
        for (size_t i = 0; i < run.trail.size() && n < size; i++)
            if (run.trail[i].chosen != 0)
                n += (size_t)snprintf(out + n, size - n, "%s%zu.%u", n > 1 ? "," : "", i,
                                      (unsigned)run.trail[i].chosen);
        return;
    }
    }
}

void finish_schedule()
{
    at(run.done).store(1, std::memory_order_release);
    baton_wake(&run.done);
}

[[noreturn]] void vfail(const char *format, va_list ap)
{
    if (!run.failed) {
        vsnprintf(run.message, sizeof run.message, format, ap);
        capture_dump();
        run.failed = true;
    }
    finish_schedule();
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

// ---- strategies ------------------------------------------------------------

// options[0..n): slots or ADVANCE. Returns the position chosen.
uint32 choose(const uint32 *options, uint32 n, bool current_first)
{
    ChoicePoint cp = {0, (uint16)n, current_first, options[n - 1] == ADVANCE, run.preemptions};
    uint32 pos = 0;
    switch (run.mode) {
    case MODE_RANDOM:
        pos = (uint32)random_below(n);
        break;
    case MODE_PCT: {
        int64_t best = INT64_MIN;
        for (uint32 i = 0; i < n; i++) {
            int64_t p = options[i] == ADVANCE ? run.clock_priority : run.slots[options[i]].priority;
            if (p > best) {
                best = p;
                pos = i;
            }
        }
        break;
    }
    case MODE_FORCED:
        pos = run.trail.size() < run.forced.size() ? run.forced[run.trail.size()] : 0;
        if (pos >= n)
            fail("the replayed schedule does not fit this run (choice point %zu has %u options, "
                 "the replay asks for %u): the scenario is not deterministic",
                 run.trail.size(), (unsigned)n, (unsigned)pos);
        break;
    }
    cp.chosen = (uint16)pos;
    if (preempts(cp, pos))
        run.preemptions++;
    run.trail.push_back(cp);
    return pos;
}

void pct_lower(SchedSlot *me)
{
    if (run.mode != MODE_PCT || me->state == SLOT_ENDED)
        return;
    for (size_t i = 0; i < run.change_points.size(); i++)
        if (run.change_points[i] == run.steps)
            me->priority = (int64_t)i - (int64_t)run.depth;  // below every initial priority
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
    if (io && (!sleeper || io->deadline_ns <= sleeper->wake_at)) {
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
    me->yielded = false;
    for (;;) {
        uint32 options[MAX_TASKS + 1];
        uint32 n = 0;
        bool pending = run.timers != nullptr;
        bool current_first = false;
        uint32 live = 0;
        for (uint32 i = 0; i < run.tasks; i++) {
            SchedSlot *s = &run.slots[i];
            if (s->state == SLOT_TASKEND && s->awaited->state == SLOT_ENDED)
                s->state = SLOT_RUNNABLE;
            if (s->state == SLOT_SLEEP)
                pending = true;
            if (s->state != SLOT_ENDED)
                live++;
        }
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
    if (run.mode == MODE_PCT)
        s->priority = (int64_t)run.depth + (int64_t)random_below(1u << 20) * MAX_TASKS + s->index;
    run.live_tasks++;
    return s;
}

struct ThreadStart {
    HostTask *task;
    SchedSlot *slot;
    void (*fn)(void *);
    void *arg;
    BOOL (*scenario)(void *);
};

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
    SchedSlot *slot = controlled_slot();
    if (!slot)
        misuse("platform", function, "the caller is not a task of a running scenario");
    return slot;
}

}  // namespace

// ---- the platform's side -------------------------------------------------------

void sched_step()
{
    if (SchedSlot *slot = controlled_slot())
        reschedule(slot);
}

void sched_note_biased(struct SignalSemaphore *sem)
{
    run.biased.push_back(sem);
}

void switch_point(SchedSlot *slot, enum platform_service service)
{
    if (service == PS_Reschedule) {
        slot->yielded = true;
        if (run.mode == MODE_PCT)  // below every task, as the last to yield
            slot->priority = run.next_low_priority--;
    }
    reschedule(slot);
}

bool sched_futex_wait(uint32 *word, uint32 expected, uint32 bitset)
{
    SchedSlot *me = controlled_slot();
    if (!me)
        return false;
    bool for_semaphore = me->for_semaphore;
    me->for_semaphore = false;
    if (at(*word).load(std::memory_order_seq_cst) != expected)
        return true;
    if (for_semaphore)
        run.semaphore_waits++;
    me->state = SLOT_FUTEX;
    me->word = word;
    me->bitset = bitset;
    me->wait_seq = ++run.seq;
    reschedule(me);
    return true;
}

bool sched_futex_wake(uint32 *word, int count, uint32 bitset)
{
    while (count > 0) {
        SchedSlot *first = nullptr;
        for (uint32 i = 0; i < run.tasks; i++) {
            SchedSlot *s = &run.slots[i];
            if (s->state == SLOT_FUTEX && s->word == word && (s->bitset & bitset) &&
                (!first || s->wait_seq < first->wait_seq))
                first = s;
        }
        if (!first)
            break;
        first->state = SLOT_RUNNABLE;
        count--;
    }
    return true;
}

void sched_note_semaphore_wait(struct SignalSemaphore *, bool)
{
    if (SchedSlot *me = controlled_slot())
        me->for_semaphore = true;
}

uint64_t sched_now_ns()
{
    return run.now_ns;
}

void sched_sleep_ns(uint64_t ns)
{
    SchedSlot *me = my_slot("Delay");
    me->state = SLOT_SLEEP;
    me->wake_at = run.now_ns + ns;
    reschedule(me);
}

void sched_timer_add(HostIO *io, uint64_t delay_us)
{
    io->deadline_ns = run.now_ns + delay_us * 1000u;
    queue_insert(&run.timers, io);
}

bool sched_timer_abort(HostIO *io)
{
    return queue_remove(&run.timers, io);
}

SchedSlot *sched_add_task(HostTask *task)
{
    return new_slot(task);
}

void sched_task_started(SchedSlot *slot)
{
    while (at(slot->go).load(std::memory_order_acquire) == 0)
        baton_wait(&slot->go, 0);
}

void sched_task_ended(SchedSlot *slot)
{
    slot->state = SLOT_ENDED;
    run.live_tasks--;
    SchedSlot *next = pick(slot);
    if (!next) {
        finish_schedule();
        return;
    }
    at(next->go).store(1, std::memory_order_release);
    baton_wake(&next->go);
}

void sched_task_not_started(SchedSlot *slot)
{
    slot->state = SLOT_ENDED;
    run.live_tasks--;
}

void sched_misuse_report()
{
    if (!controlled_slot())
        return;
    char replay[256];
    format_replay(replay, sizeof replay);
    dprintf(2, "schedule: the misuse below happened in schedule %u of the exploration "
               "(0: the warm-up), replayed by GTHR_SCHEDULE=%s\n",
            (unsigned)run.number, replay);
    dump_slots(2);
}

}  // namespace host

// ---- the test API ------------------------------------------------------------------

using namespace host;

namespace {

struct Live {
    uint32 counts[4];
};
const enum platform_object checked_objects[4] = {PO_Process, PO_MsgPort, PO_IORequest,
                                                 PO_OpenDevice};

Live live_now()
{
    Live l;
    for (int i = 0; i < 4; i++)
        l.counts[i] = platform_live(checked_objects[i]);
    return l;
}

// The strategy state that spans schedules.
struct Explorer {
    enum platform_strategy strategy;
    uint64_t seed;
    uint32 depth;
    uint32 bound;
    uint32 pct_k;
    Array<uint16> next_forced;  // exhaustive: the next schedule's prefix
};

void begin_schedule(Mode mode, uint64_t seed, uint32 depth, uint32 pct_k,
                    const Array<uint16> *forced, uint64_t max_steps)
{
    run.tasks = 0;
    run.live_tasks = 0;
    run.now_ns = CLOCK_BASE_NS;
    run.steps = 0;
    run.max_steps = max_steps;
    run.seq = 0;
    run.timers = nullptr;
    run.semaphore_waits = 0;
    run.done = 0;
    run.failed = false;
    run.message[0] = 0;
    run.dump[0] = 0;
    run.mode = mode;
    run.seed = seed;
    run.rng = seed;
    run.depth = depth;
    run.pct_k = pct_k;
    run.change_points.clear();
    run.next_low_priority = -(int64_t)depth - 1;
    if (mode == MODE_PCT)
        for (uint32 i = 1; i < depth; i++)
            run.change_points.push_back(1 + random_below(pct_k ? pct_k : 1));
    // PCT lets time pass only when no task can run: a clock above some
    // task would starve it while another polls the clock.
    run.clock_priority = INT64_MIN + 1;
    if (forced)
        run.forced.assign(*forced);
    else
        run.forced.clear();
    run.trail.clear();
    run.preemptions = 0;
    run.biased.clear();
}

// Runs one schedule of the scenario to its end; false when it failed.
bool run_schedule(BOOL (*scenario)(void *), void *arg)
{
    Live before = live_now();
    HostTask *task = new_adopted_record("platform", "platform_explore");
    SchedSlot *slot = new_slot(task);
    task->body->slot = slot;
    slot->go = 1;
    start_thread(ThreadStart{task, slot, nullptr, arg, scenario});
    while (at(run.done).load(std::memory_order_acquire) == 0)
        baton_wait(&run.done, 0);
    if (run.failed)
        return false;
    for (size_t i = 0; i < run.biased.size(); i++)
        unbias_free(run.biased[i]);
    Live after = live_now();
    for (int i = 0; i < 4; i++)
        if (after.counts[i] != before.counts[i]) {
            static const char *const names[4] = {"processes", "message ports", "I/O requests",
                                                 "open devices"};
            snprintf(run.message, sizeof run.message,
                     "the schedule left %s behind (%u live before it, %u after)", names[i],
                     (unsigned)before.counts[i], (unsigned)after.counts[i]);
            run.failed = true;
            return false;
        }
    return true;
}

// Exhaustive: the next prefix after this run, or false when none is left.
bool backtrack(Explorer *ex)
{
    for (size_t i = run.trail.size(); i-- > 0;) {
        const ChoicePoint &cp = run.trail[i];
        if (cp.chosen + 1u >= cp.options ||
            cp.preemptions_before + (preempts(cp, cp.chosen + 1u) ? 1u : 0u) > ex->bound)
            continue;
        ex->next_forced.clear();
        for (size_t j = 0; j < i; j++)
            ex->next_forced.push_back(run.trail[j].chosen);
        ex->next_forced.push_back((uint16)(cp.chosen + 1u));
        return true;
    }
    return false;
}

bool parse_replay(const char *s, Mode *mode, uint64_t *seed, uint32 *depth, uint32 *k,
                  Array<uint16> *forced)
{
    char *end = nullptr;
    switch (s[0]) {
    case 'R':
        *mode = MODE_RANDOM;
        *seed = strtoull(s + 1, &end, 16);
        return end && *end == 0 && end != s + 1;
    case 'P': {
        *mode = MODE_PCT;
        *depth = (uint32)strtoul(s + 1, &end, 10);
        if (*end != '.')
            return false;
        *k = (uint32)strtoul(end + 1, &end, 10);
        if (*end != '.')
            return false;
        *seed = strtoull(end + 1, &end, 16);
        return *end == 0;
    }
    case 'E': {
        *mode = MODE_FORCED;
        const char *p = s + 1;
        while (*p) {
            unsigned long at_point = strtoul(p, &end, 10);
            if (*end != '.' || at_point > 1000000)
                return false;
            unsigned long pos = strtoul(end + 1, &end, 10);
            if (pos == 0 || pos > MAX_TASKS || (*end != ',' && *end != 0))
                return false;
            if (forced->size() > at_point)
                return false;
            forced->resize(at_point, 0);
            forced->push_back((uint16)pos);
            p = *end ? end + 1 : end;
        }
        return true;
    }
    default:
        return false;
    }
}

void report(struct platform_explore_result *result)
{
    result->failed = TRUE;
    snprintf(result->message, sizeof result->message, "%s", run.message);
    snprintf(result->dump, sizeof result->dump, "%s", run.dump);
    format_replay(result->replay, sizeof result->replay);
}

}  // namespace

extern "C" BOOL platform_explore(BOOL (*scenario)(void *), void *arg,
                                 const struct platform_explore_options *options,
                                 struct platform_explore_result *result)
{
    if (!scenario || !options || !result)
        misuse("platform", "platform_explore", "scenario, options and result are required");
    if (controlled_slot() || scenario_running())
        misuse("platform", "platform_explore", "a scenario is already running");
    memset(result, 0, sizeof *result);
    if (explored_failed) {
        result->failed = TRUE;
        snprintf(result->message, sizeof result->message,
                 "an earlier schedule of this program failed; its tasks are still parked");
        return FALSE;
    }
    static Explorer ex;
    ex.next_forced.clear();
    ex.strategy = options->strategy;
    ex.seed = options->seed;
    ex.depth = options->depth ? options->depth : 3;
    ex.bound = options->preemptions == PLATFORM_NO_PREEMPTIONS ? 0
               : options->preemptions ? options->preemptions
                                      : 2;
    ex.pct_k = 0;
    uint32 schedules = options->schedules ? options->schedules : 1000;
    if (options->paths.timer_thread)
        misuse("platform", "platform_explore",
               "a scenario's requests run on its virtual clock, not on the timer thread");
    uint64_t max_steps = options->max_steps ? options->max_steps : 100000;

    Mode replay_mode = MODE_FORCED;
    uint64_t replay_seed = 0;
    uint32 replay_depth = 0, replay_k = 0;
    static Array<uint16> replay_forced;
    replay_forced.clear();
    bool replaying = options->replay && options->replay[0];
    if (replaying && !parse_replay(options->replay, &replay_mode, &replay_seed, &replay_depth,
                                   &replay_k, &replay_forced))
        misuse("platform", "platform_explore", "\"%s\" is not a replay string", options->replay);

    scenario_paths = options->paths;
    __atomic_store_n(&controlled, true, __ATOMIC_SEQ_CST);
    bool ok = true;
    // The warm-up: the plain order, once.
    begin_schedule(MODE_FORCED, 0, 0, 0, nullptr, max_steps);
    run.number = 0;
    ok = run_schedule(scenario, arg);
    result->steps += run.steps;
    ex.pct_k = (uint32)run.steps + 1;
    uint64_t seeds = ex.seed;
    for (uint32 k = 0; ok && k < schedules; k++) {
        uint32 number = k + 1;
        if (replaying) {
            if (k > 0)
                break;
            begin_schedule(replay_mode, replay_seed, replay_depth, replay_k, &replay_forced,
                           max_steps);
        } else {
            switch (ex.strategy) {
            case PLATFORM_RANDOM:
                begin_schedule(MODE_RANDOM, splitmix(&seeds), 0, 0, nullptr, max_steps);
                break;
            case PLATFORM_PCT:
                begin_schedule(MODE_PCT, splitmix(&seeds), ex.depth, ex.pct_k, nullptr, max_steps);
                break;
            case PLATFORM_EXHAUSTIVE:
                begin_schedule(MODE_FORCED, 0, 0, 0, &ex.next_forced, max_steps);
                break;
            default:
                misuse("platform", "platform_explore", "unknown strategy %d", (int)ex.strategy);
            }
        }
        run.number = number;
        ok = run_schedule(scenario, arg);
        result->schedules++;
        result->steps += run.steps;
        if (ok && !replaying && ex.strategy == PLATFORM_EXHAUSTIVE && !backtrack(&ex)) {
            result->exhausted = TRUE;
            break;
        }
        if (ok && run.steps + 1 > ex.pct_k)
            ex.pct_k = (uint32)run.steps + 1;
    }
    if (!ok) {
        report(result);
        // A schedule that failed inside its tasks leaves them parked.
        if (run.live_tasks > 0)
            explored_failed = true;
    }
    __atomic_store_n(&controlled, false, __ATOMIC_SEQ_CST);
    return ok ? TRUE : FALSE;
}

extern "C" void platform_scenario_fail(const char *format, ...)
{
    my_slot("platform_scenario_fail");
    va_list ap;
    va_start(ap, format);
    vfail(format, ap);
}

extern "C" struct Task *platform_scenario_thread(void (*fn)(void *), void *arg)
{
    SchedSlot *me = my_slot("platform_scenario_thread");
    HostTask *task = new_adopted_record("platform", "platform_scenario_thread");
    SchedSlot *slot = new_slot(task);
    task->body->slot = slot;
    start_thread(ThreadStart{task, slot, fn, arg, nullptr});
    reschedule(me);
    return &task->proc.pr_Task;
}

extern "C" void platform_scenario_wait(struct Task *task)
{
    SchedSlot *me = my_slot("platform_scenario_wait");
    SchedSlot *target = nullptr;
    for (uint32 i = 0; i < run.tasks; i++)
        if (&run.slots[i].task->proc.pr_Task == task)
            target = &run.slots[i];
    if (!target)
        misuse("platform", "platform_scenario_wait", "%p is not a task of this scenario",
               (void *)task);
    if (target->state != SLOT_ENDED) {
        me->state = SLOT_TASKEND;
        me->awaited = target;
    }
    reschedule(me);
}

extern "C" uint32 platform_scenario_semaphore_waits(void)
{
    my_slot("platform_scenario_semaphore_waits");
    return run.semaphore_waits;
}

extern "C" BOOL platform_scenario_running(void)
{
    return controlled_slot() != nullptr;
}

// Exploration and replay: platform_explore runs a scenario's schedules one
// after another, replay strings name them, and the calls a scenario's
// tasks make of the explorer (see engine.h).

#include "engine.h"
#include "../misuse.h"
#include "../sync.h"
#include "../tasks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace host::schedule {

// Runs a scenario again and again, each time in another order of its tasks, until a schedule
// fails, the wanted number is reached or the search has nothing left. platform_explore first makes
// one plain run to measure its steps; then begin_schedule resets the shared run record for each
// schedule, and run_schedule starts the first task and sleeps until run.done is set. A failure is
// copied out with a replay string, which parse_replay turns back into a mode and its parameters.
// Scenario tasks make the platform_scenario_ calls while they hold the baton.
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
        // Choices of position 0 are left out, so positions 0, 2, 0, 1 give "E1.2,3.1" and the
        // plain order is just "E". snprintf returns the length it wanted to write, so n can pass
        // size; the loop then stops before size - n wraps around.
        for (size_t i = 0; i < run.trail.size() && n < size; i++)
            if (run.trail[i].chosen != 0)
                n += (size_t)snprintf(out + n, size - n, "%s%zu.%u", n > 1 ? "," : "", i,
                                      (unsigned)run.trail[i].chosen);
        return;
    }
    }
}

}  // namespace host::schedule

// ---- the test API ------------------------------------------------------------------

using namespace host;
using namespace host::schedule;

namespace {

bool explored_failed = false;  // a failed schedule's tasks are parked for good

struct Live {
    uint32 counts[4];
};
// The index is shared with Live::counts and with the names in run_schedule's message, so all three
// must keep the same order.
const enum platform_object checked_objects[4] = {PO_Process, PO_MsgPort, PO_IORequest,
                                                 PO_OpenDevice};

Live live_now()
{
    Live l;
    for (int i = 0; i < 4; i++)
        l.counts[i] = platform_live(checked_objects[i]);
    return l;
}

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
    // The generator has to be seeded before the change points are drawn below, or a replay of this
    // seed would draw others.
    run.rng = seed;
    run.depth = depth;
    run.pct_k = pct_k;
    run.change_points.clear();
    // Depth 3 gives two change points, whose priorities in pct_lower are -3 and -2. Tasks that
    // yield get -4, then -5 and so on, so they stay below both.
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
    // The slot has to be in the task's body before its thread starts, since schedule_slot looks
    // for it there.
    task->body->slot = slot;
    slot->go = 1;
    start_thread(ThreadStart{task, slot, nullptr, arg, scenario});
    while (at(run.done).load(std::memory_order_acquire) == 0)
        baton_wait(&run.done, 0);
    // The tasks of a failed schedule may be parked while they still own objects, so the live
    // counts are not compared for it.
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
            // Position 0 is never written, so it is refused. MAX_TASKS itself is allowed: 64
            // runnable tasks take positions 0 to 63 and the clock takes 64.
            if (pos == 0 || pos > MAX_TASKS || (*end != ',' && *end != 0))
                return false;
            // Choice points must rise strictly. "E1.2,3.1" becomes 0, 2, 0, 1: after point 1 the
            // array holds two entries, so another point 1 is refused, while point 3 first fills
            // point 2 with 0.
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
    if (schedule_slot() || scenario_running())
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
    // Zero in the options means the default of 2, so a bound of no preemptions needs a value of
    // its own.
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

    // The paths are stored before the flag is set, because paths() and protocol_step read them
    // once they see it.
    scenario_paths = options->paths;
    __atomic_store_n(&schedules_on, true, __ATOMIC_SEQ_CST);
    bool ok = true;
    // The warm-up: the plain order, once.
    begin_schedule(MODE_FORCED, 0, 0, 0, nullptr, max_steps);
    // The warm-up comes before a replay too. It takes position 0 at each choice point, so a
    // failure here is reported as "E"; the loop below is then skipped and result->schedules stays
    // 0.
    run.number = 0;
    ok = run_schedule(scenario, arg);
    result->steps += run.steps;
    // A warm-up of 40 steps gives 41, and begin_schedule then draws change points from 1 to 41, so
    // each step of such a run can be one.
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
                // Each schedule gets its own seed from the chain that options->seed starts, so it
                // can be replayed without those before it.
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
        // backtrack reads run.trail, so it must come before the next begin_schedule clears it. If
        // the schedule limit is reached while a prefix is left, exhausted stays FALSE.
        if (ok && !replaying && ex.strategy == PLATFORM_EXHAUSTIVE && !backtrack(&ex)) {
            result->exhausted = TRUE;
            break;
        }
        if (ok && run.steps + 1 > ex.pct_k)
            ex.pct_k = (uint32)run.steps + 1;
    }
    // Objects left behind are found after the schedule is over; with no live task remaining, later
    // explorations are still allowed.
    if (!ok) {
        report(result);
        // A schedule that failed inside its tasks leaves them parked.
        if (run.live_tasks > 0)
            explored_failed = true;
    }
    __atomic_store_n(&schedules_on, false, __ATOMIC_SEQ_CST);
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
    // The new task is now one of the options, so it may run before this call returns.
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
    // No other task can end between this test and the marking, because the caller holds the baton.
    // For a task that has already ended, the call is just a switch point.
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

// Answers for the calling thread: the explorer's own thread gets FALSE even while a scenario runs.
extern "C" BOOL platform_scenario_running(void)
{
    return schedule_slot() != nullptr;
}

// The hooks the services call while a scenario runs (see schedule.h).

#include "engine.h"
#include "../io.h"
#include "../sync.h"
#include "../tasks.h"
#include "../timer_queue.h"

#include <stdio.h>

namespace host {

// Turns the blocking operations of scenario tasks into changes of slot state. A hook that sleeps
// records in the caller's slot what it waits for and then calls reschedule, which lets the
// schedule choose who runs; wakes and timer calls change only the shared run record, and their
// caller keeps the baton. No locks are taken, since only the baton holder gets here.
constinit bool schedules_on __attribute__((visibility("hidden"))) = false;
constinit struct platform_paths scenario_paths = {};
constinit const struct platform_paths every_path = {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, 0};

using namespace schedule;

void sched_step()
{
    if (SchedSlot *slot = schedule_slot())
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
    SchedSlot *me = schedule_slot();
    if (!me)
        return false;
    // The mark is cleared before the value is checked, so a wait that returns at once does not
    // pass it on to a later, unrelated wait.
    bool for_semaphore = me->for_semaphore;
    me->for_semaphore = false;
    // As with the kernel's futex, a changed value means no sleep. The word cannot change between
    // this check and the marking below, because no other scenario task runs.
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
    // Each pass wakes the matching waiter with the lowest wait_seq: with waiters 3, 5 and 8 and a
    // count of 2, it wakes 3 and then 5.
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
    if (SchedSlot *me = schedule_slot())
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
    // The slot must be marked ended before pick chooses a successor. reschedule is not used,
    // because this thread hands the baton on and never waits for it again.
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
    if (!schedule_slot())
        return;
    char replay[256];
    format_replay(replay, sizeof replay);
    dprintf(2, "schedule: the misuse below happened in schedule %u of the exploration "
               "(0: the warm-up), replayed by GTHR_SCHEDULE=%s\n",
            (unsigned)run.number, replay);
    dump_slots(2);
}

}  // namespace host

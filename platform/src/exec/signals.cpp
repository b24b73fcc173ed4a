// Signals: Signal, Wait and SetSignal, the wake hand-offs and Wait's spins.
//
// The signal word is tc_SigRecvd: signals received and not yet consumed.
// Signal ORs the bits in and, unless they were all pending already or the
// task is not asleep, wakes the futex on the word. Wait first spins a
// little on the word (see spin_for_signals), then sets asleep and sleeps
// on the word (futex, with the value it saw) while it holds none of the
// bits of its mask, so a signal that comes between its look and its sleep
// changes the word and the sleep does not begin. Signal's OR and its read
// of asleep, and Wait's store of asleep and its read of the word, are
// sequentially consistent: either the signaller sees the sleeper, or the
// sleeper sees the signal. Wait clears exactly the bits it returns. The
// wake of a sleeper may be handed to a sleeper the same signaller woke
// before, which makes it as it leaves its sleep (see the wake hand-offs
// below), so that a broadcast costs its sender two wake calls.
// tc_SigWait shows the mask a task waits on (0 while it runs) for the task
// dump and tests.
//
// tc_SigAlloc: the allocated signals, system bits 0-15 always.

#include "../entry.h"
#include "../misuse.h"
#include "../schedule/schedule.h"
#include "../services.h"
#include "../sync.h"
#include "../tasks.h"

namespace host {

static HostTask *checked_task(struct Task *task, const char *service)
{
    HostTask *t = task_of(task);
    if (!t || task->tc_Magic != TASK_MAGIC)
        misuse("exec", service, "%p is not a live task", (void *)task);
    return t;
}

// Wake hand-offs. A futex wake of a task that sleeps costs the waker a few
// microseconds (the kernel wakes the sleeper's CPU), so a task that signals
// several sleepers in a row (a broadcast) would pay one such call per
// sleeper. Instead the sleepers it wakes take the next ones along, in
// HANDOFF_CHAINS chains used in turn (one chain makes the last sleeper of a
// long row wait for every wake before it; more make the signaller pay more
// calls). For each chain the signaller remembers the body of the task it woke
// last and which of that task's sleeps it woke, when its signals end that
// sleep (read before they go in); it puts the next sleeper of the chain into
// that body's handoff word, and the woken task, as it leaves the sleep, takes
// the word and wakes the task it finds there. The word is HANDOFF_OPEN while
// its task sleeps and HANDOFF_CLOSED from the moment it wakes, so a sleeper
// put in it is either taken by the task as it wakes or refused; one put there
// during a later sleep of the task (the remembered one has ended) is taken
// back and woken at once. Bodies are never freed and keep handoff and sleeps
// when recycled, so a remembered body is never stale memory. A scenario
// runs it when its handoff path is on, each compare-and-swap and the read
// of the sleep number a switch point.
constexpr uintptr_t HANDOFF_CLOSED = 0;
constexpr uintptr_t HANDOFF_OPEN = 1;

// What a signaller reads of its target before its bits go in: the
// target's body, the number of its latest sleep and the mask it waits on.
struct SleepSeen {
    TaskBody *body;
    uint32 sleep;
    uint32 mask;
};

// Remembers the sleep seen before the bits went in when they end it: if
// that sleep still went on when they went in, they end it; if it had
// ended, its handoff is closed for good (a later sleep has a larger
// number), so a hand-off to it is refused or taken back. The count and
// the mask read after the bits are in could belong to a later sleep that
// nobody ends.
static void remember_woken(TaskBody *mine, int chain, const SleepSeen &seen, uint32 signals)
{
    mine->woke[chain] = (seen.mask & signals) ? seen.body : nullptr;
    mine->woke_sleep[chain] = seen.sleep;
}

// Whether the wake of task went to the sleeper the caller woke last on
// the chain.
static bool hand_wake_over(TaskBody *mine, int chain, HostTask *task, bool steps)
{
    TaskBody *last = mine->woke[chain];
    uintptr_t open = HANDOFF_OPEN;
    uintptr_t sleeper = reinterpret_cast<uintptr_t>(task);
    if (!last)
        return false;
    if (steps)
        protocol_step(&platform_paths::handoff);
    if (!at(last->handoff).compare_exchange_strong(open, sleeper, std::memory_order_seq_cst))
        return false;
    if (steps)
        protocol_step(&platform_paths::handoff);
    if (at(last->sleeps).load(std::memory_order_seq_cst) == mine->woke_sleep[chain])
        return true;
    // A later sleep: take it back, unless that sleep has just ended and
    // its task took it.
    if (steps)
        protocol_step(&platform_paths::handoff);
    return !at(last->handoff).compare_exchange_strong(sleeper, HANDOFF_OPEN,
                                                       std::memory_order_seq_cst);
}

static void wake_sleeper(HostTask *task, const SleepSeen &seen, uint32 signals, bool steps)
{
    HostTask *me = current_task;
    TaskBody *body = seen.body;
    if (me && me->body && body && body != me->body && paths().handoff) {
        TaskBody *mine = me->body;
        int chain = (int)(mine->woke_next++ % HANDOFF_CHAINS);
        bool remembered = false;
        for (int c = 0; c < HANDOFF_CHAINS; c++)
            remembered |= mine->woke[c] == body;
        bool handed = !remembered && hand_wake_over(mine, chain, task, steps);
        remember_woken(mine, chain, seen, signals);
        if (handed)
            return;
    }
    futex_wake(&task->proc.pr_Task.tc_SigRecvd, 1);
}

// The sleep of the calling task has ended: wake whoever was handed to it.
static void take_handoff(TaskBody *b)
{
    handshake_step();
    uintptr_t next = at(b->handoff).exchange(HANDOFF_CLOSED, std::memory_order_seq_cst);
    if (next != HANDOFF_OPEN && next != HANDOFF_CLOSED)
        futex_wake(&reinterpret_cast<HostTask *>(next)->proc.pr_Task.tc_SigRecvd, 1);
}

void signal_task(HostTask *task, uint32 signals, bool steps)
{
    // The task's record stays mapped once the task has ended (its page
    // may go back to the host and read as zeros, see the records section),
    // so reading whether it sleeps after the bits are in is safe even if it
    // has just returned from Wait and ended; the wake only names the address (a
    // stale wake is at worst spurious for whoever sleeps there now, and
    // every futex sleeper here re-checks).
    // What a hand-off needs is read before (see remember_woken): once the
    // bits are in, the task may end and its body go to another task.
    struct Task *tc = &task->proc.pr_Task;
    SleepSeen seen = {at(task->body).load(std::memory_order_relaxed), 0, 0};
    if (seen.body) {
        seen.sleep = at(seen.body->sleeps).load(std::memory_order_seq_cst);
        seen.mask = at(tc->tc_SigWait).load(std::memory_order_seq_cst);
    }
    if (steps)
        handshake_step();
    uint32 old = at(tc->tc_SigRecvd).fetch_or(signals, std::memory_order_seq_cst);
    if (steps)
        handshake_step();
    if ((old & signals) != signals && at(task->asleep).load(std::memory_order_seq_cst))
        wake_sleeper(task, seen, signals, steps);
}

void Signal(struct Task *task, uint32 signals)
{
    count(PS_Signal);
    signal_task(checked_task(task, "Signal"), signals, true);
}

// Spins a while for one of the signals before Wait sleeps; returns the
// signal word last seen. The spin adapts to the task: its budget halves
// when a spin ends in a sleep, and when a spin ends in a signal it grows
// to twice the spins that signal took (at least doubling), so a task whose
// partner answers within microseconds keeps spinning and one that waits
// long (a waiter among many, woken together) soon stops. At budget 0 every
// sixteenth wait tries a probe of WAIT_PROBE_SPINS, long enough to see the
// answer of a partner that slept and must first wake (the partner of a
// task that stopped spinning sleeps too); a probe that sees it sets the
// budget by the spins it took, so two tasks that answer each other find
// their way back to spinning after a bad patch (a preemption, a slow
// start) instead of both sleeping for good. At most half the CPUs
// spin at once (one of two), leaving CPUs to the tasks that will signal
// the spinners.
static void spin_ended(TaskBody *b, bool caught, uint32 spins)
{
    if (caught) {
        uint32 grown = b->spin_budget * 2 + 8 > spins * 2 ? b->spin_budget * 2 + 8 : spins * 2;
        b->spin_budget = grown < WAIT_SPINS ? grown : WAIT_SPINS;
    } else {
        b->spin_budget /= 2;
    }
}

// A scenario's spin: SCENARIO_SPINS looks (one for a probe), each after a
// switch point, with the budget kept as above; the host's CPUs play no part.
static uint32 spin_steps(TaskBody *b, std::atomic_ref<uint32> received, uint32 signals,
                         uint32 r)
{
    uint32 limit = b->spin_budget ? SCENARIO_SPINS : (++b->spin_probe & 15) == 0 ? 1 : 0;
    uint32 i = 0;
    for (; i < limit && !(r & signals); i++) {
        sched_step();
        r = received.load(std::memory_order_relaxed);
    }
    if (limit)
        spin_ended(b, (r & signals) != 0, i * (WAIT_SPINS / SCENARIO_SPINS));
    return r;
}

static uint32 spin_for_signals(TaskBody *b, std::atomic_ref<uint32> received, uint32 signals,
                               uint32 r)
{
    static constinit std::atomic<uint32> spinners{0};
    if (!paths().spin)
        return r;
    if (schedule_slot())
        return spin_steps(b, received, signals, r);
    uint32 limit = spin_limit(b->spin_budget);
    if (limit == 0 && spin_limit(WAIT_SPINS) != 0 && (++b->spin_probe & 15) == 0)
        limit = WAIT_PROBE_SPINS;
    if (limit == 0)
        return r;
    uint32 cpus = cpu_count();
    if (spinners.fetch_add(1, std::memory_order_relaxed) < (cpus > 2 ? cpus / 2 : 1)) {
        uint32 i = 0;
        for (; i < limit && !(r & signals); i++) {
            cpu_relax();
            r = received.load(std::memory_order_relaxed);
        }
        spin_ended(b, (r & signals) != 0, i);
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return r;
}

uint32 Wait(uint32 signals)
{
    HostTask *me = count(PS_Wait);
    if (signals == 0)
        misuse("exec", "Wait", "an empty mask would wait forever (task %p)", (void *)me);
    struct Task *tc = &me->proc.pr_Task;
    std::atomic_ref<uint32> received = at(tc->tc_SigRecvd);
    std::atomic_ref<uint32> waiting = at(tc->tc_SigWait);
    std::atomic_ref<uint32> asleep = at(me->asleep);
    uint32 r = received.load(std::memory_order_seq_cst);
    if (!(r & signals)) {
        waiting.store(signals, std::memory_order_seq_cst);
        r = spin_for_signals(me->body, received, signals, r);
    }
    for (;;) {
        if (r & signals) {
            if (received.compare_exchange_weak(r, r & ~signals, std::memory_order_seq_cst))
                break;
            continue;
        }
        waiting.store(signals, std::memory_order_seq_cst);
        TaskBody *b = me->body;
        handshake_step();
        at(b->sleeps).store(b->sleeps + 1, std::memory_order_seq_cst);
        handshake_step();
        at(b->handoff).store(HANDOFF_OPEN, std::memory_order_seq_cst);
        handshake_step();
        asleep.store(1, std::memory_order_seq_cst);
        handshake_step();
        r = received.load(std::memory_order_seq_cst);
        if (!(r & signals))
            futex_wait(&tc->tc_SigRecvd, r);
        asleep.store(0, std::memory_order_relaxed);
        take_handoff(b);
        r = received.load(std::memory_order_seq_cst);
    }
    waiting.store(0, std::memory_order_relaxed);
    return r & signals;
}

uint32 SetSignal(uint32 new_signals, uint32 mask)
{
    struct Task *tc = &count(PS_SetSignal)->proc.pr_Task;
    uint32 r = at(tc->tc_SigRecvd).load(std::memory_order_relaxed);
    while (!at(tc->tc_SigRecvd)
                .compare_exchange_weak(r, (r & ~mask) | (new_signals & mask),
                                       std::memory_order_seq_cst))
    {
    }
    return r;
}

BYTE alloc_signal(HostTask *task, LONG bit)
{
    struct Task *tc = &task->proc.pr_Task;
    std::atomic_ref<uint32> allocated = at(tc->tc_SigAlloc);
    uint32 a = allocated.load(std::memory_order_relaxed);
    for (;;) {
        int chosen = -1;
        if (bit == -1) {
            for (int b = 16; b < 32 && chosen < 0; b++)
                if (!(a & (1u << b)))
                    chosen = b;
        } else if (bit >= 16 && bit < 32 && !(a & (1u << bit))) {
            chosen = bit;
        }
        if (chosen < 0)
            return -1;
        if (allocated.compare_exchange_weak(a, a | (1u << chosen), std::memory_order_relaxed)) {
            at(tc->tc_SigRecvd).fetch_and(~(1u << chosen), std::memory_order_seq_cst);
            return (BYTE)chosen;
        }
    }
}

void free_signal(HostTask *task, LONG bit, const char *service)
{
    if (bit == -1)
        return;
    if (bit < 16 || bit > 31)
        misuse("exec", service, "signal %d is not an allocatable signal (16-31)", bit);
    uint32 old = at(task->proc.pr_Task.tc_SigAlloc).fetch_and(~(1u << bit), std::memory_order_relaxed);
    if (!(old & (1u << bit)))
        misuse("exec", service, "signal %d of task %p is not allocated", bit, (void *)task);
}

BYTE AllocSignal(LONG bit)
{
    return alloc_signal(count(PS_AllocSignal), bit);
}

void FreeSignal(LONG bit)
{
    free_signal(count(PS_FreeSignal), bit, "FreeSignal");
}

}  // namespace host

extern "C" uint32 platform_waiting_signals(struct Task *task)
{
    return host::at(task->tc_SigWait).load(std::memory_order_seq_cst);
}

extern "C" BOOL platform_asleep_in_wait(struct Task *task)
{
    return host::at(host::task_of(task)->asleep).load(std::memory_order_seq_cst) != 0;
}

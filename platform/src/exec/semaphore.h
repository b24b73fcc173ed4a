// The signal semaphores' shared declarations: semaphores.cpp holds the
// word and the services, semaphore_bias.cpp the reader bias,
// semaphore_holds.cpp the per-task holds and the exclusion checker. What
// the services' fast paths call is defined here, inline, so that they make
// no call for it.

#ifndef PLATFORM_SRC_EXEC_SEMAPHORE_H
#define PLATFORM_SRC_EXEC_SEMAPHORE_H

#include "../schedule/schedule.h"
#include "../sync.h"
#include "../tasks.h"

namespace host {

// ---- the word (semaphores.cpp) --------------------------------------------------

constexpr uint32 HELD_EXCL = 1u;
constexpr uint32 EXCL_WAIT = 2u;
constexpr uint32 SHARED_WAIT = 4u;
constexpr uint32 BIASED = 8u;
constexpr uint32 SHARED_ONE = 16u;
constexpr uint32 SHARED_MASK = ~(SHARED_ONE - 1);

constexpr uint32 WAKE_EXCL = 1u;
constexpr uint32 WAKE_SHARED = 2u;

constexpr uint32 SEM_MAGIC = 0x53454D41u;  // "SEMA"

inline std::atomic_ref<uint32> state(struct SignalSemaphore *sem)
{
    return at(sem->ss_State);
}

inline struct Task *owner(struct SignalSemaphore *sem)
{
    return at(sem->ss_Owner).load(std::memory_order_relaxed);
}

// ---- the reader bias (semaphore_bias.cpp) --------------------------------------

constexpr uint32 CROWDING_TO_BIAS = 64;
constexpr uint32 SLOT_LINES = 256;
constexpr uint32 SLOTS_PER_LINE = 64 / sizeof(uintptr_t);
constexpr uintptr_t SLOT_MARK = 1;

// ss_Crowding: the count of contended shared obtains in the low byte (it
// stops at CROWDING_TO_BIAS), a bit for every group of reader lines a
// reader has held the semaphore through above it.
constexpr uint32 CROWDING_MASK = 0xFFu;
constexpr uint32 LINE_GROUPS = 24;
static_assert(CROWDING_TO_BIAS <= CROWDING_MASK && LINE_GROUPS <= 32 - 8);

// Lines are numbered by task body, and bodies are reused, so the tasks of
// a program with few threads at a time use the first lines.
inline uint32 group_of(uint32 line)
{
    return line < LINE_GROUPS - 1 ? line : LINE_GROUPS - 1;
}

struct alignas(64) SlotLine {
    uintptr_t slot[SLOTS_PER_LINE];
};
extern SlotLine reader_slots[SLOT_LINES] __attribute__((visibility("hidden")));
extern uint32 slot_gate __attribute__((visibility("hidden")));  // atomic

inline void clear_slot(uintptr_t *slot)
{
    if (at(*slot).exchange(0, std::memory_order_seq_cst) & SLOT_MARK) {
        protocol_step(&platform_paths::bias);
        at(slot_gate).fetch_add(1, std::memory_order_seq_cst);
        protocol_step(&platform_paths::bias);
        futex_wake(&slot_gate, 0x7FFFFFFF);
    }
}

inline bool slot_holds(uintptr_t v, struct SignalSemaphore *sem)
{
    return (v & ~SLOT_MARK) == reinterpret_cast<uintptr_t>(sem);
}

// The groups of reader lines the semaphore's readers have used (for
// AttemptSemaphore, once it has ended the bias).
inline uint32 used_groups(struct SignalSemaphore *sem)
{
    return at(sem->ss_Crowding).load(std::memory_order_seq_cst) >> 8;
}

// Whether some reader slot holds the semaphore (for AttemptSemaphore, which
// does not wait).
inline bool any_reader_slot(struct SignalSemaphore *sem)
{
    uint32 groups = used_groups(sem);
    for (uint32 n = 0; n < SLOT_LINES; n++)
        if (groups & (1u << group_of(n)))
            for (uintptr_t &slot : reader_slots[n].slot)
                if (slot_holds(at(slot).load(std::memory_order_seq_cst), sem))
                    return true;
    return false;
}

// A shared hold through the caller's slot, while the bias is on.
uintptr_t *try_reader_slot(HostTask *me, struct SignalSemaphore *sem);
// Counts a shared obtain that met other holders; turns the bias on at the
// threshold.
void note_crowding(struct SignalSemaphore *sem);
// A scenario with bias on: a shared obtain turns the bias on at once.
void bias_at_first(struct SignalSemaphore *sem);
// The caller has just taken the semaphore and turned the bias off: waits
// until every hold through a reader slot has gone.
void drain_reader_slots(HostTask *me, struct SignalSemaphore *sem);

// ---- per-task holds (semaphore_holds.cpp) --------------------------------------

inline SemHold *find_hold(HostTask *t, struct SignalSemaphore *sem)
{
    TaskBody *b = t->body;
    for (uint32 i = at(b->hold_count).load(std::memory_order_relaxed); i-- > 0;)
        if (at(b->holds[i].sem).load(std::memory_order_relaxed) == sem)
            return &b->holds[i];
    return nullptr;
}

inline bool push_hold(HostTask *t, struct SignalSemaphore *sem, uintptr_t *slot)
{
    TaskBody *b = t->body;
    uint32 n = at(b->hold_count).load(std::memory_order_relaxed);
    if (n == MAX_SHARED_HOLDS)
        return false;
    SemHold *hold = &b->holds[n];
    hold->reader_slot = slot;
    at(hold->sem).store(sem, std::memory_order_relaxed);
    at(hold->shared_depth).store(1, std::memory_order_relaxed);
    at(b->hold_count).store(n + 1, std::memory_order_relaxed);
    return true;
}

inline void drop_hold(HostTask *t, SemHold *hold)
{
    TaskBody *b = t->body;
    uint32 n = at(b->hold_count).load(std::memory_order_relaxed) - 1;
    SemHold *last = &b->holds[n];
    if (hold != last) {
        at(hold->sem).store(at(last->sem).load(std::memory_order_relaxed), std::memory_order_relaxed);
        at(hold->shared_depth)
            .store(at(last->shared_depth).load(std::memory_order_relaxed), std::memory_order_relaxed);
        hold->reader_slot = last->reader_slot;
    }
    at(b->hold_count).store(n, std::memory_order_relaxed);
}

inline void take_exclusive(HostTask *me, struct SignalSemaphore *sem)
{
    at(sem->ss_Owner).store(&me->proc.pr_Task, std::memory_order_relaxed);
}

[[noreturn, gnu::cold]] void too_many_holds(HostTask *me, struct SignalSemaphore *sem,
                                            const char *service, uintptr_t *slot);

inline void take_shared(HostTask *me, struct SignalSemaphore *sem, const char *service,
                        uintptr_t *slot = nullptr)
{
    if (__builtin_expect(!push_hold(me, sem, slot), 0))
        too_many_holds(me, sem, service, slot);
}

// ---- the exclusion checker of debug builds (semaphore_holds.cpp) ---------------

#ifdef PLATFORM_CHECK_HOLDS
constexpr bool HOLD_CHECKS = true;
#else
constexpr bool HOLD_CHECKS = false;
#endif
constexpr uint32 HOLDS_EXCL = 0x80000000u;

inline struct Task *hold_owner(struct SignalSemaphore *sem)
{
    return at(sem->ss_HoldOwner).load(std::memory_order_relaxed);
}

[[noreturn, gnu::cold]] void holds_met(HostTask *me, struct SignalSemaphore *sem,
                                       const char *service, bool exclusive, uint32 seen);

// The protocol has granted me a hold (one level more, if it held it).
inline void hold_taken(HostTask *me, struct SignalSemaphore *sem, bool exclusive,
                       const char *service)
{
    if (!HOLD_CHECKS)
        return;
    struct Task *tc = &me->proc.pr_Task;
    if (hold_owner(sem) == tc) {
        at(sem->ss_HoldDepth).store(sem->ss_HoldDepth + 1, std::memory_order_relaxed);
        return;
    }
    std::atomic_ref<uint32> holds = at(sem->ss_Holds);
    if (!exclusive) {
        uint32 seen = holds.fetch_add(1, std::memory_order_relaxed);
        if (__builtin_expect(seen & HOLDS_EXCL, 0))
            holds_met(me, sem, service, false, seen);
        return;
    }
    uint32 seen = holds.fetch_or(HOLDS_EXCL, std::memory_order_relaxed);
    if (__builtin_expect(seen != 0, 0))
        holds_met(me, sem, service, true, seen);
    at(sem->ss_HoldDepth).store(1, std::memory_order_relaxed);
    at(sem->ss_HoldOwner).store(tc, std::memory_order_relaxed);
}

// me is about to give a level back. A task that holds nothing is left to
// the protocol's report.
inline void hold_given_back(HostTask *me, struct SignalSemaphore *sem)
{
    if (!HOLD_CHECKS)
        return;
    std::atomic_ref<uint32> holds = at(sem->ss_Holds);
    if (hold_owner(sem) == &me->proc.pr_Task) {
        uint32 depth = sem->ss_HoldDepth - 1;
        at(sem->ss_HoldDepth).store(depth, std::memory_order_relaxed);
        if (depth > 0)
            return;
        at(sem->ss_HoldOwner).store(nullptr, std::memory_order_relaxed);
        uint32 seen = holds.fetch_and(~HOLDS_EXCL, std::memory_order_relaxed);
        if (__builtin_expect(seen != HOLDS_EXCL, 0))
            holds_met(me, sem, "ReleaseSemaphore", true, seen & ~HOLDS_EXCL);
        return;
    }
    uint32 seen = holds.load(std::memory_order_relaxed);
    while ((seen & ~HOLDS_EXCL) != 0 &&
           !holds.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed))
    {
    }
}

}  // namespace host

#endif

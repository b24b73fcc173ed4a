// Signal semaphores: the reader bias.
//
// Counted shared holds make every reader write the word, so readers on many
// CPUs pass its cache line around. Once a semaphore has seen
// CROWDING_TO_BIAS contended shared obtains (ss_Crowding's low byte counts
// them), it is BIASED: a shared obtainer then publishes its hold in a reader slot of
// its own (reader_slots: one cache line of slots per task, the slot within
// it chosen by the semaphore's address) and checks that the bias is still
// on; its release clears the slot. An exclusive obtainer that finds the
// bias on takes the semaphore and clears BIASED in one compare-and-swap,
// then drains: it waits until no slot holds the semaphore. It looks only at
// the lines its readers have used: before its first hold through a slot of
// a group of lines (each of the first LINE_GROUPS - 1 lines is a group of
// its own, and the last group holds all the lines after them), a reader
// sets the group's bit in the high bits of ss_Crowding, and the bits stay
// set until InitSemaphore. The reader sets its bit before it publishes its
// slot, the obtainer reads the bits after it has ended the bias, all
// sequentially consistent: a reader whose check found the bias on had set
// (or seen) its bit before the end of the bias, so the drain reads it. To
// sleep on a slot it marks it (address | SLOT_MARK); a release that finds its slot
// marked moves slot_gate on and wakes the gate's sleepers. Slot and gate
// are the platform's own memory, so a release never touches the semaphore
// after giving it up. A store and a later load of the other side, both
// sequentially consistent, order a reader's slot against the obtainer's
// revocation. A semaphore used by one task alone never turns biased.

#include "semaphore.h"
#include "../schedule/schedule.h"
#include "../sync.h"
#include "../tasks.h"

namespace host {

constinit SlotLine reader_slots[SLOT_LINES] = {};
constinit uint32 slot_gate = 0;

static uint32 group_bit(uint32 line)
{
    return 1u << (8 + group_of(line));
}

static uint32 line_of(HostTask *me)
{
    return me->body->bias_line % SLOT_LINES;
}

static uintptr_t *slot_for(uint32 line, struct SignalSemaphore *sem)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(sem);
    uint32 h = (uint32)(a >> 3) ^ (uint32)(a >> 11);
    return &reader_slots[line].slot[h % SLOTS_PER_LINE];
}

uintptr_t *try_reader_slot(HostTask *me, struct SignalSemaphore *sem)
{
    // Tasks beyond the number of lines share lines, and one task's holds
    // of several semaphores may meet in one slot: a slot in use means the
    // count.
    uint32 line = line_of(me);
    uintptr_t *slot = slot_for(line, sem);
    if (at(*slot).load(std::memory_order_relaxed) != 0)
        return nullptr;
    std::atomic_ref<uint32> groups = at(sem->ss_Crowding);
    uint32 bit = group_bit(line);
    if (!(groups.load(std::memory_order_seq_cst) & bit)) {
        protocol_step(&platform_paths::bias);
        groups.fetch_or(bit, std::memory_order_seq_cst);
    }
    uintptr_t empty = 0;
    protocol_step(&platform_paths::bias);
    if (!at(*slot).compare_exchange_strong(empty, reinterpret_cast<uintptr_t>(sem),
                                           std::memory_order_seq_cst))
        return nullptr;
    protocol_step(&platform_paths::bias);
    if (state(sem).load(std::memory_order_seq_cst) & BIASED)
        return slot;
    clear_slot(slot);
    return nullptr;
}

// Turns the bias on, when no exclusive owner or obtainer is in the way;
// returns whether this call did.
static bool turn_biased(struct SignalSemaphore *sem)
{
    uint32 s = state(sem).load(std::memory_order_relaxed);
    while (!(s & (HELD_EXCL | EXCL_WAIT | BIASED)))
        if (state(sem).compare_exchange_weak(s, s | BIASED, std::memory_order_relaxed))
            return true;
    return false;
}

void note_crowding(struct SignalSemaphore *sem)
{
    // A scenario's semaphores turn biased at their first shared obtain, if
    // at all (bias_at_first).
    if (scenario_running())
        return;
    // The count stops at the threshold, below the groups' bits.
    std::atomic_ref<uint32> crowding = at(sem->ss_Crowding);
    uint32 c = crowding.load(std::memory_order_relaxed);
    while ((c & CROWDING_MASK) < CROWDING_TO_BIAS &&
           !crowding.compare_exchange_weak(c, c + 1, std::memory_order_relaxed))
    {
    }
    if ((c & CROWDING_MASK) + 1 >= CROWDING_TO_BIAS)
        turn_biased(sem);
}

// The service's entry is the switch point before it.
void bias_at_first(struct SignalSemaphore *sem)
{
    if (turn_biased(sem))
        sched_note_biased(sem);
}

void unbias_free(struct SignalSemaphore *sem)
{
    uint32 s = BIASED;
    state(sem).compare_exchange_strong(s, 0, std::memory_order_relaxed);
}

void drain_reader_slots(HostTask *me, struct SignalSemaphore *sem)
{
    // The count starts again; the groups come back with the same read.
    uint32 groups =
        at(sem->ss_Crowding).fetch_and(~CROWDING_MASK, std::memory_order_seq_cst) >> 8;
    at(me->body->waiting_for).store(sem, std::memory_order_seq_cst);
    uintptr_t held = reinterpret_cast<uintptr_t>(sem);
    for (uint32 n = 0; n < SLOT_LINES; n++) {
        if (!(groups & (1u << group_of(n))))
            continue;
        for (uintptr_t &slot : reader_slots[n].slot) {
            uintptr_t v = at(slot).load(std::memory_order_seq_cst);
            while (slot_holds(v, sem)) {
                protocol_step(&platform_paths::bias);
                // The slot is looked at again after the gate is read: a
                // release between the last look and this read has moved
                // the gate already, and a sleep on the new gate would wait
                // for a release that has happened.
                uint32 gate = at(slot_gate).load(std::memory_order_seq_cst);
                if (v == held) {
                    if (!at(slot).compare_exchange_strong(v, held | SLOT_MARK,
                                                          std::memory_order_seq_cst))
                        continue;
                } else if ((v = at(slot).load(std::memory_order_seq_cst)) != (held | SLOT_MARK)) {
                    continue;
                }
                protocol_step(&platform_paths::bias);
                futex_wait(&slot_gate, gate);
                v = at(slot).load(std::memory_order_seq_cst);
            }
        }
    }
    at(me->body->waiting_for).store(nullptr, std::memory_order_relaxed);
}

}  // namespace host

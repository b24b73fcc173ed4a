// Signal semaphores: exclusive and shared holds, nesting for the holder.
//
// ss_State is a futex word (Drepper's 0/1/2 lock, grown a shared count):
//
//   bit 0     HELD_EXCL    held exclusively: ss_Owner is the owner and
//                          ss_NestCount its levels beyond the first
//   bit 1     EXCL_WAIT    an exclusive obtainer sleeps on the word, or is
//                          about to; new shared obtainers queue behind it
//   bit 2     SHARED_WAIT  a shared obtainer sleeps on the word, or is about to
//   bit 3     BIASED       shared obtainers may hold it through reader slots
//   bits 4-31 the number of counted shared holds, in units of SHARED_ONE
//
//   0 is free. HELD_EXCL and a shared count are never set together, nor
//   HELD_EXCL and BIASED.
//
// Uncontended, obtaining and releasing are one compare-and-swap each (a
// plain load and store while the process has one thread: see move_word).
// An exclusive obtainer that finds the semaphore really held (HELD_EXCL or
// a shared count; not merely BIASED, which it ends at once) first backs
// off: it pauses and tries the word again, a few times, reading nothing in
// between, so that an owner who takes it again and again keeps its line and
// makes no wake calls (nobody's wait bit is set). A task that must wait then sets its
// wait bit and sleeps on the word with FUTEX_WAIT_BITSET (exclusive sleepers
// on WAKE_EXCL, shared ones on WAKE_SHARED). The exclusive owner's release
// clears the wait bits it saw and wakes one exclusive sleeper and every
// shared sleeper. The last shared holder's release wakes one exclusive
// sleeper and leaves EXCL_WAIT set, so that no new shared obtainer slips in
// before it; with no exclusive sleeper it wakes the shared ones. A woken
// exclusive sleeper takes the semaphore with EXCL_WAIT set, since it cannot
// know whether it was the only one sleeping. A release touches the
// semaphore's memory only in its one compare-and-swap: the wakes that follow
// only name the address, so a task that obtains the semaphore next may free
// it at once.

#include "semaphore.h"
#include "../entry.h"
#include "../misuse.h"
#include "../schedule/schedule.h"
#include "../services.h"
#include "../sync.h"
#include "../tasks.h"

#include <string.h>
#include <sys/single_threaded.h>

namespace host {

// The one-thread path. The fast paths move the word with these two: while
// the process has one thread they load and store it plainly, and otherwise
// they are the locked compare-and-swap and exchange. With one thread nobody
// can write the word between the load and the store, so the plain pair
// leaves the word as the read-modify-write would; everything around the
// move (misuse reports, counts, the checker's shadow) is the same code on
// both paths. glibc clears __libc_single_threaded in pthread_create before
// the new thread exists, and never sets it again; the creation orders the
// plain stores before the new thread's first step, so the locked path finds
// the word as they left it. The semaphores are private to the process
// (their futexes are): no other process writes a word. Signal handlers: the
// platform installs none, and a handler is no second writer that can come
// between the load and the store, since it runs from start to end on this
// thread, between two steps of what it interrupted. A handler that obtains
// and releases leaves the word as it found it; one that interrupts a
// service of the same semaphore half done breaks it on either path (the
// owner, the nest count and the task's holds are written apart from the
// word), so semaphores are no more for handlers than they were.

// Compare-and-swap: moves the word from s to next if it holds s, else
// leaves in s what it holds.
static inline bool move_word(struct SignalSemaphore *sem, uint32 &s, uint32 next,
                             std::memory_order order)
{
    if (__libc_single_threaded) {
        uint32 seen = state(sem).load(std::memory_order_relaxed);
        if (seen != s) {
            s = seen;
            return false;
        }
        state(sem).store(next, std::memory_order_relaxed);
        return true;
    }
    return state(sem).compare_exchange_strong(s, next, order, std::memory_order_relaxed);
}

// Exchange: sets the word to next and returns what it held.
static inline uint32 swap_word(struct SignalSemaphore *sem, uint32 next, std::memory_order order)
{
    if (__libc_single_threaded) {
        uint32 seen = state(sem).load(std::memory_order_relaxed);
        state(sem).store(next, std::memory_order_relaxed);
        return seen;
    }
    return state(sem).exchange(next, order);
}

[[noreturn, gnu::cold, gnu::noinline]] static void not_initialised(struct SignalSemaphore *sem,
                                                                  const char *service)
{
    misuse("exec", service, "semaphore %p was not initialised with InitSemaphore", (void *)sem);
}

static HostTask *checked(HostTask *me, struct SignalSemaphore *sem, const char *service)
{
    if (__builtin_expect(!sem || sem->ss_Magic != SEM_MAGIC, 0))
        not_initialised(sem, service);
    return me;
}

// ---- waking --------------------------------------------------------------------

[[gnu::noinline]] static void wake_for(struct SignalSemaphore *sem, uint32 seen)
{
    if (seen & EXCL_WAIT)
        futex_wake(&sem->ss_State, 1, WAKE_EXCL);
    if (seen & SHARED_WAIT)
        futex_wake(&sem->ss_State, 0x7FFFFFFF, WAKE_SHARED);
}

// ---- obtaining ---------------------------------------------------------------------

// An exclusive obtainer that finds a semaphore taken backs off blindly
// before it queues: it pauses BACKOFF_PAUSES, tries the word once, pauses
// twice as long and tries again, BACKOFF_TRIES times in all. It reads
// nothing while it pauses: a reader of a held semaphore's word would slow
// down its owner, who must take the line back for its release.
constexpr uint32 BACKOFF_TRIES = 2;
constexpr uint32 BACKOFF_PAUSES = 50;

// Before the first sleep, when the semaphore is really held: a few blind
// tries (see BACKOFF_TRIES). Returns whether one took the semaphore; gives
// up at once when a try finds it no longer held (merely biased, or free
// with a sleeper queued), which the caller's loop takes as it is.
static bool backed_off(struct SignalSemaphore *sem)
{
    // One CPU runs the owner only once this task sleeps. In a scenario
    // each pause is a switch point.
    bool scenario = scenario_running();
    if (!paths().backoff || (!scenario && spin_limit(1) == 0))
        return false;
    uint32 pauses = BACKOFF_PAUSES;
    for (uint32 t = 0; t < BACKOFF_TRIES; t++, pauses *= 2) {
        if (scenario)
            sched_step();
        else
            for (uint32 i = 0; i < pauses; i++)
                cpu_relax();
        uint32 s = 0;
        if (state(sem).compare_exchange_strong(s, HELD_EXCL, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return true;
        if (!(s & (HELD_EXCL | SHARED_MASK)))
            return false;
    }
    return false;
}

// seen: the word as the fast path found it.
[[gnu::noinline]] static void obtain_exclusive_slow(HostTask *me, struct SignalSemaphore *sem,
                                                    uint32 seen)
{
    // A free semaphore that is only biased goes straight to the end of the
    // bias: nobody holds it whose release a back-off could wait for.
    if ((seen & (HELD_EXCL | SHARED_MASK)) && backed_off(sem))
        return;
    bool slept = false;
    uint32 s = state(sem).load(std::memory_order_relaxed);
    for (;;) {
        if (!(s & (HELD_EXCL | SHARED_MASK))) {
            uint32 taken = (s & ~BIASED) | HELD_EXCL | (slept ? EXCL_WAIT : 0);
            if (s & BIASED)
                protocol_step(&platform_paths::bias);  // the end of the bias
            if (state(sem).compare_exchange_strong(s, taken, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed)) {
                if (s & BIASED)
                    drain_reader_slots(me, sem);
                break;
            }
            continue;
        }
        if (!(s & EXCL_WAIT)) {
            if (!state(sem).compare_exchange_weak(s, s | EXCL_WAIT, std::memory_order_relaxed))
                continue;
            s |= EXCL_WAIT;
        }
        at(me->body->waiting_for).store(sem, std::memory_order_seq_cst);  // wait bit set: it sleeps
        if (me->body->slot)
            sched_note_semaphore_wait(sem, false);
        futex_wait(&sem->ss_State, s, WAKE_EXCL);
        slept = true;
        s = state(sem).load(std::memory_order_relaxed);
    }
    at(me->body->waiting_for).store(nullptr, std::memory_order_relaxed);
}

[[gnu::noinline]] static void obtain_shared_slow(HostTask *me, struct SignalSemaphore *sem)
{
    uint32 s = state(sem).load(std::memory_order_relaxed);
    for (;;) {
        if (!(s & (HELD_EXCL | EXCL_WAIT))) {
            if (state(sem).compare_exchange_weak(s, s + SHARED_ONE, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                break;
            note_crowding(sem);
            continue;
        }
        if (!(s & SHARED_WAIT)) {
            if (!state(sem).compare_exchange_weak(s, s | SHARED_WAIT, std::memory_order_relaxed))
                continue;
            s |= SHARED_WAIT;
        }
        at(me->body->waiting_for).store(sem, std::memory_order_seq_cst);
        if (me->body->slot)
            sched_note_semaphore_wait(sem, true);
        futex_wait(&sem->ss_State, s, WAKE_SHARED);
        s = state(sem).load(std::memory_order_relaxed);
    }
    at(me->body->waiting_for).store(nullptr, std::memory_order_relaxed);
}

[[gnu::noinline]] static void obtain_contended(HostTask *me, struct SignalSemaphore *sem,
                                               uint32 seen)
{
    if (find_hold(me, sem))
        misuse("exec", "ObtainSemaphore",
               "task %p holds semaphore %p shared and asks for it exclusively (it would wait for "
               "itself)",
               (void *)me, (void *)sem);
    obtain_exclusive_slow(me, sem, seen);
    take_exclusive(me, sem);
}

// Another task holds it or waits for it, or its readers use their slots.
[[gnu::noinline]] static void obtain_shared_contended(HostTask *me, struct SignalSemaphore *sem,
                                                      uint32 s)
{
    if (s & BIASED) {
        if (uintptr_t *slot = try_reader_slot(me, sem))
            return take_shared(me, sem, "ObtainSemaphoreShared", slot);
        s = state(sem).load(std::memory_order_relaxed);
    }
    if ((s & (HELD_EXCL | EXCL_WAIT)) ||
        !state(sem).compare_exchange_strong(s, s + SHARED_ONE, std::memory_order_acquire,
                                            std::memory_order_relaxed))
        obtain_shared_slow(me, sem);
    else if (s & SHARED_MASK)
        note_crowding(sem);
    take_shared(me, sem, "ObtainSemaphoreShared");
}

void InitSemaphore(struct SignalSemaphore *sem)
{
    count(PS_InitSemaphore);
    memset(sem, 0, sizeof *sem);
    sem->ss_Magic = SEM_MAGIC;
}

// The entry paths below read entry_task themselves and leave the
// first call of a thread (and a scenario's calls) to an out-of-line twin,
// so that the common path needs no stack frame.

static inline void obtain_exclusive(HostTask *me, struct SignalSemaphore *sem)
{
    checked(me, sem, "ObtainSemaphore");
    if (owner(sem) == &me->proc.pr_Task) {
        sem->ss_NestCount++;
        return;
    }
    uint32 s = 0;
    if (__builtin_expect(!move_word(sem, s, HELD_EXCL, std::memory_order_acquire), 0))
        return obtain_contended(me, sem, s);
    take_exclusive(me, sem);
}

[[gnu::noinline]] static void obtain_exclusive_entry(struct SignalSemaphore *sem)
{
    HostTask *me = count(PS_ObtainSemaphore);
    obtain_exclusive(me, sem);
    hold_taken(me, sem, true, "ObtainSemaphore");
}

void ObtainSemaphore(struct SignalSemaphore *sem)
{
    HostTask *me = entry_task;
    if (__builtin_expect(!me, 0))
        return obtain_exclusive_entry(sem);
    count_call(me, PS_ObtainSemaphore);
    obtain_exclusive(me, sem);
    hold_taken(me, sem, true, "ObtainSemaphore");
}

static inline void obtain_shared(HostTask *me, struct SignalSemaphore *sem)
{
    checked(me, sem, "ObtainSemaphoreShared");
    if (owner(sem) == &me->proc.pr_Task) {
        sem->ss_NestCount++;
        return;
    }
    if (SemHold *hold = find_hold(me, sem)) {
        at(hold->shared_depth).store(hold->shared_depth + 1, std::memory_order_relaxed);
        return;
    }
    // Free: one compare-and-swap. Anything else (other holders, waiters,
    // the bias) is looked at first, so that readers of a biased semaphore
    // never write its word.
    uint32 s = state(sem).load(std::memory_order_relaxed);
    if (__builtin_expect(s == 0, 1) && move_word(sem, s, SHARED_ONE, std::memory_order_acquire))
        return take_shared(me, sem, "ObtainSemaphoreShared");
    obtain_shared_contended(me, sem, s);
}

[[gnu::noinline]] static void obtain_shared_entry(struct SignalSemaphore *sem)
{
    HostTask *me = count(PS_ObtainSemaphoreShared);
    if (scenario_running() && scenario_paths.bias && sem && sem->ss_Magic == SEM_MAGIC)
        bias_at_first(sem);
    obtain_shared(me, sem);
    hold_taken(me, sem, false, "ObtainSemaphoreShared");
}

void ObtainSemaphoreShared(struct SignalSemaphore *sem)
{
    HostTask *me = entry_task;
    if (__builtin_expect(!me, 0))
        return obtain_shared_entry(sem);
    count_call(me, PS_ObtainSemaphoreShared);
    obtain_shared(me, sem);
    hold_taken(me, sem, false, "ObtainSemaphoreShared");
}

LONG AttemptSemaphore(struct SignalSemaphore *sem)
{
    HostTask *me = checked(count(PS_AttemptSemaphore), sem, "AttemptSemaphore");
    if (owner(sem) == &me->proc.pr_Task) {
        sem->ss_NestCount++;
        hold_taken(me, sem, true, "AttemptSemaphore");
        return 1;
    }
    uint32 s = state(sem).load(std::memory_order_relaxed);
    while (!(s & (HELD_EXCL | SHARED_MASK))) {
        if (s & BIASED)
            protocol_step(&platform_paths::bias);
        if (move_word(sem, s, (s & ~BIASED) | HELD_EXCL, std::memory_order_seq_cst)) {
            if (s & BIASED)
                protocol_step(&platform_paths::bias);
            if ((s & BIASED) && any_reader_slot(sem)) {
                // Held through a reader slot: give it back, biased as it
                // was, so that the next exclusive obtainer drains the slots.
                protocol_step(&platform_paths::bias);
                uint32 seen = state(sem).exchange(BIASED, std::memory_order_release);
                wake_for(sem, seen);
                return 0;
            }
            take_exclusive(me, sem);
            hold_taken(me, sem, true, "AttemptSemaphore");
            return 1;
        }
    }
    return 0;
}

LONG AttemptSemaphoreShared(struct SignalSemaphore *sem)
{
    HostTask *me = checked(count(PS_AttemptSemaphoreShared), sem, "AttemptSemaphoreShared");
    if (scenario_running() && scenario_paths.bias)
        bias_at_first(sem);
    if (owner(sem) == &me->proc.pr_Task) {
        sem->ss_NestCount++;
        hold_taken(me, sem, false, "AttemptSemaphoreShared");
        return 1;
    }
    if (SemHold *hold = find_hold(me, sem)) {
        at(hold->shared_depth).store(hold->shared_depth + 1, std::memory_order_relaxed);
        hold_taken(me, sem, false, "AttemptSemaphoreShared");
        return 1;
    }
    uint32 s = state(sem).load(std::memory_order_relaxed);
    if (s & BIASED) {
        if (uintptr_t *slot = try_reader_slot(me, sem)) {
            take_shared(me, sem, "AttemptSemaphoreShared", slot);
            hold_taken(me, sem, false, "AttemptSemaphoreShared");
            return 1;
        }
        s = state(sem).load(std::memory_order_relaxed);
    }
    while (!(s & HELD_EXCL)) {
        if (move_word(sem, s, s + SHARED_ONE, std::memory_order_acquire)) {
            take_shared(me, sem, "AttemptSemaphoreShared");
            hold_taken(me, sem, false, "AttemptSemaphoreShared");
            return 1;
        }
    }
    return 0;
}

// ---- releasing ----------------------------------------------------------------------

[[gnu::noinline]] static void release_shared_contended(struct SignalSemaphore *sem, uint32 s)
{
    uint32 wake;
    for (;;) {
        uint32 next = s - SHARED_ONE;
        wake = 0;
        if ((s & SHARED_MASK) == SHARED_ONE) {
            if (s & EXCL_WAIT) {
                wake = EXCL_WAIT;
            } else if (s & SHARED_WAIT) {
                wake = SHARED_WAIT;
                next &= ~SHARED_WAIT;
            }
        }
        if (state(sem).compare_exchange_weak(s, next, std::memory_order_release,
                                             std::memory_order_relaxed))
            break;
    }
    wake_for(sem, wake);
}

[[noreturn, gnu::cold, gnu::noinline]] static void not_held(HostTask *me, struct SignalSemaphore *sem)
{
    misuse("exec", "ReleaseSemaphore", "task %p does not hold semaphore %p", (void *)me, (void *)sem);
}

static void release_exclusive(struct SignalSemaphore *sem)
{
    at(sem->ss_Owner).store(nullptr, std::memory_order_relaxed);
    // Held exclusively, the word holds no shared count: only HELD_EXCL and
    // the wait bits, which this release clears, waking whom they name.
    uint32 s = swap_word(sem, 0, std::memory_order_release);
    if (__builtin_expect(s != HELD_EXCL, 0))
        wake_for(sem, s);
}

[[gnu::noinline]] static void release_held_shared(HostTask *me, struct SignalSemaphore *sem);

static inline void release(HostTask *me, struct SignalSemaphore *sem)
{
    checked(me, sem, "ReleaseSemaphore");
    hold_given_back(me, sem);
    if (owner(sem) == &me->proc.pr_Task) {
        if (sem->ss_NestCount > 0)
            sem->ss_NestCount--;
        else
            release_exclusive(sem);
        return;
    }
    release_held_shared(me, sem);
}

[[gnu::noinline]] static void release_entry(struct SignalSemaphore *sem)
{
    release(count(PS_ReleaseSemaphore), sem);
}

void ReleaseSemaphore(struct SignalSemaphore *sem)
{
    HostTask *me = entry_task;
    if (__builtin_expect(!me, 0))
        return release_entry(sem);
    count_call(me, PS_ReleaseSemaphore);
    release(me, sem);
}

static void release_held_shared(HostTask *me, struct SignalSemaphore *sem)
{
    SemHold *hold = find_hold(me, sem);
    if (__builtin_expect(!hold, 0))
        not_held(me, sem);
    if (hold->shared_depth > 1) {
        at(hold->shared_depth).store(hold->shared_depth - 1, std::memory_order_relaxed);
        return;
    }
    uintptr_t *slot = hold->reader_slot;
    drop_hold(me, hold);
    if (slot)
        return clear_slot(slot);
    uint32 s = SHARED_ONE;
    if (!move_word(sem, s, 0, std::memory_order_release))
        release_shared_contended(sem, s);
}

}  // namespace host

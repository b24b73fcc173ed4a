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
//
// Reader bias. Counted shared holds make every reader write the word, so
// readers on many CPUs pass its cache line around. Once a semaphore has seen
// CROWDING_TO_BIAS contended shared obtains (ss_Crowding's low byte counts
// them), it
// is BIASED: a shared obtainer then publishes its hold in a reader slot of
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
//
// Per task (TaskBody::holds, written only by the task): the semaphores it
// holds shared, with its depth. A shared holder's nested holds never touch
// ss_State, so a task that holds it shared gets it again at once, also while
// an exclusive obtainer queues. The exclusive owner is ss_Owner alone (the
// task dump finds the exclusive holds that matter, those others wait for,
// through it); it gets shared and exclusive holds at once as further levels
// of its exclusive hold, counted in ss_NestCount, which is 0 whenever the
// owner holds one level or nobody holds it.

#include "../internal.h"
#include "../schedule/schedule.h"

#include <string.h>
#include <sys/single_threaded.h>

namespace host {

constexpr uint32 HELD_EXCL = 1u;
constexpr uint32 EXCL_WAIT = 2u;
constexpr uint32 SHARED_WAIT = 4u;
constexpr uint32 BIASED = 8u;
constexpr uint32 SHARED_ONE = 16u;
constexpr uint32 SHARED_MASK = ~(SHARED_ONE - 1);

constexpr uint32 WAKE_EXCL = 1u;
constexpr uint32 WAKE_SHARED = 2u;

constexpr uint32 SEM_MAGIC = 0x53454D41u;  // "SEMA"

static std::atomic_ref<uint32> state(struct SignalSemaphore *sem)
{
    return at(sem->ss_State);
}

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

static struct Task *owner(struct SignalSemaphore *sem)
{
    return at(sem->ss_Owner).load(std::memory_order_relaxed);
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

// ---- reader slots ---------------------------------------------------------------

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
static uint32 group_of(uint32 line)
{
    return line < LINE_GROUPS - 1 ? line : LINE_GROUPS - 1;
}

static uint32 group_bit(uint32 line)
{
    return 1u << (8 + group_of(line));
}

struct alignas(64) SlotLine {
    uintptr_t slot[SLOTS_PER_LINE];
};
static constinit SlotLine reader_slots[SLOT_LINES] = {};
static constinit uint32 slot_gate = 0;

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

static void clear_slot(uintptr_t *slot)
{
    if (at(*slot).exchange(0, std::memory_order_seq_cst) & SLOT_MARK) {
        protocol_step(&platform_paths::bias);
        at(slot_gate).fetch_add(1, std::memory_order_seq_cst);
        protocol_step(&platform_paths::bias);
        futex_wake(&slot_gate, 0x7FFFFFFF);
    }
}

// A shared hold through the caller's slot, while the bias is on.
static uintptr_t *try_reader_slot(HostTask *me, struct SignalSemaphore *sem)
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

// Counts a shared obtain that met other holders; turns the bias on at the
// threshold.
[[gnu::noinline]] static void note_crowding(struct SignalSemaphore *sem)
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

// A scenario with bias on: a shared obtain turns the bias on at once. The
// service's entry is the switch point before it.
[[gnu::noinline]] static void bias_at_first(struct SignalSemaphore *sem)
{
    if (turn_biased(sem))
        sched_note_biased(sem);
}

void unbias_free(struct SignalSemaphore *sem)
{
    uint32 s = BIASED;
    state(sem).compare_exchange_strong(s, 0, std::memory_order_relaxed);
}

static bool slot_holds(uintptr_t v, struct SignalSemaphore *sem)
{
    return (v & ~SLOT_MARK) == reinterpret_cast<uintptr_t>(sem);
}

// The groups of reader lines the semaphore's readers have used (for
// AttemptSemaphore, once it has ended the bias).
static uint32 used_groups(struct SignalSemaphore *sem)
{
    return at(sem->ss_Crowding).load(std::memory_order_seq_cst) >> 8;
}

// The caller has just taken the semaphore and turned the bias off: waits
// until every hold through a reader slot has gone.
[[gnu::noinline]] static void drain_reader_slots(HostTask *me, struct SignalSemaphore *sem)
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

// Whether some reader slot holds the semaphore (for AttemptSemaphore, which
// does not wait).
static bool any_reader_slot(struct SignalSemaphore *sem)
{
    uint32 groups = used_groups(sem);
    for (uint32 n = 0; n < SLOT_LINES; n++)
        if (groups & (1u << group_of(n)))
            for (uintptr_t &slot : reader_slots[n].slot)
                if (slot_holds(at(slot).load(std::memory_order_seq_cst), sem))
                    return true;
    return false;
}

// ---- per-task holds ------------------------------------------------------------

static SemHold *find_hold(HostTask *t, struct SignalSemaphore *sem)
{
    TaskBody *b = t->body;
    for (uint32 i = at(b->hold_count).load(std::memory_order_relaxed); i-- > 0;)
        if (at(b->holds[i].sem).load(std::memory_order_relaxed) == sem)
            return &b->holds[i];
    return nullptr;
}

static bool push_hold(HostTask *t, struct SignalSemaphore *sem, uintptr_t *slot)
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

static void drop_hold(HostTask *t, SemHold *hold)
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

static void take_exclusive(HostTask *me, struct SignalSemaphore *sem)
{
    at(sem->ss_Owner).store(&me->proc.pr_Task, std::memory_order_relaxed);
}

[[noreturn, gnu::cold, gnu::noinline]] static void too_many_holds(HostTask *me,
                                                                 struct SignalSemaphore *sem,
                                                                 const char *service,
                                                                 uintptr_t *slot)
{
    // Undo the hold just taken before reporting.
    if (slot)
        clear_slot(slot);
    else
        state(sem).fetch_sub(SHARED_ONE, std::memory_order_release);
    misuse("exec", service, "task %p holds more than %d semaphores shared", (void *)me,
           MAX_SHARED_HOLDS);
}

static inline void take_shared(HostTask *me, struct SignalSemaphore *sem, const char *service,
                               uintptr_t *slot = nullptr)
{
    if (__builtin_expect(!push_hold(me, sem, slot), 0))
        too_many_holds(me, sem, service, slot);
}

// ---- the exclusion checker (debug builds) ----------------------------------------
//
// Beside the protocol, every semaphore keeps a shadow record of its holders,
// written by nothing else: ss_Holds counts the shared levels held (in the
// word or through reader slots alike) and has HOLDS_EXCL set while a task
// holds it exclusively; ss_HoldOwner and ss_HoldDepth name that task and its
// levels (written only by it while HOLDS_EXCL is its). A service takes its
// shadow hold once the protocol has granted the real one and gives it back
// before the protocol lets go, so the shadow holds lie within the real ones:
// an exclusive hold that meets any other shows as one read-modify-write of
// ss_Holds that finds the other there, and is reported at once. The updates
// are relaxed: the checker orders nothing, so ThreadSanitizer sees only the
// protocol's own synchronisation.

#ifdef PLATFORM_CHECK_HOLDS
constexpr bool HOLD_CHECKS = true;
#else
constexpr bool HOLD_CHECKS = false;
#endif
constexpr uint32 HOLDS_EXCL = 0x80000000u;

static struct Task *hold_owner(struct SignalSemaphore *sem)
{
    return at(sem->ss_HoldOwner).load(std::memory_order_relaxed);
}

[[noreturn, gnu::cold, gnu::noinline]] static void holds_met(HostTask *me,
                                                            struct SignalSemaphore *sem,
                                                            const char *service, bool exclusive,
                                                            uint32 seen)
{
    if (exclusive && (seen & HOLDS_EXCL))
        misuse("exec", service,
               "exclusion broken: task %p holds semaphore %p exclusively while task %p holds it "
               "exclusively too",
               (void *)me, (void *)sem, (void *)hold_owner(sem));
    if (exclusive)
        misuse("exec", service,
               "exclusion broken: task %p holds semaphore %p exclusively while %u shared "
               "level(s) of it are held",
               (void *)me, (void *)sem, (unsigned)(seen & ~HOLDS_EXCL));
    misuse("exec", service,
           "exclusion broken: task %p holds semaphore %p shared while task %p holds it "
           "exclusively",
           (void *)me, (void *)sem, (void *)hold_owner(sem));
}

// The protocol has granted me a hold (one level more, if it held it).
static inline void hold_taken(HostTask *me, struct SignalSemaphore *sem, bool exclusive,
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
static inline void hold_given_back(HostTask *me, struct SignalSemaphore *sem)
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

// ---- waking --------------------------------------------------------------------

[[gnu::noinline]] static void wake_for(struct SignalSemaphore *sem, uint32 seen)
{
    if (seen & EXCL_WAIT)
        futex_wake(&sem->ss_State, 1, WAKE_EXCL);
    if (seen & SHARED_WAIT)
        futex_wake(&sem->ss_State, 0x7FFFFFFF, WAKE_SHARED);
}

// ---- obtaining ---------------------------------------------------------------------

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

extern "C" BOOL platform_exclusion_checked(void)
{
    return host::HOLD_CHECKS ? TRUE : FALSE;
}

extern "C" enum platform_hold platform_hold_mode(struct Task *task, struct SignalSemaphore *sem)
{
    using namespace host;
    HostTask *t = task_of(task);
    if (!t || !sem || !t->body)
        return PLATFORM_HOLD_NONE;
    if (owner(sem) == task)
        return PLATFORM_HOLD_EXCLUSIVE;
    return find_hold(t, sem) ? PLATFORM_HOLD_SHARED : PLATFORM_HOLD_NONE;
}

// Tasks and signals.
//
// Every task is a HostTask, its identity, whose first member is the Process
// (and so the Task) that callers see, and a TaskBody with what the task
// uses while it lives (call counts, shared holds, name, entry). A thread's
// task is current_task, a trivially initialised thread-local pointer:
// FindTask(NULL) is one thread-local read. A host thread the platform did
// not start gets a task (a Process with the standard streams) the first
// time it calls a service; a thread-specific key ends that task when the
// thread ends. Processes made by CreateNewProc get theirs from
// dos/processes.cpp.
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
// tc_SigAlloc: the allocated signals, system bits 0-15 always. The list of
// live tasks (for FindTask by name, call counts and the task dump) is
// guarded by task_list_lock and is touched only when a task starts or
// ends; so are the record chunks and the free bodies. A new task never gets
// the address of an ended one unless a test asks for it, and a late Signal
// finds tc_Magic cleared; the memory of ended identities goes back to the
// host a page at a time (see the records section).

#include "../internal.h"

#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace host {

constinit thread_local HostTask *current_task = nullptr;
constinit thread_local HostTask *unscheduled_task = nullptr;

constinit pthread_mutex_t task_list_lock = PTHREAD_MUTEX_INITIALIZER;
constinit HostTask *task_list = nullptr;
extern uint32 retired_counts[PS_COUNT];

void task_list_insert(HostTask *task)
{
    task->body->prev = nullptr;
    task->body->next = task_list;
    if (task_list)
        task_list->body->prev = task;
    task_list = task;
}

void task_list_remove(HostTask *task)
{
    TaskBody *b = task->body;
    if (b->prev)
        b->prev->body->next = b->next;
    else
        task_list = b->next;
    if (b->next)
        b->next->body->prev = b->prev;
    for (int i = 0; i < PS_COUNT; i++)
        retired_counts[i] += at(b->counts[i]).load(std::memory_order_relaxed);
}

// ---- records -------------------------------------------------------------------
//
// Identities and bodies are carved from chunks of their own, large enough
// for the host's allocator to map them apart from its heap, so that they
// lie densely and leave the heap's small blocks (the callers' records)
// dense too, however many tasks start at once. A body goes back to
// free_bodies when its task ends; an identity is never handed out again,
// except by address reuse.
//
// An identity chunk is page-aligned and no identity straddles a page; a
// task's chunk is found in chunk_table, the chunks sorted by address. The
// chunk's header, at the start of its first page, counts the ended
// identities of each page. Once every identity of a page has been handed
// out and has ended, the page goes back to the host (MADV_DONTNEED): its
// addresses stay reserved, so no new task gets them, but it holds no
// memory. It reads as zeros from then on (or, where the host ignores the
// advice, as the ended tasks left it): tc_Magic cleared and no body either
// way, so a late Signal is still reported. The first page, with the header,
// is kept.

constexpr size_t CHUNK_BYTES = 256 * 1024;
constexpr size_t MIN_PAGE = 4096;
constexpr uint32 BODIES_PER_CHUNK = CHUNK_BYTES / sizeof(TaskBody);

struct IdentityChunk {
    uint16_t ended[CHUNK_BYTES / MIN_PAGE];  // ended identities, per page
};
// Where the first identity of a chunk begins, after the header.
constexpr size_t FIRST_IDENTITY =
    (sizeof(IdentityChunk) + alignof(HostTask) - 1) & ~(alignof(HostTask) - 1);

static constinit IdentityChunk **chunk_table = nullptr;  // every chunk, by address
static constinit uint32 chunk_count = 0;
static constinit uint32 chunk_room = 0;
static constinit IdentityChunk *identity_chunk = nullptr;  // the chunk being handed out
static constinit char *identity_next = nullptr;  // the next identity to hand out
static constinit char *identity_page_end = nullptr;
static constinit uint64_t identity_pages_used = 0;  // pages handed out from and not given back
static constinit TaskBody *body_chunk = nullptr;
static constinit uint32 bodies_left = 0;
static constinit TaskBody *free_bodies = nullptr;
static constinit uint32 bodies_made = 0;

static size_t page_bytes()
{
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p >= (long)MIN_PAGE && (size_t)p <= CHUNK_BYTES ? (size_t)p : CHUNK_BYTES;
    }();
    return page;
}

// The number of chunks that begin at or below address a.
static uint32 chunks_at_or_below(uintptr_t a)
{
    uint32 lo = 0, hi = chunk_count;
    while (lo < hi) {
        uint32 mid = (lo + hi) / 2;
        if (reinterpret_cast<uintptr_t>(chunk_table[mid]) <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static bool add_chunk(IdentityChunk *chunk)
{
    if (chunk_count == chunk_room) {
        uint32 room = chunk_room ? chunk_room * 2 : 16;
        void *table = realloc(chunk_table, room * sizeof *chunk_table);
        if (!table)
            return false;
        chunk_table = static_cast<IdentityChunk **>(table);
        chunk_room = room;
    }
    uint32 at_index = chunks_at_or_below(reinterpret_cast<uintptr_t>(chunk));
    memmove(chunk_table + at_index + 1, chunk_table + at_index,
            (chunk_count - at_index) * sizeof *chunk_table);
    chunk_table[at_index] = chunk;
    chunk_count++;
    return true;
}

static IdentityChunk *chunk_of(HostTask *task)
{
    return chunk_table[chunks_at_or_below(reinterpret_cast<uintptr_t>(task)) - 1];
}

static uint32 page_index(IdentityChunk *chunk, HostTask *task)
{
    return (uint32)((reinterpret_cast<uintptr_t>(task) - reinterpret_cast<uintptr_t>(chunk)) /
                    page_bytes());
}

// How many identities page i of a chunk holds.
static uint32 identities_on_page(uint32 i)
{
    return (uint32)((page_bytes() - (i == 0 ? FIRST_IDENTITY : 0)) / sizeof(HostTask));
}

static HostTask *new_identity()
{
    const size_t page = page_bytes();
    if (identity_next + sizeof(HostTask) > identity_page_end) {
        char *chunk_end = identity_chunk ? reinterpret_cast<char *>(identity_chunk) + CHUNK_BYTES
                                         : nullptr;
        if (identity_page_end && identity_page_end < chunk_end) {
            identity_next = identity_page_end;
        } else {
            void *mem = nullptr;
            if (posix_memalign(&mem, page, CHUNK_BYTES) != 0)
                return nullptr;
            IdentityChunk *chunk = static_cast<IdentityChunk *>(mem);
            if (!add_chunk(chunk)) {
                free(mem);
                return nullptr;
            }
            memset(chunk, 0, sizeof *chunk);
            identity_chunk = chunk;
            identity_next = static_cast<char *>(mem) + FIRST_IDENTITY;
        }
        identity_page_end = reinterpret_cast<char *>(
            (reinterpret_cast<uintptr_t>(identity_next) & ~(uintptr_t)(page - 1)) + page);
        identity_pages_used++;
    }
    HostTask *task = reinterpret_cast<HostTask *>(identity_next);
    identity_next += sizeof(HostTask);
    return task;
}

// An ended task's identity: gives its page back once the page is all ended.
static void identity_ended(HostTask *task)
{
    IdentityChunk *chunk = chunk_of(task);
    uint32 i = page_index(chunk, task);
    if (++chunk->ended[i] < identities_on_page(i) || i == 0)
        return;
    const size_t page = page_bytes();
    void *start = reinterpret_cast<char *>(chunk) + (size_t)i * page;
    if (madvise(start, page, MADV_DONTNEED) == 0)
        identity_pages_used--;
}

void identity_reused(HostTask *task)
{
    IdentityChunk *chunk = chunk_of(task);
    uint32 i = page_index(chunk, task);
    if (chunk->ended[i]-- == identities_on_page(i) && i != 0)
        identity_pages_used++;  // written again by the new task
}

uint64_t task_record_bytes()
{
    return identity_pages_used * page_bytes() + (uint64_t)bodies_made * sizeof(TaskBody);
}

TaskBody *new_body()
{
    if (TaskBody *b = free_bodies) {
        free_bodies = b->free_next;
        return b;
    }
    if (bodies_left == 0) {
        TaskBody *chunk = static_cast<TaskBody *>(malloc(BODIES_PER_CHUNK * sizeof(TaskBody)));
        if (!chunk)
            return nullptr;
        body_chunk = chunk;
        bodies_left = BODIES_PER_CHUNK;
    }
    bodies_left--;
    TaskBody *b = body_chunk++;
    b->bias_line = bodies_made++;
    b->handoff = 0;
    b->sleeps = 0;
    return b;
}

HostTask *new_task_record()
{
    TaskBody *body = new_body();
    if (!body)
        return nullptr;
    HostTask *task = new_identity();
    if (!task) {
        body->free_next = free_bodies;
        free_bodies = body;
        return nullptr;
    }
    task->body = body;
    return task;
}

static const char ended_name[] = "ended task";

void bury_task(HostTask *task)
{
    TaskBody *b = task->body;
    task->body = nullptr;
    task->proc.pr_Task.tc_Node.ln_Name = const_cast<char *>(ended_name);
    memset(b, PLATFORM_POISON_FREED, offsetof(TaskBody, bias_line));
    b->free_next = free_bodies;
    free_bodies = b;
    identity_ended(task);
}

// The shared-hold table is not cleared: only its first hold_count entries
// are ever read.
void init_task(HostTask *task, const char *name)
{
    TaskBody *b = task->body;
    memset(&task->proc, 0, sizeof task->proc);
    task->asleep = 0;
    constexpr size_t holds_end = offsetof(TaskBody, holds) + sizeof b->holds;
    memset(b, 0, offsetof(TaskBody, holds));
    memset(reinterpret_cast<char *>(b) + holds_end, 0, offsetof(TaskBody, bias_line) - holds_end);
    memset(&b->woke, 0, sizeof *b - offsetof(TaskBody, woke));
    b->spin_budget = WAIT_SPINS;
    task->proc.pr_Task.tc_Magic = TASK_MAGIC;
    snprintf(b->name, sizeof b->name, "%s", name);
    struct Task *tc = &task->proc.pr_Task;
    tc->tc_Node.ln_Type = NT_PROCESS;
    tc->tc_Node.ln_Name = b->name;
    tc->tc_SigAlloc = SYSTEM_SIGNALS;
    init_port(&task->proc.pr_MsgPort, tc, SIGB_DOS);
    task->proc.pr_CIS = std_stream(0);
    task->proc.pr_COS = std_stream(1);
    task->proc.pr_CES = std_stream(2);
}

// ---- adoption ----------------------------------------------------------------

static constinit pthread_once_t adopted_key_once = PTHREAD_ONCE_INIT;
static pthread_key_t adopted_key;

static void end_adopted(void *arg)
{
    HostTask *task = static_cast<HostTask *>(arg);
    if (current_task == task) {
        current_task = nullptr;
        unscheduled_task = nullptr;
    }
    pthread_mutex_lock(&task_list_lock);
    task_list_remove(task);
    task->proc.pr_Task.tc_Magic = 0;
    bury_task(task);
    pthread_mutex_unlock(&task_list_lock);
}

static void make_adopted_key()
{
    if (pthread_key_create(&adopted_key, end_adopted) != 0)
        misuse("exec", "FindTask", "no thread-specific key left to adopt threads");
}

HostTask *new_adopted_record(const char *library, const char *service)
{
    pthread_mutex_lock(&task_list_lock);
    HostTask *task = new_task_record();
    if (!task)
        misuse(library, service, "host out of memory for a task record");
    init_task(task, "adopted thread");
    task_list_insert(task);
    pthread_mutex_unlock(&task_list_lock);
    return task;
}

HostTask *adopt()
{
    HostTask *task = new_adopted_record("exec", "FindTask");
    adopt_as(task);
    return task;
}

void adopt_as(HostTask *task)
{
    pthread_once(&adopted_key_once, make_adopted_key);
    pthread_setspecific(adopted_key, task);
    current_task = task;
    unscheduled_task = nullptr;
}

void end_adopted_task()
{
    HostTask *task = current_task;
    pthread_setspecific(adopted_key, nullptr);
    end_adopted(task);
}

[[gnu::noinline]] static struct Task *find_task_named(CONST_STRPTR name)
{
    struct Task *found = nullptr;
    pthread_mutex_lock(&task_list_lock);
    for (HostTask *t = task_list; t && !found; t = t->body->next)
        if (strcmp(t->body->name, name) == 0)
            found = &t->proc.pr_Task;
    pthread_mutex_unlock(&task_list_lock);
    return found;
}

struct Task *FindTask(CONST_STRPTR name)
{
    HostTask *me = count(PS_FindTask);
    if (!name)
        return &me->proc.pr_Task;
    return find_task_named(name);
}

// ---- signals -------------------------------------------------------------------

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
    if (controlled_slot())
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

int8 alloc_signal(HostTask *task, int8 bit)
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
            return (int8)chosen;
        }
    }
}

void free_signal(HostTask *task, int8 bit, const char *service)
{
    if (bit == -1)
        return;
    if (bit < 16 || bit > 31)
        misuse("exec", service, "signal %d is not an allocatable signal (16-31)", bit);
    uint32 old = at(task->proc.pr_Task.tc_SigAlloc).fetch_and(~(1u << bit), std::memory_order_relaxed);
    if (!(old & (1u << bit)))
        misuse("exec", service, "signal %d of task %p is not allocated", bit, (void *)task);
}

int8 AllocSignal(int8 bit)
{
    return alloc_signal(count(PS_AllocSignal), bit);
}

void FreeSignal(int8 bit)
{
    free_signal(count(PS_FreeSignal), bit, "FreeSignal");
}

}  // namespace host

// ---- the task dump ----------------------------------------------------------------

namespace {

// Exclusive holds are not tracked per task; the ones a hang turns on are
// those another task waits for, and those name their owner.
bool dump_exclusive_holds(int fd, struct Task *owner)
{
    using namespace host;
    bool any = false;
    for (HostTask *w = task_list; w; w = w->body->next) {
        struct SignalSemaphore *sem = at(w->body->waiting_for).load(std::memory_order_relaxed);
        if (!sem || at(sem->ss_Owner).load(std::memory_order_relaxed) != owner)
            continue;
        bool seen = false;
        for (HostTask *e = task_list; e != w; e = e->body->next)
            seen |= at(e->body->waiting_for).load(std::memory_order_relaxed) == sem;
        if (!seen) {
            dprintf(fd, " %p exclusive", (void *)sem);
            any = true;
        }
    }
    return any;
}

}  // namespace

extern "C" void platform_dump_tasks(int fd)
{
    using namespace host;
    pthread_mutex_lock(&task_list_lock);
    for (HostTask *t = task_list; t; t = t->body->next) {
        TaskBody *b = t->body;
        struct Task *tc = &t->proc.pr_Task;
        dprintf(fd, "task %p \"%s\" (%s): waits for signals 0x%08x, received 0x%08x", (void *)t,
                b->name, b->created ? "process" : "adopted thread",
                (unsigned)at(tc->tc_SigWait).load(std::memory_order_relaxed),
                (unsigned)at(tc->tc_SigRecvd).load(std::memory_order_relaxed));
        if (struct SignalSemaphore *sem = at(b->waiting_for).load(std::memory_order_relaxed))
            dprintf(fd, ", waits for semaphore %p", (void *)sem);
        uint32 n = at(b->hold_count).load(std::memory_order_relaxed);
        if (n > MAX_SHARED_HOLDS)
            n = MAX_SHARED_HOLDS;
        dprintf(fd, "; holds:");
        bool any = n > 0;
        for (uint32 i = 0; i < n; i++) {
            struct SignalSemaphore *sem = at(b->holds[i].sem).load(std::memory_order_relaxed);
            uint32 depth = at(b->holds[i].shared_depth).load(std::memory_order_relaxed);
            dprintf(fd, " %p shared x%u", (void *)sem, (unsigned)depth);
        }
        any |= dump_exclusive_holds(fd, tc);
        if (!any)
            dprintf(fd, " nothing");
        dprintf(fd, "\n");
    }
    pthread_mutex_unlock(&task_list_lock);
}

extern "C" uint32 platform_waiting_signals(struct Task *task)
{
    return host::at(task->tc_SigWait).load(std::memory_order_seq_cst);
}

extern "C" BOOL platform_asleep_in_wait(struct Task *task)
{
    return host::at(host::task_of(task)->asleep).load(std::memory_order_seq_cst) != 0;
}

extern "C" struct SignalSemaphore *platform_waiting_semaphore(struct Task *task)
{
    using namespace host;
    pthread_mutex_lock(&task_list_lock);
    TaskBody *b = task_of(task)->body;
    struct SignalSemaphore *sem = b ? at(b->waiting_for).load(std::memory_order_seq_cst) : nullptr;
    pthread_mutex_unlock(&task_list_lock);
    return sem;
}

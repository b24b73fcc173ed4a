// Task records: identities and bodies, carved from chunks of their own.
//
// Every task is a HostTask, its identity, whose first member is the Process
// (and so the Task) that callers see, and a TaskBody with what the task
// uses while it lives (call counts, shared holds, name, entry). The record
// chunks and the free bodies are guarded by task_list_lock (tasks.cpp) and
// touched only when a task starts or ends. A new task never gets the
// address of an ended one unless a test asks for it, and a late Signal
// finds tc_Magic cleared; the memory of ended identities goes back to the
// host a page at a time.

#include "../ports.h"
#include "../streams.h"
#include "../sync.h"
#include "../tasks.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace host {

// ---- chunks ----------------------------------------------------------------------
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
    // Cut to the record's room, as the format call did, without its cost.
    size_t length = strnlen(name, sizeof b->name - 1);
    memcpy(b->name, name, length);
    b->name[length] = '\0';
    struct Task *tc = &task->proc.pr_Task;
    tc->tc_Node.ln_Type = NT_PROCESS;
    tc->tc_Node.ln_Name = b->name;
    tc->tc_SigAlloc = SYSTEM_SIGNALS;
    init_port(&task->proc.pr_MsgPort, tc, SIGB_DOS);
    task->proc.pr_CIS = std_stream(0);
    task->proc.pr_COS = std_stream(1);
    task->proc.pr_CES = std_stream(2);
}

}  // namespace host

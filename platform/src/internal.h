// The host platform's own machinery, shared by its sources. Nothing here is
// seen by callers of the platform.

#ifndef PLATFORM_SRC_INTERNAL_H
#define PLATFORM_SRC_INTERNAL_H

#include <devices/timer.h>
#include <dos/dos.h>
#include <dos/dosextens.h>
#include <dos/dostags.h>
#include <exec/errors.h>
#include <exec/execbase.h>
#include <exec/exectags.h>
#include <platform/testing.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include <atomic>
#include <pthread.h>
#include <stdarg.h>

namespace host {

// ---- atomics ----------------------------------------------------------

template <class T>
inline std::atomic_ref<T> at(T &object)
{
    return std::atomic_ref<T>(object);
}

// ---- futex ------------------------------------------------------------

constexpr uint32 FUTEX_ALL = 0xFFFFFFFFu;

// Sleeps while *word == expected, until a wake whose bitset meets bitset.
// Returns at once when the value differs; may return spuriously.
void futex_wait(uint32 *word, uint32 expected, uint32 bitset = FUTEX_ALL);
void futex_wake(uint32 *word, int count, uint32 bitset = FUTEX_ALL);

// A small lock for the platform's own lists (ports, pools): Drepper's 0/1/2
// futex mutex (0 free, 1 locked, 2 locked and maybe waited for).
struct Lock {
    uint32 word;
};
void lock(Lock *l);
void unlock(Lock *l);

// ---- spinning ---------------------------------------------------------

// Bounded spins before Wait's futex sleep (a pause is about 25-30 ns on a
// current x86-64). WAIT_SPINS covers a partner that sleeps, is woken and
// answers (a futex wake takes the woken task some microseconds to run);
// WAIT_PROBE_SPINS is the probe of a task that has stopped spinning, still
// long enough for such an answer.
constexpr uint32 WAIT_SPINS = 1000;
constexpr uint32 WAIT_PROBE_SPINS = 250;

// An exclusive obtainer that finds a semaphore taken backs off blindly
// before it queues: it pauses BACKOFF_PAUSES, tries the word once, pauses
// twice as long and tries again, BACKOFF_TRIES times in all. It reads
// nothing while it pauses: a reader of a held semaphore's word would slow
// down its owner, who must take the line back for its release.
constexpr uint32 BACKOFF_TRIES = 2;
constexpr uint32 BACKOFF_PAUSES = 50;

// Spinning pays only when the partner can run on another CPU while the
// spinner looks; with one CPU it only delays the partner. Returns spins,
// or 0 when the process may use one CPU only.
uint32 spin_limit(uint32 spins);
uint32 cpu_count();  // the CPUs the process may use, read once

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__powerpc__)
    __asm__ __volatile__("or 27,27,27" ::: "memory");
#endif
}

// ---- misuse -----------------------------------------------------------

// Writes "library: service: message" on standard error and aborts.
[[noreturn]] void misuse(const char *library, const char *service, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- the clock seam (clock.cpp): every sleep and time reading ---------

struct HostIO;
uint64_t clock_now_ns();                                  // monotonic
void clock_sleep_ns(uint64_t ns);
// A timer request of a task on the virtual clock waits on that clock:
// true when the virtual clock took it (abort: and *removed whether it
// was still queued), false for a request of the timer thread.
bool clock_timer_add(HostIO *io, uint64_t delay_us);
bool clock_timer_abort(HostIO *io, bool *removed);
void clock_cond_init(pthread_cond_t *cond);               // a condition on that clock
constexpr uint64_t CLOCK_NEVER = ~(uint64_t)0;
// Waits on cond until signalled or until deadline_ns (CLOCK_NEVER: no limit).
void clock_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns);

// ---- counting and fault injection (testing.cpp) -----------------------

bool should_fail_slow(enum platform_service service);
extern std::atomic<uint32> fail_remaining[PS_COUNT];

// One relaxed load while the service is unarmed.
inline bool should_fail(enum platform_service service)
{
    if (fail_remaining[service].load(std::memory_order_relaxed) == 0)
        return false;
    return should_fail_slow(service);
}

void live_add(enum platform_object object, int delta);

// A task's place in the running scenario (schedule/): see schedule/schedule.h.
struct SchedSlot;

// ---- the object table (memory.cpp) ------------------------------------
// Every live object the platform hands out, by address, so that a free of
// something it never gave (or gave and took back) is caught before the
// object's memory is touched.

enum ObjectKind : uint32 {
    OBJ_NONE,
    OBJ_MEMORY,
    OBJ_ITEMPOOL,
    OBJ_IOREQUEST,
    OBJ_MSGPORT,
};
void object_add(const void *object, ObjectKind kind, uint32 size);
// Removes the object if it is registered as kind; returns the kind found
// (OBJ_NONE when the address is unknown), and the size when it matched.
ObjectKind object_remove(const void *object, ObjectKind kind, uint32 *size);
ObjectKind object_kind(const void *object);

// ---- tasks (exec/records.cpp, signals.cpp, tasks.cpp) -----------------

constexpr uint32 TASK_MAGIC = 0x5441534Bu;  // "TASK"
constexpr int MAX_SHARED_HOLDS = 64;

// One semaphore a task holds shared, with the task's depth.
struct SemHold {
    struct SignalSemaphore *sem;
    uint32 shared_depth;
    uintptr_t *reader_slot;  // the hold's reader slot, or null for a counted hold
};

struct HostTask;

// Entry code of a new process (NP_Entry): DOS calls it with the argument
// string, its length and the exec base; its result is the process's return
// code.
typedef int32 (*ProcessEntry)(STRPTR args, int32 length, APTR execbase);

constexpr int HANDOFF_CHAINS = 2;  // see the wake hand-offs in signals.cpp

// What a task uses while it lives. Recycled when the task ends: nothing
// outside the platform sees its address.
struct TaskBody {
    uint32 counts[PS_COUNT];  // written by the task only, read by the sums
    uint32 hold_count;
    SemHold holds[MAX_SHARED_HOLDS];
    struct SignalSemaphore *waiting_for;
    HostTask *next;  // task list, under task_list_lock
    HostTask *prev;
    TaskBody *free_next;  // free bodies, under task_list_lock
    uint32 bias_line;     // the task's line of reader slots (semaphore_bias.cpp)
    // Wake hand-offs (signals.cpp). handoff and sleeps are kept when the body
    // is recycled and are only ever read and written atomically, so that a
    // signaller that remembers a body finds no stale hand-off in it.
    uintptr_t handoff;    // HANDOFF_CLOSED, HANDOFF_OPEN or the task to wake
    uint32 sleeps;        // Wait's sleeps so far: which sleep handoff is open for
    TaskBody *woke[HANDOFF_CHAINS];     // the bodies this task woke last, a chain each,
    uint32 woke_sleep[HANDOFF_CHAINS];  // and the sleeps it woke
    uint32 woke_next;                   // the chain of its next hand-off
    uint32 spin_budget;   // Wait's spins before it sleeps (signals.cpp)
    uint32 spin_probe;
    BOOL created;         // started by CreateNewProc (else an adopted thread)
    SchedSlot *slot;      // its place in the running scenario, or null

    // Process start and end.
    ProcessEntry entry;
    BOOL close_input, close_output, close_error;
    char name[48];
};

// A task's identity: the Process callers see and what a Signal reads.
// Its address is never given to a new task once the task ends (unless a
// test turns address reuse on), and a late Signal finds a record that says
// it has ended. Identities are packed densely in chunks of their own, and
// the pages of ended ones go back to the host (records.cpp).
struct HostTask {
    struct Process proc;  // first: task, process and record share one address
    uint32 asleep;        // 1 while Wait sleeps on tc_SigRecvd (futex)
    TaskBody *body;       // null once the task has ended
};

extern pthread_mutex_t task_list_lock;
extern HostTask *task_list;
void task_list_insert(HostTask *task);   // under task_list_lock
void task_list_remove(HostTask *task);   // under task_list_lock; folds its counts
void bury_task(HostTask *task);          // under task_list_lock: recycles the body
HostTask *new_task_record();             // under task_list_lock: identity and body, or null
TaskBody *new_body();                    // under task_list_lock; null when out of memory
void identity_reused(HostTask *task);    // under task_list_lock: an ended identity given a new task
uint64_t task_record_bytes();            // under task_list_lock: memory held by task records

inline HostTask *task_of(struct Task *task)
{
    return reinterpret_cast<HostTask *>(task);
}
void init_task(HostTask *task, const char *name);
// Signal without counting; steps: its handshake's switch points (never
// under a lock of the platform's own).
void signal_task(HostTask *task, uint32 signals, bool steps = false);

extern constinit thread_local HostTask *current_task;
// The calling thread's task once a service has found that it is not a
// scenario's (a task with no scheduler slot), else null: service entries
// read it alone, so that outside scenarios they cost nothing more.
extern constinit thread_local HostTask *entry_task;
HostTask *adopt();
HostTask *new_adopted_record(const char *library, const char *service);  // listed, or misuse
void adopt_as(HostTask *task);   // the calling thread takes a task made for it
void end_adopted_task();         // ends the calling thread's adopted task now

// The calling thread's task, adopting the thread on its first call.
inline HostTask *self()
{
    HostTask *task = current_task;
    return task ? task : adopt();
}

// The entry of a task whose entry_task is not set yet (exec/tasks.cpp): a
// switch point for a scenario's task; otherwise the task is adopted if
// need be and remembered as entry_task.
[[gnu::cold, gnu::noinline]] HostTask *first_or_scheduled_entry(enum platform_service service);

// Counts one call of a service in the task (no shared cache line: only the
// task writes its counters).
inline void count_call(HostTask *task, enum platform_service service)
{
    uint32 &c = task->body->counts[service];
    at(c).store(c + 1, std::memory_order_relaxed);
}

// Counts one call of a service in the caller's task and returns the task.
inline HostTask *count(enum platform_service service)
{
    HostTask *task = entry_task;
    if (__builtin_expect(!task, 0))
        task = first_or_scheduled_entry(service);
    count_call(task, service);
    return task;
}

// ---- streams (dos/streams.cpp) -----------------------------------------

BPTR std_stream(int fd);
void close_stream(BPTR fh, const char *service);

// ---- messages and ports (exec/ports.cpp) -------------------------------

// Adds the message to the port, then raises the port's signal.
void put_message(struct MsgPort *port, struct Message *message, uint8 type);
// Takes the message off its list if it is on one; returns whether it was.
bool remove_message(struct MsgPort *port, struct Message *message);
bool message_on_list(struct MsgPort *port, struct Message *message);
void init_port(struct MsgPort *port, struct Task *task, uint8 sigbit);
BYTE alloc_signal(HostTask *task, LONG bit);
void free_signal(HostTask *task, LONG bit, const char *service);

// ---- I/O requests (exec/io.cpp, devices/timer.cpp) ----------------------

constexpr uint32 IO_MAGIC = 0x494F5251u;  // "IORQ"

// Request states, in HostIO::state (a futex word):
//   IO_IDLE     never sent, or collected by WaitIO
//   IO_RUNNING  sent, not replied yet (in flight); IO_WAITER is or'ed in
//               while WaitIO sleeps on the word, IO_REPLYING once the reply
//               has begun (CheckIO reports it complete from then on)
//   IO_DONE     replied: on its reply port until WaitIO or GetMsg takes it
constexpr uint32 IO_IDLE = 0;
constexpr uint32 IO_RUNNING = 1;
constexpr uint32 IO_DONE = 2;
constexpr uint32 IO_WAITER = 4;
constexpr uint32 IO_REPLYING = 8;

struct alignas(16) HostIO {  // the request that follows stays 16-byte aligned
    uint32 magic;
    uint32 state;
    uint32 size;        // of the request that follows
    BOOL queued;        // on the timer's queue, under the timer lock
    HostIO *queue_next;
    HostIO *queue_prev;
    uint64_t deadline_ns;
};

inline struct IORequest *request_of(HostIO *io)
{
    return reinterpret_cast<struct IORequest *>(io + 1);
}
inline HostIO *io_of(struct IORequest *request)
{
    return reinterpret_cast<HostIO *>(request) - 1;
}
HostIO *checked_io(struct IORequest *request, const char *service);
// Replies a completed request: on its reply port, port bit raised, then
// the completion word.
void complete_request(HostIO *io, int8 error);

extern struct Device timer_device;
void timer_add(HostIO *io, uint64_t delay_us);
bool timer_abort(HostIO *io);  // true when it took the request off the queue
// A queue of requests by deadline (earlier first, equal ones in the order
// they came); remove returns whether the request was on it.
void queue_insert(HostIO **head, HostIO *io);
bool queue_remove(HostIO **head, HostIO *io);

// ---- services ------------------------------------------------------------

APTR AllocVec(uint32 size, uint32 attributes);
void FreeVec(APTR memory);
APTR AllocSysObject(uint32 type, const struct TagItem *tags);
APTR AllocSysObjectTags(uint32 type, Tag tag1, ...);
void FreeSysObject(uint32 type, APTR object);
APTR ItemPoolAlloc(APTR pool);
void ItemPoolFree(APTR pool, APTR item);

void InitSemaphore(struct SignalSemaphore *sem);
void ObtainSemaphore(struct SignalSemaphore *sem);
void ObtainSemaphoreShared(struct SignalSemaphore *sem);
LONG AttemptSemaphore(struct SignalSemaphore *sem);
LONG AttemptSemaphoreShared(struct SignalSemaphore *sem);
void ReleaseSemaphore(struct SignalSemaphore *sem);

struct Task *FindTask(CONST_STRPTR name);
void Signal(struct Task *task, uint32 signals);
uint32 Wait(uint32 signals);
uint32 SetSignal(uint32 new_signals, uint32 mask);
BYTE AllocSignal(LONG bit);
void FreeSignal(LONG bit);
void Reschedule();

struct Library *OpenLibrary(CONST_STRPTR name, uint32 version);
void CloseLibrary(struct Library *library);
struct Interface *GetInterface(struct Library *library, CONST_STRPTR name, uint32 version,
                               struct TagItem *tags);
void DropInterface(struct Interface *iface);

struct MsgPort *CreateMsgPort();
void DeleteMsgPort(struct MsgPort *port);
void PutMsg(struct MsgPort *port, struct Message *message);
struct Message *GetMsg(struct MsgPort *port);
void ReplyMsg(struct Message *message);
struct Message *WaitPort(struct MsgPort *port);

LONG OpenDevice(CONST_STRPTR name, uint32 unit, struct IORequest *request, uint32 flags);
APTR CloseDevice(struct IORequest *request);
void SendIO(struct IORequest *request);
int8 DoIO(struct IORequest *request);
struct IORequest *CheckIO(struct IORequest *request);
void AbortIO(struct IORequest *request);
int8 WaitIO(struct IORequest *request);

void DebugPrintF(CONST_STRPTR format, ...);
void debug_vprintf(const char *format, va_list ap);

BPTR Input();
BPTR Output();
BPTR ErrorOutput();
BPTR SelectInput(BPTR fh);
BPTR SelectOutput(BPTR fh);
BPTR SelectErrorOutput(BPTR fh);
BPTR Open(CONST_STRPTR name, int32 mode);
int32 Close(BPTR fh);
int32 Write(BPTR fh, CONST_APTR buffer, int32 length);
int32 FPuts(BPTR fh, CONST_STRPTR text);
struct Process *CreateNewProc(const struct TagItem *tags);
struct Process *CreateNewProcTags(Tag tag1, ...);
void Delay(LONG ticks);

extern struct ExecBase exec_base;
extern struct Library dos_base;

// ---- tag lists ---------------------------------------------------------

// Next real item of a tag list (TAG_IGNORE, TAG_SKIP and TAG_MORE
// followed), or null at TAG_DONE.
const struct TagItem *next_tag(const struct TagItem **cursor);
Tag get_tag(const struct TagItem *tags, Tag tag, Tag fallback, bool *found = nullptr);

// Reads the varargs tag pairs of a *Tags service, each half a pointer-wide
// Tag, into items (at most max - 1 pairs, then TAG_DONE).
void collect_tags(va_list ap, Tag first, struct TagItem *items, int max, const char *library,
                  const char *service);

}  // namespace host

#endif

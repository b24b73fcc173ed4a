/* GCC's threading interface on AmigaOS 4 exec and DOS.

   Everything here is brought up on first use and kept until the program
   ends. Three kinds of lock, all exec signal semaphores:

   - threadstore->sem, the registry lock, guards the list of thread records
     and the identifier counter, and also every condition variable's wait
     list and the records' next_in_cond_wait_list links. It is held only for
     short stretches and nothing is locked or called under it.
   - keystore->sem guards the key array, the per-key lists of values and
     the entry pool: shared for getspecific, exclusive for everything else,
     including a thread's destructor pass, which gives it up around each
     destructor it calls.
   - each mutex's own semaphore.

   Lock order: a caller's mutex before the registry lock.

   The registry list only grows at its head and records are never freed,
   so lookups by identifier walk it without the lock: the head is published
   with a release store after the record is complete, and read with an
   acquire load. A created thread's finished flag is its only link to its
   joiners, who poll it once per DOS tick: written once, with release,
   after the result and the rest of the exit sequence; read with acquire.
   No lock and no signal passes between an ending thread and its joiners.

   Once records are two bytes, done and started, changed by sequentially
   consistent byte atomics; see run_once. */

#define __GTHREAD_ONCE_OUT_OF_LINE 1
#include "gthr-amigaos.h"

#include <string.h>
#include <sys/time.h>

#include <devices/timer.h>
#include <dos/dos.h>
#include <dos/dosextens.h>
#include <dos/dostags.h>
#include <exec/execbase.h>
#include <exec/exectags.h>
#include <proto/dos.h>
#include <proto/exec.h>

#define GTHR_EXPORT extern "C" __attribute__((__visibility__("default")))

enum {
    ESRCH = 3,
    ENOMEM = 12,
    EBUSY = 16,
    EINVAL = 22,
    EDEADLK = 45,
};

static const uint32 START_SIGNAL = SIGBREAKF_CTRL_F; /* 0x8000 */

/* timer.device's interface: a thread record keeps a place for it, and the
   layer never calls it. */
struct ITimer;

/* ---- module state ---------------------------------------------------- */

static struct ExecIFace *iexec;
static struct DOSIFace *idos;
static __gthread_once_t libs_once = __GTHREAD_ONCE_INIT;

/* ---- once ------------------------------------------------------------ */

typedef struct {
    union {
        __gthread_once_t gonce;
        struct {
            char done;
            char started;
        } i;
    } u;
} __internal_gthread_once_t;

static_assert(sizeof(__internal_gthread_once_t) <= sizeof(__gthread_once_t));

static struct ExecIFace *exec_main_interface()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

/* The waiter cannot use iexec: the record it waits on may be libs_once,
   whose initialiser is what sets iexec. */
static __attribute__((__noinline__)) void once_contended(__internal_gthread_once_t *once,
                                                         void (*func)(void))
{
    if (__atomic_exchange_n(&once->u.i.started, 1, __ATOMIC_SEQ_CST) == 0) {
        func();
        __atomic_store_n(&once->u.i.done, 1, __ATOMIC_SEQ_CST);
        return;
    }
    while (__atomic_load_n(&once->u.i.done, __ATOMIC_SEQ_CST) == 0)
        exec_main_interface()->Reschedule();
}

static inline __attribute__((__always_inline__)) void run_once(__gthread_once_t *record,
                                                               void (*func)(void))
{
    __internal_gthread_once_t *once = (__internal_gthread_once_t *)record;
    if (__atomic_load_n(&once->u.i.done, __ATOMIC_SEQ_CST) == 0)
        once_contended(once, func);
}

GTHR_EXPORT int32_t __gthread_active_p(void)
{
    return 1;
}

GTHR_EXPORT int32_t __gthread_once(__gthread_once_t *__once, void (*__func)(void))
{
    if (__once == NULL || __func == NULL)
        return EINVAL;
    run_once(__once, __func);
    return 0;
}

/* ---- binding --------------------------------------------------------- */

static void init_libs(void)
{
    iexec = exec_main_interface();
    struct Library *dosbase = iexec->OpenLibrary("dos.library", 0);
    if (dosbase != NULL)
        idos = (struct DOSIFace *)iexec->GetInterface(dosbase, "main", 1, NULL);
}

static inline __attribute__((__always_inline__)) void bind_libs()
{
    run_once(&libs_once, init_libs);
}

/* The pause of a loop that polls: a DOS tick, or a reschedule where
   dos.library could not be opened. */
static void sleep_a_tick(void)
{
    if (idos != NULL)
        idos->Delay(1);
    else
        iexec->Reschedule();
}

/* ---- thread registry ------------------------------------------------- */

typedef struct threadentry {
    struct threadentry *next;
    struct Process *process;
    int32 id;
    struct MsgPort *timer_port;
    struct TimeRequest *timer_io;
    struct ITimer *itimer;
    struct Task *joiner_task;
    int32 finished;
    void *result;
    int32 detached;
    void *(*entry)(void *);
    void *args;
    struct threadentry *next_in_cond_wait_list;
} threadentry_t;

/* first is the record init_threadstore made, the oldest in the list. */
typedef struct {
    struct SignalSemaphore sem;
    threadentry_t *threads;
    int32 next_thread_id;
    threadentry_t *first;
} threadstore_t;

static threadstore_t *threadstore;
static __gthread_once_t threadstore_once = __GTHREAD_ONCE_INIT;

static threadstore_t *load_threadstore()
{
    return __atomic_load_n(&threadstore, __ATOMIC_ACQUIRE);
}

static threadentry_t *registry_head(threadstore_t *store)
{
    return __atomic_load_n(&store->threads, __ATOMIC_ACQUIRE);
}

static void link_threadentry(threadstore_t *store, threadentry_t *thr)
{
    thr->next = store->threads;
    __atomic_store_n(&store->threads, thr, __ATOMIC_RELEASE);
}

static bool thread_finished(threadentry_t *thr)
{
    return __atomic_load_n(&thr->finished, __ATOMIC_ACQUIRE) != 0;
}

static threadentry_t *new_threadentry_in(threadstore_t *store)
{
    threadentry_t *thr = (threadentry_t *)iexec->AllocVec(sizeof(threadentry_t), MEMF_CLEAR);
    if (thr == NULL)
        return NULL;
    iexec->ObtainSemaphore(&store->sem);
    thr->id = store->next_thread_id++;
    iexec->ReleaseSemaphore(&store->sem);
    return thr;
}

static threadentry_t *__gthread_new_threadentry(void)
{
    bind_libs();
    return new_threadentry_in(threadstore);
}

/* An identifier that never left __gthread_create goes back to the counter
   if nobody has taken a later one, so a failed creation leaves the
   registry as it was. */
static void discard_threadentry(threadstore_t *store, threadentry_t *thr)
{
    iexec->ObtainSemaphore(&store->sem);
    if (store->next_thread_id == thr->id + 1)
        store->next_thread_id = thr->id;
    iexec->ReleaseSemaphore(&store->sem);
    iexec->FreeVec(thr);
}

/* The store is published only once it is complete, so a reader that takes
   no once step (join, detach) never sees a half-built or freed store. */
static void init_threadstore(void)
{
    bind_libs();
    threadstore_t *store = (threadstore_t *)iexec->AllocVec(sizeof(threadstore_t), MEMF_CLEAR);
    if (store == NULL)
        return;
    iexec->InitSemaphore(&store->sem);
    threadentry_t *first = new_threadentry_in(store);
    if (first == NULL) {
        iexec->FreeVec(store);
        return;
    }
    first->process = (struct Process *)iexec->FindTask(NULL);
    link_threadentry(store, first);
    store->first = first;
    __atomic_store_n(&threadstore, store, __ATOMIC_RELEASE);
}

static inline threadstore_t *bring_up_threadstore()
{
    bind_libs();
    run_once(&threadstore_once, init_threadstore);
    return load_threadstore();
}

/* Caller holds the registry lock exclusively. Every record but the first
   is finished by its own thread's exit sequence. The first one's process
   may end unseen; a new process at its address proves it has, and from
   then on the first record is finished too, so that no later task there
   is taken for it. */
static void finish_first_record_at(threadstore_t *store, struct Process *process)
{
    if (store->first->process == process)
        __atomic_store_n(&store->first->finished, 1, __ATOMIC_RELEASE);
}

/* Caller holds the registry lock, shared or exclusive. A finished record
   never matches: the platform may have placed a new process at the
   address of the finished one. */
static threadentry_t *find_threadentry_by_process(struct Process *process)
{
    threadstore_t *store = load_threadstore();
    if (store == NULL)
        return NULL;
    for (threadentry_t *thr = registry_head(store); thr != NULL; thr = thr->next) {
        if (thr->process == process && !thread_finished(thr))
            return thr;
    }
    return NULL;
}

static threadentry_t *find_threadentry_by_id(__gthread_t id)
{
    threadstore_t *store = load_threadstore();
    if (store == NULL)
        return NULL;
    for (threadentry_t *thr = registry_head(store); thr != NULL; thr = thr->next) {
        if (thr->id == id)
            return thr;
    }
    return NULL;
}

/* The caller's record, looked up by its task under a shared hold; null
   without a registry, where no lock is taken. */
static threadentry_t *find_own_threadentry(threadstore_t *store)
{
    struct Process *self = (struct Process *)iexec->FindTask(NULL);
    if (store == NULL)
        return NULL;
    iexec->ObtainSemaphoreShared(&store->sem);
    threadentry_t *thr = find_threadentry_by_process(self);
    iexec->ReleaseSemaphore(&store->sem);
    return thr;
}

/* ---- key store ------------------------------------------------------- */

typedef struct keyentry {
    struct keyentry *next;
    struct Task *task;
    const void *data;
} keyentry_t;

struct key {
    keyentry_t *first;
    void (*destroy)(void *);
};

/* A destructor call that a task's pass has begun, with the lock given up,
   and not yet ended. It lives on the pass's stack. */
typedef struct destructor_call {
    struct destructor_call *next;
    struct Task *task;
    int32 key;
} destructor_call_t;

/* retired holds the entries of threads that have ended, linked through
   next; they are reused before the pool is asked for more. running lists
   the destructor calls in progress. */
typedef struct {
    struct SignalSemaphore sem;
    struct key *keys;
    int32 num_key_entries;
    int32 num_key_entries_allocated;
    APTR keyentry_pool;
    int32 num_threads;
    keyentry_t *retired;
    destructor_call_t *running;
} keystore_t;

static keystore_t *keystore;
static __gthread_once_t keystore_once = __GTHREAD_ONCE_INIT;

static keystore_t *load_keystore()
{
    return __atomic_load_n(&keystore, __ATOMIC_ACQUIRE);
}

static void init_keystore(void)
{
    keystore_t *store = (keystore_t *)iexec->AllocVec(sizeof(keystore_t), MEMF_CLEAR);
    if (store == NULL)
        return;
    iexec->InitSemaphore(&store->sem);
    store->keyentry_pool = iexec->AllocSysObjectTags(ASOT_ITEMPOOL,
        ASOITEM_ItemSize, (Tag)sizeof(keyentry_t),
        TAG_DONE);
    if (store->keyentry_pool == NULL) {
        iexec->FreeVec(store);
        return;
    }
    __atomic_store_n(&keystore, store, __ATOMIC_RELEASE);
}

/* Caller holds sem. */
static keyentry_t *find_keyentry(int32 id, struct Task *task)
{
    for (keyentry_t *entry = keystore->keys[id].first; entry != NULL; entry = entry->next) {
        if (entry->task == task)
            return entry;
    }
    return NULL;
}

/* Caller holds sem. Keys that creation never returned name no slot. */
static bool key_in_use(keystore_t *store, __gthread_key_t key)
{
    return key.id < (uint32)store->num_key_entries;
}

static bool grow_keys(keystore_t *store)
{
    int32 capacity = 2 * (store->num_key_entries_allocated + 2);
    struct key *keys = (struct key *)iexec->AllocVec((uint32)capacity * sizeof(struct key), 0);
    if (keys == NULL)
        return false;
    if (store->keys != NULL) {
        memcpy(keys, store->keys, (size_t)store->num_key_entries * sizeof(struct key));
        iexec->FreeVec(store->keys);
    }
    store->keys = keys;
    store->num_key_entries_allocated = capacity;
    return true;
}

GTHR_EXPORT int32_t __gthread_key_create(__gthread_key_t *__key, void (*__destroy)(void *))
{
    bind_libs();
    run_once(&keystore_once, init_keystore);
    keystore_t *store = load_keystore();
    if (store == NULL)
        return ENOMEM;
    iexec->ObtainSemaphore(&store->sem);
    if (store->num_key_entries >= store->num_key_entries_allocated && !grow_keys(store)) {
        iexec->ReleaseSemaphore(&store->sem);
        return ENOMEM;
    }
    int32 id = store->num_key_entries;
    store->keys[id].first = NULL;
    store->keys[id].destroy = __destroy;
    __key->id = (uint32)id;
    store->num_key_entries = id + 1;
    iexec->ReleaseSemaphore(&store->sem);
    return 0;
}

/* Caller holds sem. A destructor call of the key in progress, the one of
   self's pass if there is one (a pass runs one call at a time); null when
   none is. */
static destructor_call_t *running_destructor(keystore_t *store, int32 key, struct Task *self)
{
    destructor_call_t *found = NULL;
    for (destructor_call_t *call = store->running; call != NULL; call = call->next) {
        if (call->key != key)
            continue;
        if (call->task == self)
            return call;
        found = call;
    }
    return found;
}

GTHR_EXPORT int32_t __gthread_key_delete(__gthread_key_t __key)
{
    bind_libs();
    keystore_t *store = load_keystore();
    if (store == NULL)
        return EINVAL;
    iexec->ObtainSemaphore(&store->sem);
    int32 result = EINVAL;
    if (key_in_use(store, __key)) {
        int32 id = (int32)__key.id;
        store->keys[id].first = NULL;
        result = 0;
        /* No pass finds a value under the key any more. A destructor of it
           that a pass began before runs with the lock given up: the
           deletion waits for its end, unless the caller is that
           destructor. */
        if (running_destructor(store, id, NULL) != NULL) {
            struct Task *self = iexec->FindTask(NULL);
            destructor_call_t *call;
            while ((call = running_destructor(store, id, self)) != NULL && call->task != self) {
                iexec->ReleaseSemaphore(&store->sem);
                sleep_a_tick();
                iexec->ObtainSemaphore(&store->sem);
            }
        }
    }
    iexec->ReleaseSemaphore(&store->sem);
    return result;
}

GTHR_EXPORT void *__gthread_getspecific(__gthread_key_t __key)
{
    bind_libs();
    keystore_t *store = load_keystore();
    if (store == NULL)
        return NULL;
    struct Task *self = iexec->FindTask(NULL);
    iexec->ObtainSemaphoreShared(&store->sem);
    keyentry_t *entry = key_in_use(store, __key) ? find_keyentry((int32)__key.id, self) : NULL;
    iexec->ReleaseSemaphore(&store->sem);
    return entry != NULL ? (void *)entry->data : NULL;
}

static keyentry_t *take_keyentry(keystore_t *store)
{
    keyentry_t *entry = store->retired;
    if (entry != NULL) {
        store->retired = entry->next;
        return entry;
    }
    return (keyentry_t *)iexec->ItemPoolAlloc(store->keyentry_pool);
}

GTHR_EXPORT int32_t __gthread_setspecific(__gthread_key_t __key, const void *__v)
{
    bind_libs();
    keystore_t *store = load_keystore();
    if (store == NULL)
        return EINVAL;
    struct Task *self = iexec->FindTask(NULL);
    iexec->ObtainSemaphore(&store->sem);
    if (!key_in_use(store, __key)) {
        iexec->ReleaseSemaphore(&store->sem);
        return EINVAL;
    }
    keyentry_t *entry = find_keyentry((int32)__key.id, self);
    if (entry == NULL) {
        entry = take_keyentry(store);
        if (entry == NULL) {
            iexec->ReleaseSemaphore(&store->sem);
            return ENOMEM;
        }
        struct key *slot = &store->keys[__key.id];
        entry->task = self;
        entry->next = slot->first;
        slot->first = entry;
    }
    entry->data = __v;
    iexec->ReleaseSemaphore(&store->sem);
    return 0;
}

/* Caller holds sem. Moves every entry of the task to the retired list, so
   that a later task at the same address starts with no values. */
static void retire_keyentries(keystore_t *store, struct Task *task)
{
    for (int32 i = 0; i < store->num_key_entries; i++) {
        keyentry_t **link = &store->keys[i].first;
        while (*link != NULL) {
            keyentry_t *entry = *link;
            if (entry->task == task) {
                *link = entry->next;
                entry->next = store->retired;
                store->retired = entry;
                break;
            }
            link = &entry->next;
        }
    }
}

/* The store once keys exist; null before the first key creation has
   completed, or for good when making the store failed. */
static keystore_t *keystore_if_made(void)
{
    __internal_gthread_once_t *once = (__internal_gthread_once_t *)&keystore_once;
    if (__atomic_load_n(&once->u.i.done, __ATOMIC_SEQ_CST) == 0)
        return NULL;
    return load_keystore();
}

/* A new thread's first step: whatever values are filed under its task's
   address belong to a task that ended there without going through the
   exit sequence (one the layer did not create). They are retired without
   their destructors, which belong to that task. */
static void forget_values_of_ended_task(struct Task *task)
{
    keystore_t *store = keystore_if_made();
    if (store == NULL)
        return;
    iexec->ObtainSemaphore(&store->sem);
    retire_keyentries(store, task);
    iexec->ReleaseSemaphore(&store->sem);
}

/* One ascending sweep; num_key_entries and keys are read afresh at every
   step because a destructor may make keys and so move the array. Each
   destructor runs with the lock given up: it is caller code, and may wait
   for a thread that is inside a key call meanwhile (libstdc++'s
   synchronized_pool_resource takes its pool's lock in its destructor,
   which an allocating thread holds while it reads its key). The call is
   listed in running meanwhile: a deletion of the key by another task
   waits for it to end, so that none runs after the deletion. */
static void run_key_destructors(struct Task *task)
{
    keystore_t *store = keystore_if_made();
    if (store == NULL)
        return;
    destructor_call_t call;
    call.task = task;
    iexec->ObtainSemaphore(&store->sem);
    for (int32 i = 0; i < store->num_key_entries; i++) {
        void (*destroy)(void *) = store->keys[i].destroy;
        if (destroy == NULL)
            continue;
        keyentry_t *entry = find_keyentry(i, task);
        if (entry == NULL || entry->data == NULL)
            continue;
        void *value = (void *)entry->data;
        call.key = i;
        call.next = store->running;
        store->running = &call;
        iexec->ReleaseSemaphore(&store->sem);
        destroy(value);
        iexec->ObtainSemaphore(&store->sem);
        destructor_call_t **link = &store->running;
        while (*link != &call)
            link = &(*link)->next;
        *link = call.next;
    }
    retire_keyentries(store, task);
    iexec->ReleaseSemaphore(&store->sem);
}

/* ---- mutexes --------------------------------------------------------- */

typedef struct {
    union {
        __gthread_mutex_t gmutex;
        struct {
            struct SignalSemaphore sem;
            uint8 recursive;
            uint8 acquired;
        } i;
    } u;
} __internal_gthread_mutex_t;

static_assert(sizeof(__internal_gthread_mutex_t) <= sizeof(__gthread_mutex_t));
static_assert(sizeof(__gthread_recursive_mutex_t) == sizeof(__gthread_mutex_t));

static inline __internal_gthread_mutex_t *internal_mutex(void *mutex)
{
    return (__internal_gthread_mutex_t *)mutex;
}

GTHR_EXPORT int32_t __gthread_mutex_init(__gthread_mutex_t *__mutex)
{
    bind_libs();
    __internal_gthread_mutex_t *m = internal_mutex(__mutex);
    iexec->InitSemaphore(&m->u.i.sem);
    m->u.i.recursive = 0;
    m->u.i.acquired = 0;
    return 0;
}

GTHR_EXPORT int32_t __gthread_mutex_destroy(__gthread_mutex_t *)
{
    return 0;
}

/* The caller has just obtained the semaphore. A plain mutex whose
   acquired count is already set was held by the caller before: the extra
   level goes back and the lock is refused. */
static int32 claim_obtained_mutex(__internal_gthread_mutex_t *m)
{
    if (m->u.i.recursive == 0 && m->u.i.acquired != 0) {
        iexec->DebugPrintF("threadimpl: non-recursive mutex_lock() called twice on the same thread.\n");
        iexec->ReleaseSemaphore(&m->u.i.sem);
        return EBUSY;
    }
    m->u.i.acquired++;
    return 0;
}

GTHR_EXPORT int32_t __gthread_mutex_lock(__gthread_mutex_t *__mutex)
{
    bind_libs();
    __internal_gthread_mutex_t *m = internal_mutex(__mutex);
    iexec->ObtainSemaphore(&m->u.i.sem);
    return claim_obtained_mutex(m);
}

GTHR_EXPORT int32_t __gthread_mutex_trylock(__gthread_mutex_t *__mutex)
{
    bind_libs();
    __internal_gthread_mutex_t *m = internal_mutex(__mutex);
    if (iexec->AttemptSemaphore(&m->u.i.sem) == 0)
        return EBUSY;
    if (m->u.i.recursive == 0 && m->u.i.acquired != 0) {
        iexec->ReleaseSemaphore(&m->u.i.sem);
        return EBUSY;
    }
    m->u.i.acquired++;
    return 0;
}

static inline void release_mutex(__internal_gthread_mutex_t *m)
{
    m->u.i.acquired--;
    iexec->ReleaseSemaphore(&m->u.i.sem);
}

GTHR_EXPORT int32_t __gthread_mutex_unlock(__gthread_mutex_t *__mutex)
{
    bind_libs();
    release_mutex(internal_mutex(__mutex));
    return 0;
}

GTHR_EXPORT int32_t __gthread_recursive_mutex_init(__gthread_recursive_mutex_t *__mutex)
{
    int32_t result = __gthread_mutex_init((__gthread_mutex_t *)__mutex);
    internal_mutex(__mutex)->u.i.recursive = 1;
    return result;
}

GTHR_EXPORT int32_t __gthread_recursive_mutex_lock(__gthread_recursive_mutex_t *__mutex)
{
    return __gthread_mutex_lock((__gthread_mutex_t *)__mutex);
}

GTHR_EXPORT int32_t __gthread_recursive_mutex_trylock(__gthread_recursive_mutex_t *__mutex)
{
    return __gthread_mutex_trylock((__gthread_mutex_t *)__mutex);
}

GTHR_EXPORT int32_t __gthread_recursive_mutex_unlock(__gthread_recursive_mutex_t *__mutex)
{
    return __gthread_mutex_unlock((__gthread_mutex_t *)__mutex);
}

GTHR_EXPORT int32_t __gthread_recursive_mutex_destroy(__gthread_recursive_mutex_t *)
{
    return 0;
}

/* ---- per-thread timer ------------------------------------------------ */

static void __gthread_close_timer(threadentry_t *thr)
{
    bind_libs();
    if (thr->timer_io != NULL) {
        if (thr->timer_io->Request.io_Device != NULL)
            iexec->CloseDevice(&thr->timer_io->Request);
        iexec->FreeSysObject(ASOT_IOREQUEST, thr->timer_io);
        thr->timer_io = NULL;
    }
    if (thr->timer_port != NULL) {
        iexec->DeleteMsgPort(thr->timer_port);
        thr->timer_port = NULL;
    }
}

static int32 __gthread_open_timer(threadentry_t **thr_p)
{
    bind_libs();
    threadstore_t *store = load_threadstore();
    threadentry_t *thr = find_own_threadentry(store);
    if (thr == NULL)
        return -1;
    *thr_p = thr;
    if (thr->timer_port != NULL)
        return 0;
    thr->timer_port = iexec->CreateMsgPort();
    if (thr->timer_port == NULL)
        goto bail_out;
    thr->timer_io = (struct TimeRequest *)iexec->AllocSysObjectTags(ASOT_IOREQUEST,
        ASOIOR_Size, (Tag)sizeof(struct TimeRequest),
        ASOIOR_ReplyPort, (Tag)thr->timer_port,
        TAG_DONE);
    if (thr->timer_io == NULL)
        goto bail_out;
    if (iexec->OpenDevice(TIMERNAME, UNIT_MICROHZ, &thr->timer_io->Request, 0) != 0)
        goto bail_out;
    return 0;

bail_out:
    __gthread_close_timer(thr);
    return -1;
}

/* ---- threads --------------------------------------------------------- */

static int32 __gthread_entry(STRPTR, int32, APTR)
{
    bind_libs();
    struct Task *self = iexec->FindTask(NULL);
    threadentry_t *thr = (threadentry_t *)self->tc_UserData;
    while ((iexec->Wait(START_SIGNAL) & START_SIGNAL) == 0) {
    }
    forget_values_of_ended_task(self);
    thr->result = thr->entry(thr->args);
    run_key_destructors(self);
    __gthread_close_timer(thr);
    __atomic_store_n(&thr->finished, 1, __ATOMIC_RELEASE);
    return 0;
}

GTHR_EXPORT int32_t __gthread_create(__gthread_t *__threadid, void *(*__func)(void *), void *__args)
{
    threadstore_t *store = bring_up_threadstore();
    if (store == NULL || idos == NULL)
        return ENOMEM;
    threadentry_t *thr = __gthread_new_threadentry();
    if (thr == NULL)
        return ENOMEM;
    thr->entry = __func;
    thr->args = __args;

    BPTR input = idos->Input();
    BPTR output = idos->Output();
    BPTR error = idos->ErrorOutput();
    thr->process = idos->CreateNewProcTags(
        NP_Entry, (Tag)&__gthread_entry,
        NP_Child, (Tag)TRUE,
        NP_UserData, (Tag)thr,
        NP_Input, (Tag)input,
        NP_Output, (Tag)output,
        NP_Error, (Tag)error,
        NP_CloseInput, (Tag)FALSE,
        NP_CloseOutput, (Tag)FALSE,
        NP_CloseError, (Tag)FALSE,
        TAG_DONE);
    if (thr->process == NULL) {
        discard_threadentry(store, thr);
        return ENOMEM;
    }

    iexec->ObtainSemaphore(&store->sem);
    link_threadentry(store, thr);
    finish_first_record_at(store, thr->process);
    iexec->ReleaseSemaphore(&store->sem);

    /* The caller's variable (a std::thread's id) holds the identifier
       before the thread can run. */
    *__threadid = thr->id;
    iexec->Signal(&thr->process->pr_Task, START_SIGNAL);
    return 0;
}

/* Joins that could never return are refused: the caller's own thread
   (EDEADLK) and records that no created thread will finish, such as the
   first process's (EINVAL). */
GTHR_EXPORT int32_t __gthread_join(__gthread_t __threadid, void **__value_ptr)
{
    bind_libs();
    threadentry_t *thr = find_threadentry_by_id(__threadid);
    if (thr == NULL)
        return ESRCH;
    if (!thread_finished(thr) && thr->process == (struct Process *)iexec->FindTask(NULL))
        return EDEADLK;
    if (thr->entry == NULL)
        return EINVAL;
    while (!thread_finished(thr))
        sleep_a_tick();
    if (__value_ptr != NULL)
        *__value_ptr = thr->result;
    return 0;
}

GTHR_EXPORT int32_t __gthread_detach(__gthread_t __threadid)
{
    threadentry_t *thr = find_threadentry_by_id(__threadid);
    if (thr == NULL)
        return ESRCH;
    __atomic_store_n(&thr->detached, 1, __ATOMIC_RELAXED);
    return 0;
}

GTHR_EXPORT int32_t __gthread_equal(__gthread_t __t1, __gthread_t __t2)
{
    return __t1 == __t2;
}

GTHR_EXPORT __gthread_t __gthread_self(void)
{
    threadentry_t *thr = find_own_threadentry(bring_up_threadstore());
    return thr != NULL ? thr->id : -1;
}

GTHR_EXPORT int32_t __gthread_yield(void)
{
    bind_libs();
    iexec->Reschedule();
    return 0;
}

/* ---- condition variables --------------------------------------------- */

/* The condition's storage holds the head of its wait list: the waiter that
   queued last. The list runs through the waiters' registry records,
   newest first, and is read and written only under the registry lock held
   exclusively. A waiter is woken by SIGF_SINGLE, sent while the lock is
   held by whoever takes it off the list. */
typedef struct {
    union {
        __gthread_cond_t gcond;
        struct {
            threadentry_t *first_in_cond_wait_list;
        } i;
    } u;
} __internal_gthread_cond_t;

static_assert(sizeof(__internal_gthread_cond_t) <= sizeof(__gthread_cond_t));

GTHR_EXPORT int32_t __gthread_cond_init(__gthread_cond_t *__cond)
{
    memset(__cond, 0, sizeof(*__cond));
    return 0;
}

GTHR_EXPORT int32_t __gthread_cond_destroy(__gthread_cond_t *)
{
    return 0;
}

/* Queues the caller and clears its wake-up bit under one hold of the
   registry lock, then gives up one level of the mutex. */
static void __gthread_cond_wait_prepare(threadentry_t *self_thr, __internal_gthread_cond_t *cond,
                                        __gthread_mutex_t *mutex)
{
    bind_libs();
    threadstore_t *store = load_threadstore();
    iexec->ObtainSemaphore(&store->sem);
    self_thr->next_in_cond_wait_list = cond->u.i.first_in_cond_wait_list;
    cond->u.i.first_in_cond_wait_list = self_thr;
    iexec->SetSignal(0, SIGF_SINGLE);
    iexec->ReleaseSemaphore(&store->sem);
    release_mutex(internal_mutex(mutex));
}

/* Caller holds the registry lock exclusively. */
static void __gthread_remove_thread_from_cond_wait_list(__internal_gthread_cond_t *cond,
                                                        threadentry_t *thr)
{
    threadentry_t **link = &cond->u.i.first_in_cond_wait_list;
    for (threadentry_t *t = *link; t != NULL; link = &t->next_in_cond_wait_list, t = *link) {
        if (t == thr) {
            *link = thr->next_in_cond_wait_list;
            return;
        }
    }
}

static void wake_waiter(threadentry_t *thr)
{
    thr->next_in_cond_wait_list = NULL;
    iexec->Signal(&thr->process->pr_Task, SIGF_SINGLE);
}

GTHR_EXPORT int32_t __gthread_cond_signal(__gthread_cond_t *__cond)
{
    threadstore_t *store = bring_up_threadstore();
    if (store == NULL)
        return 0;
    __internal_gthread_cond_t *cond = (__internal_gthread_cond_t *)__cond;
    iexec->ObtainSemaphore(&store->sem);
    threadentry_t *thr = cond->u.i.first_in_cond_wait_list;
    if (thr != NULL) {
        cond->u.i.first_in_cond_wait_list = thr->next_in_cond_wait_list;
        wake_waiter(thr);
    }
    iexec->ReleaseSemaphore(&store->sem);
    return 0;
}

GTHR_EXPORT int32_t __gthread_cond_broadcast(__gthread_cond_t *__cond)
{
    threadstore_t *store = bring_up_threadstore();
    if (store == NULL)
        return 0;
    __internal_gthread_cond_t *cond = (__internal_gthread_cond_t *)__cond;
    iexec->ObtainSemaphore(&store->sem);
    threadentry_t *thr = cond->u.i.first_in_cond_wait_list;
    cond->u.i.first_in_cond_wait_list = NULL;
    while (thr != NULL) {
        threadentry_t *next_thr = thr->next_in_cond_wait_list;
        wake_waiter(thr);
        thr = next_thr;
    }
    iexec->ReleaseSemaphore(&store->sem);
    return 0;
}

/* The caller's record comes from the lookup by process that
   __gthread_self makes, under a shared hold; looking its identifier up
   afterwards would walk the registry a second time for the same record.
   The exclusive hold is taken only to queue. */
GTHR_EXPORT int32_t __gthread_cond_wait(__gthread_cond_t *__cond, __gthread_mutex_t *__mutex)
{
    threadstore_t *store = bring_up_threadstore();
    threadentry_t *self_thr = find_own_threadentry(store);
    if (self_thr == NULL)
        return EINVAL;
    __gthread_cond_wait_prepare(self_thr, (__internal_gthread_cond_t *)__cond, __mutex);
    while ((iexec->Wait(SIGF_SINGLE) & SIGF_SINGLE) == 0) {
    }
    __gthread_mutex_lock(__mutex);
    return 0;
}

/* ---- timed wait ------------------------------------------------------ */

/* A deadline stands for seconds * 10^9 + nanoseconds nanoseconds after
   the epoch of the gettimeofday clock: nanoseconds outside 0..999999999
   carry into the seconds, either way. A deadline before the epoch has
   passed whatever the clock says; callers treat a negative value so. */
static int64_t deadline_ns(const __gthread_time_t *deadline)
{
    return (int64_t)deadline->seconds * 1000000000 + deadline->nanoseconds;
}

/* The delay from now to an absolute deadline; nanoseconds below a whole
   microsecond of the deadline are dropped. A deadline that has passed
   gives the shortest request, 1 us; one reached within the current
   microsecond gives 0. */
static struct TimeVal delay_until(const struct timeval *now, const __gthread_time_t *deadline)
{
    int64_t at_ns = deadline_ns(deadline);
    int64_t left_us = at_ns / 1000 - ((int64_t)now->tv_sec * 1000000 + now->tv_usec);
    struct TimeVal delay;
    if (at_ns < 0 || left_us < 0) {
        delay.Seconds = 0;
        delay.Microseconds = 1;
    } else {
        delay.Seconds = (uint32)(left_us / 1000000);
        delay.Microseconds = (uint32)(left_us % 1000000);
    }
    return delay;
}

GTHR_EXPORT int32_t __gthread_cond_timedwait(__gthread_cond_t *__cond, __gthread_mutex_t *__mutex,
                                             const __gthread_time_t *__abs_timeout)
{
    threadstore_t *store = bring_up_threadstore();
    __internal_gthread_cond_t *cond = (__internal_gthread_cond_t *)__cond;
    struct timeval tv_now;
    gettimeofday(&tv_now, NULL);
    struct TimeVal delay = delay_until(&tv_now, __abs_timeout);

    threadentry_t *thr = NULL;
    int32 err = __gthread_open_timer(&thr);
    if (err != 0)
        return err;

    struct TimeRequest *io = thr->timer_io;
    uint32 timer_mask = 1u << thr->timer_port->mp_SigBit;
    io->Request.io_Command = TR_ADDREQUEST;
    io->Time = delay;
    iexec->SendIO(&io->Request);

    __gthread_cond_wait_prepare(thr, cond, __mutex);
    uint32 sigs = iexec->Wait(timer_mask | SIGF_SINGLE);

    if (iexec->CheckIO(&io->Request) == NULL)
        iexec->AbortIO(&io->Request);
    iexec->WaitIO(&io->Request);
    /* A request that was aborted, or that completed beside the wake-up,
       has raised the port's bit after Wait returned; clear it so the next
       timed wait does not wake at once. */
    iexec->SetSignal(0, timer_mask);

    __gthread_mutex_lock(__mutex);
    if ((sigs & SIGF_SINGLE) != 0)
        return 0;

    iexec->ObtainSemaphore(&store->sem);
    __gthread_remove_thread_from_cond_wait_list(cond, thr);
    iexec->ReleaseSemaphore(&store->sem);
    return 0;
}

/* ---- C++11 thread library support ---- */

/* A timed lock polls the semaphore between naps: exec offers no obtain
   with a time limit, and a waiter cannot be queued on the semaphore and
   taken off it again with the services the layer uses. A thread with a
   registry record naps on its own timer, from 1 ms doubling to 8 ms, so
   a released mutex is seen within 8 ms and a short contention costs
   little; other callers (host threads the registry does not know) nap one
   DOS tick. Naps never reach past the deadline by more than the timer's
   (or one tick's) granularity, and expiry is reported only once the clock
   has reached the deadline. */

enum {
    ETIMEDOUT = 116,
};

static const uint32 TIMEDLOCK_FIRST_NAP_US = 1000;
static const uint32 TIMEDLOCK_LONGEST_NAP_US = 8000;

/* Nanoseconds from now to the deadline, read as the timed wait reads it
   (deadline_ns); 0 or less once it has passed. */
static int64_t ns_until(const __gthread_time_t *deadline)
{
    int64_t at_ns = deadline_ns(deadline);
    if (at_ns < 0)
        return 0;
    struct timeval now;
    gettimeofday(&now, NULL);
    return at_ns - ((int64_t)now.tv_sec * 1000000000 + (int64_t)now.tv_usec * 1000);
}

/* The caller's timer, opened on first need; null for a caller without a
   registry record or whose timer cannot be opened. */
static threadentry_t *timedlock_timer(void)
{
    threadentry_t *thr = NULL;
    if (__gthread_open_timer(&thr) != 0)
        return NULL;
    return thr;
}

static void timedlock_nap(threadentry_t *thr, uint32 micros)
{
    if (thr == NULL) {
        sleep_a_tick();
        return;
    }
    struct TimeRequest *io = thr->timer_io;
    io->Request.io_Command = TR_ADDREQUEST;
    io->Time.Seconds = micros / 1000000;
    io->Time.Microseconds = micros % 1000000;
    iexec->SendIO(&io->Request);
    iexec->WaitIO(&io->Request);
    /* Leave no reply signal behind for the next timed wait. */
    iexec->SetSignal(0, 1u << thr->timer_port->mp_SigBit);
}

static int32 timedlock(__internal_gthread_mutex_t *m, const __gthread_time_t *abs_timeout)
{
    bind_libs();
    threadentry_t *thr = NULL;
    bool timer_looked_up = false;
    uint32 nap_us = TIMEDLOCK_FIRST_NAP_US;
    while (iexec->AttemptSemaphore(&m->u.i.sem) == 0) {
        int64_t left_ns = ns_until(abs_timeout);
        if (left_ns <= 0)
            return ETIMEDOUT;
        if (!timer_looked_up) {
            thr = timedlock_timer();
            timer_looked_up = true;
        }
        int64_t left_us = (left_ns + 999) / 1000;
        timedlock_nap(thr, left_us < nap_us ? (uint32)left_us : nap_us);
        if (nap_us < TIMEDLOCK_LONGEST_NAP_US)
            nap_us *= 2;
    }
    return claim_obtained_mutex(m);
}

GTHR_EXPORT int32_t __gthread_mutex_timedlock(__gthread_mutex_t *__mutex,
                                              const __gthread_time_t *__abs_timeout)
{
    return timedlock(internal_mutex(__mutex), __abs_timeout);
}

GTHR_EXPORT int32_t __gthread_recursive_mutex_timedlock(__gthread_recursive_mutex_t *__mutex,
                                                        const __gthread_time_t *__abs_timeout)
{
    return timedlock(internal_mutex(__mutex), __abs_timeout);
}

/* One level of the recursive mutex is given up while waiting, as for any
   mutex the condition wait is given. */
GTHR_EXPORT int32_t __gthread_cond_wait_recursive(__gthread_cond_t *__cond,
                                                  __gthread_recursive_mutex_t *__mutex)
{
    return __gthread_cond_wait(__cond, (__gthread_mutex_t *)__mutex);
}

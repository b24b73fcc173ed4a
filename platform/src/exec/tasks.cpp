// Tasks: the list of live tasks, adoption, FindTask and the task dump.
//
// A thread's task is current_task, a trivially initialised thread-local
// pointer: FindTask(NULL) is one thread-local read. A host thread the
// platform did not start gets a task (a Process with the standard streams)
// the first time it calls a service; a thread-specific key ends that task
// when the thread ends. Processes made by CreateNewProc get theirs from
// dos/processes.cpp. Task records are made in records.cpp, signals are in
// signals.cpp.
//
// The list of live tasks (for FindTask by name, call counts and the task
// dump) is guarded by task_list_lock and is touched only when a task
// starts or ends.

#include "../entry.h"
#include "../misuse.h"
#include "../schedule/schedule.h"
#include "../services.h"
#include "../sync.h"
#include "../tasks.h"

#include <stdio.h>
#include <string.h>

namespace host {

constinit thread_local HostTask *current_task = nullptr;
constinit thread_local HostTask *entry_task = nullptr;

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

// ---- adoption ----------------------------------------------------------------

static constinit pthread_once_t adopted_key_once = PTHREAD_ONCE_INIT;
static pthread_key_t adopted_key;

static void end_adopted(void *arg)
{
    HostTask *task = static_cast<HostTask *>(arg);
    if (current_task == task) {
        current_task = nullptr;
        entry_task = nullptr;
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
    entry_task = nullptr;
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

// ---- a service's entry -----------------------------------------------------------

HostTask *first_or_scheduled_entry(enum platform_service service)
{
    HostTask *task = self();
    SchedSlot *slot = task->body->slot;
    if (!slot) {
        entry_task = task;
        return task;
    }
    if (scenario_running() && switches_at(service))
        switch_point(slot, service);
    return task;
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

extern "C" struct SignalSemaphore *platform_waiting_semaphore(struct Task *task)
{
    using namespace host;
    pthread_mutex_lock(&task_list_lock);
    TaskBody *b = task_of(task)->body;
    struct SignalSemaphore *sem = b ? at(b->waiting_for).load(std::memory_order_seq_cst) : nullptr;
    pthread_mutex_unlock(&task_list_lock);
    return sem;
}

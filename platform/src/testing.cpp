// The test-only API: call counts, fault injection, live-object counts.
//
// Counts live in each task (HostTask::counts, written only by the task);
// platform_calls sums the live tasks' counts and those folded into
// retired_counts by tasks that ended, all under task_list_lock, minus the
// baseline taken by the last reset. Fault injection keeps, per service, the
// number of calls left before the failing one (0: unarmed), read with one
// relaxed load on every call; arming and counting down happen under
// fail_lock.

#include "entry.h"
#include "misuse.h"
#include "sync.h"
#include "tasks.h"

namespace host {

// Holds three sets of numbers, indexed by service or object kind, behind the C functions that
// tests call. Call counts are summed on demand from the task list, while live-object counts are
// kept up to date by live_add. A test arms a fault through arm, and should_fail_slow then uses the
// countdown up, one call at a time. The task list and the fault settings have separate locks, and
// no function here holds both.
constinit uint32 retired_counts[PS_COUNT] = {};
static constinit uint32 baseline[PS_COUNT] = {};

constinit std::atomic<uint32> fail_remaining[PS_COUNT] = {};
static constinit bool fail_sticky[PS_COUNT] = {};
static constinit pthread_mutex_t fail_lock = PTHREAD_MUTEX_INITIALIZER;

static constinit std::atomic<uint32> live_objects[PO_OBJECT_COUNT] = {};

void live_add(enum platform_object object, int delta)
{
    // A negative delta works through unsigned wrap-around: -1 becomes 0xFFFFFFFF, and adding that
    // takes one off the count.
    live_objects[object].fetch_add((uint32)delta, std::memory_order_relaxed);
}

bool should_fail_slow(enum platform_service service)
{
    pthread_mutex_lock(&fail_lock);
    // Read again under the lock, since another thread may have used up the countdown; 0 here lets
    // the call succeed.
    uint32 left = fail_remaining[service].load(std::memory_order_relaxed);
    bool fail = false;
    // Armed with 3, the countdown goes 3, 2, 1 over two passing calls, and the third fails. A
    // sticky fault stays at 1, so later calls fail too.
    if (left > 1) {
        fail_remaining[service].store(left - 1, std::memory_order_relaxed);
    } else if (left == 1) {
        fail = true;
        if (!fail_sticky[service])
            fail_remaining[service].store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&fail_lock);
    return fail;
}

// The caller holds task_list_lock. The walk goes through each task's body, so a task must leave
// the list before its body is cleared.
static uint32 sum_calls(int service)
{
    uint32 sum = retired_counts[service];
    for (HostTask *t = task_list; t; t = t->body->next)
        sum += at(t->body->counts[service]).load(std::memory_order_relaxed);
    return sum;
}

// Indexed by enum platform_service, so the order must match the enumerators; a name left out
// shifts those after it and leaves a null at the end.
static const char *const service_names[PS_COUNT] = {
    "AllocVec", "FreeVec", "AllocSysObject", "FreeSysObject", "ItemPoolAlloc", "ItemPoolFree",
    "InitSemaphore", "ObtainSemaphore", "ObtainSemaphoreShared", "AttemptSemaphore",
    "AttemptSemaphoreShared", "ReleaseSemaphore", "FindTask", "Signal", "Wait", "SetSignal",
    "AllocSignal", "FreeSignal", "Reschedule", "OpenLibrary", "CloseLibrary", "GetInterface",
    "DropInterface", "CreateMsgPort", "DeleteMsgPort", "PutMsg", "GetMsg", "ReplyMsg",
    "WaitPort", "OpenDevice", "CloseDevice", "SendIO", "DoIO", "CheckIO", "AbortIO", "WaitIO",
    "DebugPrintF", "Input", "Output", "ErrorOutput", "SelectInput", "SelectOutput",
    "SelectErrorOutput", "Open", "Close", "Write", "FPuts", "CreateNewProc", "Delay",
};

static void check_service(enum platform_service service, const char *function)
{
    // The unsigned cast also catches negative values, as -1 turns into a huge number.
    if ((unsigned)service >= PS_COUNT)
        misuse("platform", function, "unknown service %d", (int)service);
}

}  // namespace host

using namespace host;

extern "C" const char *platform_service_name(enum platform_service service)
{
    check_service(service, "platform_service_name");
    return service_names[service];
}

extern "C" uint32 platform_calls(enum platform_service service)
{
    check_service(service, "platform_calls");
    pthread_mutex_lock(&task_list_lock);
    // Stays right when the sum wraps: a baseline of 0xFFFFFFFE and a sum of 3 give 5.
    uint32 calls = sum_calls(service) - baseline[service];
    pthread_mutex_unlock(&task_list_lock);
    return calls;
}

extern "C" void platform_reset_calls(void)
{
    pthread_mutex_lock(&task_list_lock);
    // Takes a snapshot instead of clearing the counts, because those belong to the running tasks,
    // which update them without this lock.
    for (int s = 0; s < PS_COUNT; s++)
        baseline[s] = sum_calls(s);
    pthread_mutex_unlock(&task_list_lock);
}

static void arm(enum platform_service service, uint32 n, bool sticky, const char *function)
{
    check_service(service, function);
    // Only the services listed here can be armed.
    switch (service) {
    case PS_AllocVec:
    case PS_ItemPoolAlloc:
    case PS_AllocSysObject:
    case PS_CreateMsgPort:
    case PS_OpenDevice:
    case PS_CreateNewProc:
    case PS_OpenLibrary:
    case PS_GetInterface:
        break;
    default:
        misuse("platform", function, "%s cannot be made to fail", service_names[service]);
    }
    pthread_mutex_lock(&fail_lock);
    // Both values change under one lock, so should_fail_slow never pairs a new count with an old
    // sticky flag. An n of 0 disarms the service.
    fail_sticky[service] = sticky;
    fail_remaining[service].store(n, std::memory_order_relaxed);
    pthread_mutex_unlock(&fail_lock);
}

// With n = 2 the next call passes, the second fails and the third passes again.
extern "C" void platform_fail_call(enum platform_service service, uint32 n)
{
    arm(service, n, false, "platform_fail_call");
}

// With n = 2 the next call passes and the later ones fail until the service is armed anew.
extern "C" void platform_fail_from(enum platform_service service, uint32 n)
{
    arm(service, n, true, "platform_fail_from");
}

extern "C" uint32 platform_live(enum platform_object object)
{
    if ((unsigned)object >= PO_OBJECT_COUNT)
        misuse("platform", "platform_live", "unknown object kind %d", (int)object);
    return live_objects[object].load(std::memory_order_relaxed);
}

extern "C" uint64_t platform_task_record_bytes(void)
{
    // task_record_bytes must be called with this lock held.
    pthread_mutex_lock(&host::task_list_lock);
    uint64_t bytes = host::task_record_bytes();
    pthread_mutex_unlock(&host::task_list_lock);
    return bytes;
}

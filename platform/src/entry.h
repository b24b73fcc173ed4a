// What a service does at its entry: find and count the calling task
// (exec/tasks.cpp), and, for tests, fail on request and count the objects
// alive (testing.cpp).

#ifndef PLATFORM_SRC_ENTRY_H
#define PLATFORM_SRC_ENTRY_H

#include "sync.h"
#include "tasks.h"

#include <platform/testing.h>

namespace host {

// ---- the calling task, counted -----------------------------------------

// The calling thread's task once a service has found that it is not a
// scenario's (a task with no scheduler slot), else null: service entries
// read it alone, so that outside scenarios they cost nothing more.
extern constinit thread_local HostTask *entry_task;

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

// ---- fault injection and live objects (testing.cpp) -------------------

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

}  // namespace host

#endif

// Signal semaphores: the holds of each task, and the exclusion checker of
// debug builds.
//
// Per task (TaskBody::holds, written only by the task): the semaphores it
// holds shared, with its depth. A shared holder's nested holds never touch
// ss_State, so a task that holds it shared gets it again at once, also while
// an exclusive obtainer queues. The exclusive owner is ss_Owner alone (the
// task dump finds the exclusive holds that matter, those others wait for,
// through it); it gets shared and exclusive holds at once as further levels
// of its exclusive hold, counted in ss_NestCount, which is 0 whenever the
// owner holds one level or nobody holds it.
//
// The exclusion checker (debug builds).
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

#include "semaphore.h"
#include "../misuse.h"
#include "../tasks.h"

namespace host {

void too_many_holds(HostTask *me, struct SignalSemaphore *sem, const char *service,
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

void holds_met(HostTask *me, struct SignalSemaphore *sem, const char *service, bool exclusive,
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

// DOS processes: each one a detached host thread whose task is a Process.
//
// CreateNewProc fills the new task completely (streams, user data, entry)
// and links it into the task list before the thread starts, so the
// caller may Signal it at once. The thread runs the entry code with
// (args, length, execbase), closes the streams it was told to close, and
// ends its task: out of the list, its body recycled and its address kept
// from new tasks (but for the next process while address reuse is on). CreateNewProc reads
// the tag list once. live_processes and processes_ended (under
// task_list_lock) let a test wait until every created process has ended.

#include "../clock.h"
#include "../entry.h"
#include "../misuse.h"
#include "../schedule/schedule.h"
#include "../services.h"
#include "../streams.h"
#include "../tags.h"
#include "../tasks.h"

#include <dos/dostags.h>

#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace host {

// Starts, runs and tears down processes, and implements Delay. Both CreateNewProc forms end in
// create_process, which turns the tag list into a ProcessTags, builds the task and starts a thread
// in process_main; that runs the entry and finishes in end_process. The task list, the live count
// and the address-reuse state change only under task_list_lock. Creation holds that lock across
// the thread's start, so a process that ends at once cannot leave the list before its creator is
// done with it.
static constinit pthread_cond_t processes_ended = PTHREAD_COND_INITIALIZER;
static constinit uint32 live_processes = 0;
static constinit bool reuse_addresses = false;
// The latest process to end while reuse was on; new_process_record takes its record once and then
// clears this.
static constinit HostTask *last_ended = nullptr;

// Runs on the ending process's own thread, as its last step. The streams are closed first, while
// the task is still current and its body still in place.
static void end_process(HostTask *task)
{
    TaskBody *b = task->body;
    if (b->close_input)
        close_stream(task->proc.pr_CIS, "CreateNewProc");
    if (b->close_output)
        close_stream(task->proc.pr_COS, "CreateNewProc");
    if (b->close_error)
        close_stream(task->proc.pr_CES, "CreateNewProc");
    current_task = nullptr;
    entry_task = nullptr;
    // Read now because bury_task gives the body up, and the scheduler is told only after the lock
    // is released.
    SchedSlot *slot = b->slot;
    pthread_mutex_lock(&task_list_lock);
    task_list_remove(task);
    task->proc.pr_Task.tc_Magic = 0;
    bury_task(task);
    if (reuse_addresses)
        last_ended = task;
    live_processes--;
    live_add(PO_Process, -1);
    pthread_cond_broadcast(&processes_ended);
    pthread_mutex_unlock(&task_list_lock);
    if (slot)
        sched_task_ended(slot);
}

static void *process_main(void *arg)
{
    HostTask *task = static_cast<HostTask *>(arg);
    current_task = task;
    entry_task = nullptr;
    // create_process sets the slot before it starts the thread, so this test sees its final value.
    if (task->body->slot)
        sched_task_started(task->body->slot);
    // The entry gets a writable, empty argument string with length 0, not a null pointer.
    static char no_arguments[] = "";
    task->proc.pr_Result2 = task->body->entry(no_arguments, 0, &exec_base);
    end_process(task);
    return nullptr;
}

// Under task_list_lock.
static HostTask *new_process_record()
{
    // If no body can be had, last_ended stays set, so a later call can try the same address again.
    if (reuse_addresses && last_ended) {
        HostTask *task = last_ended;
        task->body = new_body();
        if (!task->body)
            return nullptr;
        identity_reused(task);
        last_ended = nullptr;
        return task;
    }
    return new_task_record();
}

// The tags CreateNewProc reads, gathered in one pass over the list (the
// first of each tag counts).
struct ProcessTags {
    ProcessEntry entry = nullptr;
    const char *name = nullptr;
    APTR user_data = nullptr;
    // 0 leaves the host's default stack size.
    Tag stack = 0;
    BPTR stream[3] = {};
    // Tells a stream given as 0, meaning none, from a tag that is absent, meaning the parent's
    // stream is inherited.
    bool stream_given[3] = {};
    bool close[3] = {true, true, true};
};

static void read_process_tags(const struct TagItem *tags, ProcessTags *p)
{
    // One bit per tag: 0 to 3 for entry, name, user data and stack, 4 to 6 for the streams, 7 to 9
    // for the close flags. NP_CloseOutput has i = 1 and so uses bit 8.
    uint32 seen = 0;
    auto first = [&seen](uint32 bit) {
        bool is_first = !(seen & bit);
        seen |= bit;
        return is_first;
    };
    const struct TagItem *cursor = tags;
    while (const struct TagItem *item = next_tag(&cursor)) {
        Tag v = item->ti_Data;
        switch (item->ti_Tag) {
        case NP_Entry:
            if (first(1u << 0))
                p->entry = reinterpret_cast<ProcessEntry>(v);
            break;
        case NP_Name:
            if (first(1u << 1))
                p->name = reinterpret_cast<const char *>(v);
            break;
        case NP_UserData:
            if (first(1u << 2))
                p->user_data = reinterpret_cast<APTR>(v);
            break;
        case NP_StackSize:
            if (first(1u << 3))
                p->stack = v;
            break;
        case NP_Input:
        case NP_Output:
        case NP_Error: {
            int i = item->ti_Tag == NP_Input ? 0 : item->ti_Tag == NP_Output ? 1 : 2;
            if (first(1u << (4 + i))) {
                p->stream[i] = (BPTR)v;
                p->stream_given[i] = true;
            }
            break;
        }
        case NP_CloseInput:
        case NP_CloseOutput:
        case NP_CloseError: {
            int i = item->ti_Tag == NP_CloseInput ? 0 : item->ti_Tag == NP_CloseOutput ? 1 : 2;
            if (first(1u << (7 + i)))
                p->close[i] = v != 0;
            break;
        }
        default:
            break;
        }
    }
}

// Does not count the call; both public forms do that and pass in the task that count returned,
// which becomes the parent. Returns null on an injected failure, when no task record can be had,
// or when the thread does not start.
static struct Process *create_process(HostTask *parent, const struct TagItem *tags)
{
    if (should_fail(PS_CreateNewProc))
        return nullptr;
    ProcessTags p;
    read_process_tags(tags, &p);
    if (!p.entry)
        misuse("dos", "CreateNewProc", "no NP_Entry in the tag list");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (p.stack) {
        // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so smaller requests are
        // raised to it.
        size_t size = p.stack < (Tag)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : (size_t)p.stack;
        pthread_attr_setstacksize(&attr, size);
    }

    pthread_mutex_lock(&task_list_lock);
    HostTask *task = new_process_record();
    if (!task) {
        pthread_mutex_unlock(&task_list_lock);
        pthread_attr_destroy(&attr);
        return nullptr;
    }
    init_task(task, p.name ? p.name : "process");
    TaskBody *b = task->body;
    b->created = TRUE;
    b->entry = p.entry;
    task->proc.pr_Task.tc_UserData = p.user_data;
    BPTR *slot[3] = {&task->proc.pr_CIS, &task->proc.pr_COS, &task->proc.pr_CES};
    BPTR inherited[3] = {parent->proc.pr_CIS, parent->proc.pr_COS, parent->proc.pr_CES};
    BOOL *close[3] = {&b->close_input, &b->close_output, &b->close_error};
    // Only a nonzero stream passed by tag is closed at the end, and only if its close flag is
    // still true. An inherited stream is left open, since the parent uses it too, even when
    // NP_CloseOutput is true.
    for (int i = 0; i < 3; i++) {
        *slot[i] = p.stream_given[i] ? p.stream[i] : inherited[i];
        *close[i] = p.stream_given[i] && p.stream[i] && p.close[i];
    }
    task_list_insert(task);
    // Children of a scenario's task join the scenario. The slot must be in place before
    // pthread_create, as process_main reads it without the lock.
    if (parent->body->slot)
        b->slot = sched_add_task(task);
    live_processes++;
    live_add(PO_Process, 1);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, process_main, task) == 0;
    // Undoes the steps above under the same hold of the lock, so a waiter never saw the raised
    // count and needs no broadcast.
    if (!started) {
        if (b->slot)
            sched_task_not_started(b->slot);
        task_list_remove(task);
        task->proc.pr_Task.tc_Magic = 0;
        bury_task(task);
        live_processes--;
        live_add(PO_Process, -1);
    }
    pthread_mutex_unlock(&task_list_lock);
    pthread_attr_destroy(&attr);
    return started ? &task->proc : nullptr;
}

struct Process *CreateNewProc(const struct TagItem *tags)
{
    return create_process(count(PS_CreateNewProc), tags);
}

struct Process *CreateNewProcTags(Tag tag1, ...)
{
    HostTask *parent = count(PS_CreateNewProc);
    // Room for 64 tags and the closing TAG_DONE; collect_tags reports a longer list as misuse.
    struct TagItem items[65];
    va_list ap;
    va_start(ap, tag1);
    collect_tags(ap, tag1, items, 65, "dos", "CreateNewProcTags");
    va_end(ap);
    return create_process(parent, items);
}

// Zero or negative ticks return without sleeping, though the call is still counted. At 50 ticks
// per second a tick is 20,000,000 ns, so 5 ticks sleep 100 ms.
void Delay(LONG ticks)
{
    count(PS_Delay);
    if (ticks > 0)
        clock_sleep_ns((uint64_t)ticks * (1000000000u / TICKS_PER_SECOND));
}

}  // namespace host

// Turning this off leaves last_ended as it is, but new_process_record ignores it until reuse is on
// again.
extern "C" void platform_reuse_process_addresses(BOOL on)
{
    pthread_mutex_lock(&host::task_list_lock);
    host::reuse_addresses = on != FALSE;
    pthread_mutex_unlock(&host::task_list_lock);
}

// Returns at once when no process is alive. A process leaves the count before its host thread
// finishes, so that thread may still be in its last steps on return.
extern "C" void platform_wait_processes_ended(void)
{
    pthread_mutex_lock(&host::task_list_lock);
    // Tested in a loop because a wait can wake without cause, and because each ending process
    // broadcasts, not just the last.
    while (host::live_processes > 0)
        pthread_cond_wait(&host::processes_ended, &host::task_list_lock);
    pthread_mutex_unlock(&host::task_list_lock);
}

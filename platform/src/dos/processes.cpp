// DOS processes: each one a detached host thread whose task is a Process.
//
// CreateNewProc fills the new HostTask completely (streams, user data,
// entry) and links it into the task list before the thread starts, so the
// caller may Signal it at once. The thread runs the entry code with
// (args, length, execbase), closes the streams it was told to close, and
// ends its task: out of the list, then kept among the ended tasks, or kept
// for the next process when address reuse is on. live_processes and processes_ended (under
// task_list_lock) let a test wait until every created process has ended.

#include "../internal.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace host {

static constinit pthread_cond_t processes_ended = PTHREAD_COND_INITIALIZER;
static constinit uint32 live_processes = 0;
static constinit bool reuse_addresses = false;
static constinit HostTask *last_ended = nullptr;

static void end_process(HostTask *task)
{
    if (task->close_input)
        close_stream(task->proc.pr_CIS, "CreateNewProc");
    if (task->close_output)
        close_stream(task->proc.pr_COS, "CreateNewProc");
    if (task->close_error)
        close_stream(task->proc.pr_CES, "CreateNewProc");
    current_task = nullptr;
    pthread_mutex_lock(&task_list_lock);
    task_list_remove(task);
    task->proc.pr_Task.tc_Magic = 0;
    if (reuse_addresses) {
        if (last_ended)
            bury_task(last_ended);
        last_ended = task;
    } else {
        bury_task(task);
    }
    live_processes--;
    live_add(PO_Process, -1);
    pthread_cond_broadcast(&processes_ended);
    pthread_mutex_unlock(&task_list_lock);
}

static void *process_main(void *arg)
{
    HostTask *task = static_cast<HostTask *>(arg);
    current_task = task;
    static char no_arguments[] = "";
    task->proc.pr_Result2 = task->entry(no_arguments, 0, &exec_base);
    end_process(task);
    return nullptr;
}

static HostTask *new_process_record()
{
    HostTask *task = nullptr;
    pthread_mutex_lock(&task_list_lock);
    if (reuse_addresses && last_ended) {
        task = last_ended;
        last_ended = nullptr;
    }
    pthread_mutex_unlock(&task_list_lock);
    return task ? task : static_cast<HostTask *>(malloc(sizeof(HostTask)));
}

static struct Process *create_process(HostTask *parent, const struct TagItem *tags)
{
    if (should_fail(PS_CreateNewProc))
        return nullptr;
    ProcessEntry entry = reinterpret_cast<ProcessEntry>(get_tag(tags, NP_Entry, 0));
    if (!entry)
        misuse("dos", "CreateNewProc", "no NP_Entry in the tag list");
    HostTask *task = new_process_record();
    if (!task)
        return nullptr;
    const char *name = reinterpret_cast<const char *>(get_tag(tags, NP_Name, 0));
    init_task(task, name ? name : "process");
    task->created = TRUE;
    task->entry = entry;
    task->proc.pr_Task.tc_UserData = reinterpret_cast<APTR>(get_tag(tags, NP_UserData, 0));

    struct {
        Tag stream_tag, close_tag;
        BPTR inherited;
        BPTR *slot;
        BOOL *close;
    } streams[3] = {
        {NP_Input, NP_CloseInput, parent->proc.pr_CIS, &task->proc.pr_CIS, &task->close_input},
        {NP_Output, NP_CloseOutput, parent->proc.pr_COS, &task->proc.pr_COS, &task->close_output},
        {NP_Error, NP_CloseError, parent->proc.pr_CES, &task->proc.pr_CES, &task->close_error},
    };
    for (auto &s : streams) {
        bool given;
        BPTR fh = (BPTR)get_tag(tags, s.stream_tag, 0, &given);
        *s.slot = given ? fh : s.inherited;
        *s.close = given && fh && get_tag(tags, s.close_tag, TRUE) != 0;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    Tag stack = get_tag(tags, NP_StackSize, 0);
    if (stack) {
        size_t size = stack < (Tag)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : (size_t)stack;
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_mutex_lock(&task_list_lock);
    task_list_insert(task);
    live_processes++;
    live_add(PO_Process, 1);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, process_main, task) == 0;
    if (!started) {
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
    struct TagItem items[65];
    va_list ap;
    va_start(ap, tag1);
    collect_tags(ap, tag1, items, 65, "dos", "CreateNewProcTags");
    va_end(ap);
    return create_process(parent, items);
}

void Delay(uint32 ticks)
{
    count(PS_Delay);
    if (ticks)
        clock_sleep_ns((uint64_t)ticks * (1000000000u / TICKS_PER_SECOND));
}

}  // namespace host

extern "C" void platform_reuse_process_addresses(BOOL on)
{
    pthread_mutex_lock(&host::task_list_lock);
    host::reuse_addresses = on != FALSE;
    pthread_mutex_unlock(&host::task_list_lock);
}

extern "C" void platform_wait_processes_ended(void)
{
    pthread_mutex_lock(&host::task_list_lock);
    while (host::live_processes > 0)
        pthread_cond_wait(&host::processes_ended, &host::task_list_lock);
    pthread_mutex_unlock(&host::task_list_lock);
}

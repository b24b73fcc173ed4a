#ifndef PLATFORM_TESTING_H
#define PLATFORM_TESTING_H

/* What tests use to observe and break the host platform. Nothing outside
   the tests calls these; the layer never does. All functions may be called
   from any thread. */

#include <exec/exec.h>
#include <dos/dos.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fill patterns: AllocVec without MEMF_CLEAR and ItemPoolAlloc hand out
   memory filled with PLATFORM_POISON_NEW bytes; freed memory is filled with
   PLATFORM_POISON_FREED bytes. */
#define PLATFORM_POISON_NEW 0xA5
#define PLATFORM_POISON_FREED 0xDE

/* Every service the platform counts. */
enum platform_service {
    PS_AllocVec,
    PS_FreeVec,
    PS_AllocSysObject,   /* both AllocSysObject and AllocSysObjectTags */
    PS_FreeSysObject,
    PS_ItemPoolAlloc,
    PS_ItemPoolFree,
    PS_InitSemaphore,
    PS_ObtainSemaphore,
    PS_ObtainSemaphoreShared,
    PS_AttemptSemaphore,
    PS_AttemptSemaphoreShared,
    PS_ReleaseSemaphore,
    PS_FindTask,
    PS_Signal,
    PS_Wait,
    PS_SetSignal,
    PS_AllocSignal,
    PS_FreeSignal,
    PS_Reschedule,
    PS_OpenLibrary,
    PS_CloseLibrary,
    PS_GetInterface,
    PS_DropInterface,
    PS_CreateMsgPort,
    PS_DeleteMsgPort,
    PS_PutMsg,
    PS_GetMsg,
    PS_ReplyMsg,
    PS_WaitPort,
    PS_OpenDevice,
    PS_CloseDevice,
    PS_SendIO,
    PS_DoIO,
    PS_CheckIO,
    PS_AbortIO,
    PS_WaitIO,
    PS_DebugPrintF,
    PS_Input,
    PS_Output,
    PS_ErrorOutput,
    PS_SelectInput,
    PS_SelectOutput,
    PS_SelectErrorOutput,
    PS_Open,
    PS_Close,
    PS_Write,
    PS_FPuts,
    PS_CreateNewProc,    /* both CreateNewProc and CreateNewProcTags */
    PS_Delay,
    PS_COUNT
};

/* The service's name as the platform spells it ("AllocVec"). */
const char *platform_service_name(enum platform_service service);

/* Calls of a service since the start of the program or the last reset. */
uint32 platform_calls(enum platform_service service);
void platform_reset_calls(void);

/* Makes the nth call of the service from now on fail (n counts from 1; 0
   cancels). The call fails as the service reports running out: AllocVec,
   ItemPoolAlloc, AllocSysObject, CreateMsgPort, OpenLibrary, GetInterface,
   CreateNewProc return null, OpenDevice returns IOERR_OPENFAIL. Only the
   services that can fail may be armed; others are misuse. */
void platform_fail_call(enum platform_service service, uint32 n);
/* Every call of the service from the nth on fails (0 cancels). */
void platform_fail_from(enum platform_service service, uint32 n);

/* Live objects, for leak checks. */
enum platform_object {
    PO_Memory,      /* blocks from AllocVec */
    PO_ItemPool,
    PO_IORequest,
    PO_MsgPort,
    PO_OpenDevice,  /* requests with a device open on them */
    PO_Process,     /* created processes not yet ended */
    PO_OBJECT_COUNT
};
uint32 platform_live(enum platform_object object);
/* Bytes in blocks from AllocVec that have not been freed. */
uint64_t platform_live_bytes(void);
/* Size asked for in the most recent AllocVec call. */
uint32 platform_last_allocvec_size(void);
/* Delay of the most recent TR_ADDREQUEST sent. */
struct TimeVal platform_last_timer_delay(void);

/* Debug output capture: while capturing, DebugPrintF writes into a buffer
   instead of standard error. end() stops capturing; text() returns what was
   captured (null-terminated; valid until the next begin, or until the next
   DebugPrintF while still capturing). */
void platform_capture_debug_begin(void);
void platform_capture_debug_end(void);
const char *platform_captured_debug(void);

/* With reuse on, a new process is placed at the address of the most
   recently ended one, if there is one. With reuse off (the default) no new
   task ever gets the address of one that has ended. */
void platform_reuse_process_addresses(BOOL on);

/* Waits until every process created so far has ended. */
void platform_wait_processes_ended(void);

/* Writes one line per known task to fd: its name or address, what it
   waits for (signal mask, semaphore) and the semaphores it holds: every
   shared hold, and the exclusive holds that some task waits for. */
void platform_dump_tasks(int fd);

/* What a task sleeps on right now: the signal mask of its Wait (0 while it
   does not wait for signals), and the semaphore it waits to obtain (null
   while it waits for none; set once the task's wait is registered on the
   semaphore, so the next release that frees it wakes the task). For tests
   that must act once another task is asleep. */
uint32 platform_waiting_signals(struct Task *task);
struct SignalSemaphore *platform_waiting_semaphore(struct Task *task);

/* The stream is still open (any stream handed out by the platform: the
   standard ones, or from Open). */
BOOL platform_stream_is_open(BPTR fh);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Presents exec's services as a table of function pointers behind the common interface head, so
 * the struct Interface pointer from GetInterface is cast to this type before use. Services that
 * obtain something pair with one that gives it back, and waiting rests on task signals, which
 * message ports raise too.
 */
#ifndef INTERFACES_EXEC_H
#define INTERFACES_EXEC_H

/* exec.library's main interface. On AmigaOS the compiler passes the
   interface itself to each function as a first, hidden argument; the host
   platform's functions take none. */

#include <exec/types.h>
#include <exec/exec.h>
#include <exec/interfaces.h>
#include <utility/tagitem.h>

struct ExecIFace {
    struct InterfaceData Data;

    APTR (*AllocVec)(uint32 size, uint32 flags);
    void (*FreeVec)(APTR memory);

    APTR (*AllocSysObject)(uint32 type, const struct TagItem *tags);
    APTR (*AllocSysObjectTags)(uint32 type, Tag tag1, ...); /* Tag pairs, TAG_DONE */
    void (*FreeSysObject)(uint32 type, APTR object);
    /* Takes no size: ASOITEM_ItemSize fixed it when the pool was made. */
    APTR (*ItemPoolAlloc)(APTR pool);
    void (*ItemPoolFree)(APTR pool, APTR item);

    void (*InitSemaphore)(struct SignalSemaphore *sem);
    void (*ObtainSemaphore)(struct SignalSemaphore *sem);
    void (*ObtainSemaphoreShared)(struct SignalSemaphore *sem);
    /* Does not wait: zero means the semaphore was not obtained and must not be released. */
    LONG (*AttemptSemaphore)(struct SignalSemaphore *sem);
    LONG (*AttemptSemaphoreShared)(struct SignalSemaphore *sem);
    void (*ReleaseSemaphore)(struct SignalSemaphore *sem);

    struct Task *(*FindTask)(CONST_STRPTR name);
    void (*Signal)(struct Task *task, uint32 signals);
    uint32 (*Wait)(uint32 signals);
    /* Changes only the bits in mask and returns the previous signals, so SetSignal(0, 0) just
       reads them. */
    uint32 (*SetSignal)(uint32 new_signals, uint32 mask);
    /* Passing -1 asks for any free signal; a result of -1 means none was left, so test it before
       shifting. */
    BYTE (*AllocSignal)(LONG signal_num);
    void (*FreeSignal)(LONG signal_num);
    void (*Reschedule)(void);

    struct Library *(*OpenLibrary)(CONST_STRPTR name, uint32 version);
    void (*CloseLibrary)(struct Library *library);
    struct Interface *(*GetInterface)(struct Library *library, CONST_STRPTR name,
                                      uint32 version, struct TagItem *tags);
    void (*DropInterface)(struct Interface *iface);

    struct MsgPort *(*CreateMsgPort)(void);
    void (*DeleteMsgPort)(struct MsgPort *port);
    void (*PutMsg)(struct MsgPort *port, struct Message *message);
    struct Message *(*GetMsg)(struct MsgPort *port);
    void (*ReplyMsg)(struct Message *message);
    /* Leaves the message on the port; GetMsg must still remove it. */
    struct Message *(*WaitPort)(struct MsgPort *port);

    LONG (*OpenDevice)(CONST_STRPTR name, uint32 unit, struct IORequest *request,
                       uint32 flags);
    APTR (*CloseDevice)(struct IORequest *request);
    void (*SendIO)(struct IORequest *request);
    BYTE (*DoIO)(struct IORequest *request);
    struct IORequest *(*CheckIO)(struct IORequest *request);
    /* Only asks for an early end; WaitIO must still collect the request before it is reused or
       freed. */
    void (*AbortIO)(struct IORequest *request);
    BYTE (*WaitIO)(struct IORequest *request);

    void (*DebugPrintF)(CONST_STRPTR format, ...);
};

#endif

#ifndef EXEC_EXEC_H
#define EXEC_EXEC_H

/* exec.library of the host platform: the records the platform shares with
   its callers and the main interface through which every service is called.
   Fields named here keep their platform names; what a record holds beyond
   them is the host platform's own and is not to be touched by callers. */

#include <exec/libraries.h>
#include <exec/nodes.h>
#include <exec/types.h>

/* ---- memory ---------------------------------------------------------- */

#define MEMF_ANY 0x00000000u
#define MEMF_CLEAR 0x00010000u

/* ---- signals --------------------------------------------------------- */
/* Bits 0-15 belong to the system; CreateMsgPort and AllocSignal hand out
   bits 16-31. */

#define SIGB_ABORT 0
#define SIGB_CHILD 1
#define SIGB_BLIT 4
#define SIGB_SINGLE 4
#define SIGB_INTUITION 5
#define SIGB_DOS 8
#define SIGBREAKB_CTRL_C 12
#define SIGBREAKB_CTRL_D 13
#define SIGBREAKB_CTRL_E 14
#define SIGBREAKB_CTRL_F 15

#define SIGF_ABORT (1u << SIGB_ABORT)
#define SIGF_CHILD (1u << SIGB_CHILD)
#define SIGF_SINGLE (1u << SIGB_SINGLE)
#define SIGF_DOS (1u << SIGB_DOS)
#define SIGBREAKF_CTRL_C (1u << SIGBREAKB_CTRL_C)
#define SIGBREAKF_CTRL_D (1u << SIGBREAKB_CTRL_D)
#define SIGBREAKF_CTRL_E (1u << SIGBREAKB_CTRL_E)
#define SIGBREAKF_CTRL_F (1u << SIGBREAKB_CTRL_F)

#define SYSTEM_SIGNALS 0x0000FFFFu

/* ---- tasks ----------------------------------------------------------- */

struct Task {
    struct Node tc_Node;
    uint32 tc_SigAlloc;   /* signals allocated: system bits and port bits */
    uint32 tc_SigWait;    /* signals the task is waiting for, 0 when running */
    uint32 tc_SigRecvd;   /* signals received and not yet consumed */
    APTR tc_UserData;     /* set at process creation (NP_UserData) */
    uint32 tc_Magic;      /* host platform: set while the task is live */
};

/* ---- semaphores ------------------------------------------------------ */
/* The state word and its encoding are described in
   platform/src/exec/semaphores.cpp. The record stays within 40 bytes, with
   at most pointer alignment, so that a record embedding it with two bytes
   of its own fits 48. */

struct SignalSemaphore {
    uint32 ss_State;             /* futex word */
    uint32 ss_Magic;             /* written by InitSemaphore */
    struct Task *ss_Owner;       /* exclusive owner, or null */
    int32 ss_NestCount;          /* exclusive owner's levels beyond the first */
    uint32 ss_Crowding;          /* host platform: contended shared obtains */
    /* host platform, the exclusion checker of debug builds (semaphores.cpp) */
    uint32 ss_Holds;             /* HOLDS_EXCL while held exclusively, plus shared levels */
    uint32 ss_HoldDepth;         /* the exclusive holder's levels */
    struct Task *ss_HoldOwner;   /* the exclusive holder, or null */
};

/* ---- messages and ports ---------------------------------------------- */

struct MsgPort;

struct Message {
    struct Node mn_Node;
    struct MsgPort *mn_ReplyPort;
    uint16 mn_Length;
};

#define PA_SIGNAL 0
#define PA_SOFTINT 1
#define PA_IGNORE 2

struct MsgPort {
    struct Node mp_Node;
    uint8 mp_Flags;
    uint8 mp_SigBit;          /* bit the port raises in mp_SigTask */
    struct Task *mp_SigTask;
    struct List mp_MsgList;
    uint32 mp_Lock;           /* host platform: guards mp_MsgList */
    uint32 mp_Magic;          /* host platform: set while the port is live */
};

/* ---- devices and I/O requests ---------------------------------------- */

struct Device {
    struct Library dd_Library;
};

struct Unit {
    struct MsgPort unit_MsgPort;
    uint8 unit_flags;
    uint8 unit_pad;
    uint16 unit_OpenCnt;
};

struct IORequest {
    struct Message io_Message;
    struct Device *io_Device;
    struct Unit *io_Unit;
    uint16 io_Command;
    uint8 io_Flags;
    int8 io_Error;
};

#define CMD_INVALID 0
#define CMD_RESET 1
#define CMD_READ 2
#define CMD_WRITE 3
#define CMD_NONCMD 9

#define IOF_QUICK 1
#define IOERR_OPENFAIL (-1)
#define IOERR_ABORTED (-2)
#define IOERR_NOCMD (-3)
#define IOERR_BADLENGTH (-4)

/* ---- system objects -------------------------------------------------- */

#define ASOT_IOREQUEST 0
#define ASOT_ITEMPOOL 11

#define ASOIOR_Size ((Tag)0x8000000Au)       /* size of the request, bytes */
#define ASOIOR_ReplyPort ((Tag)0x8000000Bu)  /* port replies go to */
#define ASOITEM_ItemSize ((Tag)0x8000000Bu)  /* size of one pool item */

/* ---- the exec base and its interface --------------------------------- */

struct ExecIFace;

struct ExecBase {
    struct Library LibNode;
    struct ExecIFace *MainInterface;
};

struct ExecIFace {
    struct Interface Data;

    APTR (*AllocVec)(uint32 size, uint32 attributes);
    void (*FreeVec)(APTR memory);

    APTR (*AllocSysObject)(uint32 type, const struct TagItem *tags);
    APTR (*AllocSysObjectTags)(uint32 type, ...); /* Tag pairs, TAG_DONE */
    void (*FreeSysObject)(uint32 type, APTR object);
    APTR (*ItemPoolAlloc)(APTR pool);
    void (*ItemPoolFree)(APTR pool, APTR item);

    void (*InitSemaphore)(struct SignalSemaphore *sem);
    void (*ObtainSemaphore)(struct SignalSemaphore *sem);
    void (*ObtainSemaphoreShared)(struct SignalSemaphore *sem);
    uint32 (*AttemptSemaphore)(struct SignalSemaphore *sem);
    uint32 (*AttemptSemaphoreShared)(struct SignalSemaphore *sem);
    void (*ReleaseSemaphore)(struct SignalSemaphore *sem);

    struct Task *(*FindTask)(CONST_STRPTR name);
    void (*Signal)(struct Task *task, uint32 signals);
    uint32 (*Wait)(uint32 signals);
    uint32 (*SetSignal)(uint32 new_signals, uint32 mask);
    int8 (*AllocSignal)(int8 bit);
    void (*FreeSignal)(int8 bit);
    void (*Reschedule)(void);

    struct Library *(*OpenLibrary)(CONST_STRPTR name, uint32 version);
    void (*CloseLibrary)(struct Library *library);
    struct Interface *(*GetInterface)(struct Library *library, CONST_STRPTR name,
                                      uint32 version, const struct TagItem *tags);
    void (*DropInterface)(struct Interface *iface);

    struct MsgPort *(*CreateMsgPort)(void);
    void (*DeleteMsgPort)(struct MsgPort *port);
    void (*PutMsg)(struct MsgPort *port, struct Message *message);
    struct Message *(*GetMsg)(struct MsgPort *port);
    void (*ReplyMsg)(struct Message *message);
    struct Message *(*WaitPort)(struct MsgPort *port);

    int32 (*OpenDevice)(CONST_STRPTR name, uint32 unit, struct IORequest *request,
                        uint32 flags);
    void (*CloseDevice)(struct IORequest *request);
    void (*SendIO)(struct IORequest *request);
    int8 (*DoIO)(struct IORequest *request);
    struct IORequest *(*CheckIO)(struct IORequest *request);
    int32 (*AbortIO)(struct IORequest *request);
    int8 (*WaitIO)(struct IORequest *request);

    void (*DebugPrintF)(CONST_STRPTR format, ...);
};

/* The location that stands for absolute address 4 on the platform: it holds
   the exec base from the start of the program, before anything is bound,
   and every task may read it. On AmigaOS it is (struct ExecBase **)4. */
#ifdef __cplusplus
extern "C" {
#endif
extern struct ExecBase *const host_abs_exec_base;
#ifdef __cplusplus
}
#endif
#define ABSEXECBASE (&host_abs_exec_base)

#endif

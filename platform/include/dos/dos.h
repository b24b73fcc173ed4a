#ifndef DOS_DOS_H
#define DOS_DOS_H

/* dos.library of the host platform: processes, their streams and the DOS
   clock. */

#include <exec/exec.h>

#define TICKS_PER_SECOND 50

/* A DOS process begins with its task, so both share one address. */
struct Process {
    struct Task pr_Task;
    struct MsgPort pr_MsgPort;
    BPTR pr_CIS;  /* current input stream */
    BPTR pr_COS;  /* current output stream */
    BPTR pr_CES;  /* current error stream */
    int32 pr_Result2;
};

/* Entry code of a new process: DOS calls it with the argument string, its
   length and the exec base; its result is the process's return code. */
typedef int32 (*ProcessEntry)(STRPTR args, int32 length, APTR execbase);

/* Tags of CreateNewProcTags. */
#define NP_Entry ((Tag)0x800003EBu)
#define NP_Input ((Tag)0x800003ECu)
#define NP_Output ((Tag)0x800003EDu)
#define NP_CloseInput ((Tag)0x800003EEu)
#define NP_CloseOutput ((Tag)0x800003EFu)
#define NP_Error ((Tag)0x800003F0u)
#define NP_CloseError ((Tag)0x800003F1u)
#define NP_Name ((Tag)0x800003F4u)
#define NP_StackSize ((Tag)0x800003F7u)
#define NP_Priority ((Tag)0x800003F9u)
#define NP_UserData ((Tag)0x80000402u)
#define NP_Child ((Tag)0x80000403u)

#define MODE_OLDFILE 1005
#define MODE_NEWFILE 1006

struct DOSIFace {
    struct Interface Data;

    BPTR (*Input)(void);
    BPTR (*Output)(void);
    BPTR (*ErrorOutput)(void);
    BPTR (*SelectInput)(BPTR fh);
    BPTR (*SelectOutput)(BPTR fh);
    BPTR (*SelectErrorOutput)(BPTR fh);

    BPTR (*Open)(CONST_STRPTR name, int32 mode);
    int32 (*Close)(BPTR fh);
    int32 (*Write)(BPTR fh, CONST_APTR buffer, int32 length);
    int32 (*FPuts)(BPTR fh, CONST_STRPTR text);

    struct Process *(*CreateNewProc)(const struct TagItem *tags);
    struct Process *(*CreateNewProcTags)(Tag tag1, ...); /* Tag pairs, TAG_DONE */

    void (*Delay)(uint32 ticks);
};

#endif

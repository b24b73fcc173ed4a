#ifndef EXEC_PORTS_H
#define EXEC_PORTS_H

#include <exec/nodes.h>
#include <exec/lists.h>
#include <exec/tasks.h>

struct MsgPort {
    struct Node mp_Node;
    UBYTE mp_Flags;
    UBYTE mp_SigBit;          /* bit the port raises in mp_SigTask */
    APTR mp_SigTask;          /* the task it signals */
    struct List mp_MsgList;
    ULONG mp_Lock;            /* host platform: guards mp_MsgList */
    ULONG mp_Magic;           /* host platform: set while the port is live */
};

#define PA_SIGNAL 0
#define PA_SOFTINT 1
#define PA_IGNORE 2

struct Message {
    struct Node mn_Node;
    struct MsgPort *mn_ReplyPort;
    UWORD mn_Length;
};

#endif

#ifndef DOS_DOSEXTENS_H
#define DOS_DOSEXTENS_H

#include <exec/tasks.h>
#include <exec/ports.h>
#include <dos/dos.h>

/* A DOS process begins with its task, so both share one address. The
   host platform's processes carry only these fields. */
struct Process {
    struct Task pr_Task;
    struct MsgPort pr_MsgPort;
    BPTR pr_CIS;  /* current input stream */
    BPTR pr_COS;  /* current output stream */
    BPTR pr_CES;  /* current error stream */
    LONG pr_Result2;
};

#endif

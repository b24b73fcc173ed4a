#ifndef EXEC_TASKS_H
#define EXEC_TASKS_H

#include <exec/nodes.h>
#include <exec/lists.h>

/* A task's fields beyond the ones named here are the host platform's own. */
struct Task {
    struct Node tc_Node;
    ULONG tc_SigAlloc;    /* signals allocated: system bits and port bits */
    ULONG tc_SigWait;     /* signals the task is waiting for, 0 when running */
    ULONG tc_SigRecvd;    /* signals received and not yet consumed */
    APTR tc_UserData;     /* set at process creation (NP_UserData) */
    ULONG tc_Magic;       /* host platform: set while the task is live */
};

/* Signals 0-15 belong to the system; the rest are allocated. */
#define SIGB_ABORT 0
#define SIGB_CHILD 1
#define SIGB_BLIT 4
#define SIGB_SINGLE 4
#define SIGB_INTUITION 5
#define SIGB_DOS 8

#define SIGF_ABORT (1u << SIGB_ABORT)
#define SIGF_CHILD (1u << SIGB_CHILD)
#define SIGF_SINGLE (1u << SIGB_SINGLE)
#define SIGF_DOS (1u << SIGB_DOS)

#endif

/*
 * Provides the links that exec's lists join; records embed a node first, so a node pointer casts
 * back to its record.
 */
#ifndef EXEC_NODES_H
#define EXEC_NODES_H

#include <exec/types.h>

struct Node {
    struct Node *ln_Succ;
    struct Node *ln_Pred;
    UBYTE ln_Type;
    /* Signed, so priorities run from -128 to 127. */
    BYTE ln_Pri;
    STRPTR ln_Name;
};

/* Shares its two leading links with Node but carries no type, priority or name. */
struct MinNode {
    struct MinNode *mln_Succ;
    struct MinNode *mln_Pred;
};

#define NT_UNKNOWN 0
#define NT_TASK 1
#define NT_INTERRUPT 2
#define NT_DEVICE 3
#define NT_MSGPORT 4
#define NT_MESSAGE 5
#define NT_FREEMSG 6
#define NT_REPLYMSG 7
#define NT_LIBRARY 9
#define NT_PROCESS 13
#define NT_SIGNALSEM 15

#endif

#ifndef EXEC_INTERFACES_H
#define EXEC_INTERFACES_H

#include <exec/types.h>
#include <exec/nodes.h>

/* The head of every interface: its name is Link.ln_Name. The host
   platform's interfaces carry only these fields. */
struct InterfaceData {
    struct Node Link;
    struct Library *LibBase;
    ULONG RefCount;
    ULONG Version;
    ULONG Flags;
};

/* An interface of any library; each library's own (struct ExecIFace, ...)
   begins with the same head and goes on with its functions. */
struct Interface {
    struct InterfaceData Data;
};

#endif

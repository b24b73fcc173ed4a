#ifndef EXEC_LIBRARIES_H
#define EXEC_LIBRARIES_H

#include <exec/nodes.h>

struct Library {
    struct Node lib_Node;
    uint16 lib_Version;
    uint16 lib_Revision;
    CONST_STRPTR lib_IdString;
};

/* The head that every interface table begins with. */
struct Interface {
    struct Library *LibBase;
    CONST_STRPTR Name;
    uint32 Version;
};

#endif

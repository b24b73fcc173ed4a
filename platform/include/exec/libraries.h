#ifndef EXEC_LIBRARIES_H
#define EXEC_LIBRARIES_H

#include <exec/nodes.h>

/* The host platform's libraries carry only these fields. */
struct Library {
    struct Node lib_Node;
    UWORD lib_Version;
    UWORD lib_Revision;
    CONST_STRPTR lib_IdString;
};

#endif

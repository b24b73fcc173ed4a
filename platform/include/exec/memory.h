#ifndef EXEC_MEMORY_H
#define EXEC_MEMORY_H

#include <exec/nodes.h>

/* MEMF_ANY memory may be shared between tasks. */
#define MEMF_ANY 0u
#define MEMF_CLEAR (1u << 16)

#endif

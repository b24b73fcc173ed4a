#ifndef EXEC_EXECBASE_H
#define EXEC_EXECBASE_H

#include <exec/lists.h>
#include <exec/libraries.h>
#include <exec/tasks.h>
#include <exec/interfaces.h>

/* The host platform's exec base carries only these fields. */
struct ExecBase {
    struct Library LibNode;
    struct Interface *MainInterface;  /* exec's main interface, a struct ExecIFace */
};

/* On AmigaOS the exec base is stored at address 4: (*(struct ExecBase **)4).
   Here a constant-initialised location stands for it, which every task may
   read before anything is bound. */
extern struct ExecBase *const host_abs_exec_base; /* host platform: address 4 */
#define AbsExecBase (host_abs_exec_base)

#endif

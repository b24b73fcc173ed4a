#ifndef EXEC_EXEC_H
#define EXEC_EXEC_H

/* exec's records, all of them. */

#include <exec/nodes.h>
#include <exec/lists.h>
#include <exec/memory.h>
#include <exec/ports.h>
#include <exec/tasks.h>
#include <exec/libraries.h>
#include <exec/devices.h>
#include <exec/io.h>
#include <exec/semaphores.h>

#endif

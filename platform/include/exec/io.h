/*
 * Lays out a device request, which begins with a message so that it can be queued on a port.
 */
#ifndef EXEC_IO_H
#define EXEC_IO_H

#include <exec/ports.h>

struct IORequest {
    struct Message io_Message;
    struct Device *io_Device;
    struct Unit *io_Unit;
    UWORD io_Command;
    UBYTE io_Flags;
    BYTE io_Error;
};

#define IOB_QUICK 0
#define IOF_QUICK (1u << IOB_QUICK)

#define CMD_INVALID 0
#define CMD_RESET 1
#define CMD_READ 2
#define CMD_WRITE 3
/* Device-specific commands count up from here: TR_SETSYSTIME is 9 + 2 = 11. */
#define CMD_NONSTD 9

#endif

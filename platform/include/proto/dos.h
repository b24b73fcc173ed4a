#ifndef PROTO_DOS_H
#define PROTO_DOS_H

#include <exec/types.h>
#include <dos/dos.h>
#include <interfaces/dos.h>

#endif

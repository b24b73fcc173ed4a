#ifndef PROTO_DOS_H
#define PROTO_DOS_H
#include <dos/dos.h>
#endif

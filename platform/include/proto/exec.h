#ifndef PROTO_EXEC_H
#define PROTO_EXEC_H
#include <exec/exec.h>
#endif

#ifndef EXEC_TYPES_H
#define EXEC_TYPES_H

/* Basic types, named as on AmigaOS 4. Widths are fixed: LONG and ULONG are
   32 bits wide on every host, whatever the width of its long. */

#include <stdint.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;

typedef int8 BYTE;
typedef uint8 UBYTE;
typedef int16 WORD;
typedef uint16 UWORD;
typedef int16 SHORT;
typedef uint16 USHORT;
typedef int32 LONG;
typedef uint32 ULONG;

typedef void *APTR;
typedef const void *CONST_APTR;
typedef char *STRPTR;
typedef const char *CONST_STRPTR;
typedef SHORT BOOL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif

#ifndef EXEC_TYPES_H
#define EXEC_TYPES_H

/* Basic types of the host platform, named as on AmigaOS 4. Widths are fixed
   except for the pointer-sized ones: APTR, Tag and BPTR follow the host's
   pointer width, so a tag value can carry a pointer on a 64-bit host. */

#include <stdint.h>
#include <stddef.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;

typedef void *APTR;
typedef const void *CONST_APTR;
typedef char *STRPTR;
typedef const char *CONST_STRPTR;
typedef int32 BOOL;

/* A DOS file handle. On the platform a BCPL pointer; here pointer-wide. */
typedef intptr_t BPTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Tag lists: pairs of tag and value ended by TAG_DONE. Both halves are
   pointer-wide; callers of the varargs forms pass every tag and every value
   as a Tag. */
typedef uintptr_t Tag;

struct TagItem {
    Tag ti_Tag;
    Tag ti_Data;
};

#define TAG_DONE ((Tag)0)
#define TAG_END TAG_DONE
#define TAG_IGNORE ((Tag)1)  /* this item is skipped */
#define TAG_MORE ((Tag)2)    /* ti_Data points to the list that continues this one */
#define TAG_SKIP ((Tag)3)    /* this item and the next ti_Data ones are skipped */
#define TAG_USER ((Tag)0x80000000u)

#endif

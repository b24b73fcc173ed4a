#ifndef UTILITY_TAGITEM_H
#define UTILITY_TAGITEM_H

/* Tag lists: pairs of tag and value ended by TAG_DONE. Callers of the
   varargs forms pass every tag and every value as a Tag. */

#include <exec/types.h>

/* host platform: ULONG on AmigaOS; pointer-wide here, where tag values carry pointers */
typedef uintptr_t Tag;

struct TagItem {
    Tag ti_Tag;
    uintptr_t ti_Data;  /* host platform: ULONG on AmigaOS; pointer-wide, like Tag */
};

#define TAG_DONE ((Tag)0)
#define TAG_END ((Tag)0)
#define TAG_IGNORE ((Tag)1)  /* this item is skipped */
#define TAG_MORE ((Tag)2)    /* ti_Data points to the list that continues this one */
#define TAG_SKIP ((Tag)3)    /* this item and the next ti_Data ones are skipped */
#define TAG_USER ((Tag)1 << 31)

#endif

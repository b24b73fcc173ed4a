#ifndef EXEC_EXECTAGS_H
#define EXEC_EXECTAGS_H

/* Object types and tags of AllocSysObject. */

#include <utility/tagitem.h>

#define ASOT_IOREQUEST 0
#define ASOT_ITEMPOOL 11

#define ASOIOR_Size (TAG_USER + 10)       /* size of the request, bytes */
#define ASOIOR_ReplyPort (TAG_USER + 11)  /* port replies go to */

#define ASOITEM_ItemSize (TAG_USER + 11)  /* size of one pool item */

#endif

#ifndef INTERFACES_DOS_H
#define INTERFACES_DOS_H

/* dos.library's main interface. On AmigaOS the compiler passes the
   interface itself to each function as a first, hidden argument; the host
   platform's functions take none. */

#include <exec/types.h>
#include <exec/interfaces.h>
#include <utility/tagitem.h>
#include <dos/dos.h>
#include <dos/dosextens.h>

struct DOSIFace {
    struct InterfaceData Data;

    BPTR (*Input)(void);
    BPTR (*Output)(void);
    BPTR (*ErrorOutput)(void);
    BPTR (*SelectInput)(BPTR fh);
    BPTR (*SelectOutput)(BPTR fh);
    BPTR (*SelectErrorOutput)(BPTR fh);

    BPTR (*Open)(CONST_STRPTR name, LONG mode);
    LONG (*Close)(BPTR fh);
    LONG (*Write)(BPTR fh, CONST_APTR buffer, LONG length);
    LONG (*FPuts)(BPTR fh, CONST_STRPTR text);

    struct Process *(*CreateNewProc)(const struct TagItem *tags);
    struct Process *(*CreateNewProcTags)(Tag tag1, ...); /* Tag pairs, TAG_DONE */

    void (*Delay)(LONG ticks);  /* ticks of 1/50 s */
};

#endif

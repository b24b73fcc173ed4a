#ifndef DOS_DOS_H
#define DOS_DOS_H

#include <exec/types.h>

/* A DOS file handle. host platform: 32-bit signed on AmigaOS; pointer-wide here */
typedef intptr_t BPTR;

#define TICKS_PER_SECOND 50  /* of the DOS clock, which Delay counts */

#define MODE_OLDFILE 1005
#define MODE_NEWFILE 1006

/* The break signals, which every process owns. */
#define SIGBREAKB_CTRL_C 12
#define SIGBREAKB_CTRL_D 13
#define SIGBREAKB_CTRL_E 14
#define SIGBREAKB_CTRL_F 15

#define SIGBREAKF_CTRL_C (1u << SIGBREAKB_CTRL_C)
#define SIGBREAKF_CTRL_D (1u << SIGBREAKB_CTRL_D)
#define SIGBREAKF_CTRL_E (1u << SIGBREAKB_CTRL_E)
#define SIGBREAKF_CTRL_F (1u << SIGBREAKB_CTRL_F)

#endif

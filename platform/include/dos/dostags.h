#ifndef DOS_DOSTAGS_H
#define DOS_DOSTAGS_H

/* Tags of CreateNewProc. */

#include <utility/tagitem.h>

#define NP_Dummy (TAG_USER + 1000)
#define NP_Entry (NP_Dummy + 3)        /* the code the process runs */
#define NP_Input (NP_Dummy + 4)
#define NP_Output (NP_Dummy + 5)
#define NP_CloseInput (NP_Dummy + 6)   /* close the stream when the process ends */
#define NP_CloseOutput (NP_Dummy + 7)
#define NP_Error (NP_Dummy + 8)
#define NP_CloseError (NP_Dummy + 9)
#define NP_StackSize (NP_Dummy + 11)
#define NP_Name (NP_Dummy + 12)
#define NP_Priority (NP_Dummy + 13)
#define NP_UserData (NP_Dummy + 26)    /* into the task's tc_UserData */
#define NP_Child (NP_Dummy + 27)

#endif

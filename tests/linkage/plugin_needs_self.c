/* Needs a public function that the program does not export. */
#include "gthr-amigaos.h"

__gthread_t plugin_self(void)
{
    return __gthread_self();
}

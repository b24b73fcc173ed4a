/* Needs a public function that the program does not export, beside the
   exported ones of its family. */
#include "gthr-amigaos.h"

int32_t plugin_try(__gthread_mutex_t *mutex)
{
    int32_t rc = __gthread_mutex_init(mutex);
    return rc != 0 ? rc : __gthread_mutex_trylock(mutex);
}

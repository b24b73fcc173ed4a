/* Needs a public function that the program does not export. */
#include "gthr-amigaos.h"

int32_t plugin_start_thread(void *(*func)(void *), void *arg)
{
    __gthread_t thread;
    return __gthread_create(&thread, func, arg);
}

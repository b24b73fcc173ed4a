/* A shared object that uses the program's exported functions. Loaded by
   plugin_host_test, which checks that every name here reaches the
   program's own function and the program's own state. Keys cross the
   boundary as their id. */

#include <stddef.h>

#include "gthr-amigaos.h"

/* The eight functions as this object's references resolve them, in the
   order of exports.list. */
void plugin_exported_addresses(void (*out[8])(void))
{
    out[0] = (void (*)(void))__gthread_active_p;
    out[1] = (void (*)(void))__gthread_once;
    out[2] = (void (*)(void))__gthread_key_create;
    out[3] = (void (*)(void))__gthread_getspecific;
    out[4] = (void (*)(void))__gthread_setspecific;
    out[5] = (void (*)(void))__gthread_mutex_init;
    out[6] = (void (*)(void))__gthread_mutex_lock;
    out[7] = (void (*)(void))__gthread_mutex_unlock;
}

/* Makes a key in the key store the calls reach and gives it a value for
   the calling thread. */
int32_t plugin_make_key(uint32_t *id, void *value)
{
    __gthread_key_t key;
    int32_t rc = __gthread_key_create(&key, NULL);
    if (rc == 0)
        rc = __gthread_setspecific(key, value);
    *id = key.id;
    return rc;
}

void *plugin_get(uint32_t id)
{
    __gthread_key_t key = {id};
    return __gthread_getspecific(key);
}

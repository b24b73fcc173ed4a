/* The plugin host's own use of the layer, in C: the test file cannot
   include gthr-amigaos.h beside GoogleTest, whose C++ headers bring in the
   host's threading header with the same __gthread_ names. */

#include <stddef.h>

#include "gthr-amigaos.h"

#include "host_side.h"

void host_exported_addresses(void (*out[8])(void))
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

int32_t host_make_key(uint32_t *id, void *value)
{
    __gthread_key_t key;
    int32_t rc = __gthread_key_create(&key, NULL);
    if (rc == 0)
        rc = __gthread_setspecific(key, value);
    *id = key.id;
    return rc;
}

int32_t host_set(uint32_t id, void *value)
{
    __gthread_key_t key = {id};
    return __gthread_setspecific(key, value);
}

void *host_get(uint32_t id)
{
    __gthread_key_t key = {id};
    return __gthread_getspecific(key);
}

#include "hello.h"

#include <stdio.h>

#include "gthr-amigaos.h"

/* A client of the eight functions the executable exports: a once-made key
   and mutex, a per-thread value, and a lock around the greeting. */

static __gthread_once_t hello_once = __GTHREAD_ONCE_INIT;
static __gthread_key_t greeting_key;
static __gthread_mutex_t greeting_lock;
static int hello_ready;

static void make_hello_state(void)
{
    hello_ready = __gthread_key_create(&greeting_key, NULL) == 0
        && __gthread_mutex_init(&greeting_lock) == 0;
}

void hello(void)
{
    static const char greeting[] = "hello from libhello.so";

    if (!__gthread_active_p() || __gthread_once(&hello_once, make_hello_state) != 0 || !hello_ready) {
        printf("hello: threading layer not available\n");
        return;
    }
    __gthread_setspecific(greeting_key, greeting);
    __gthread_mutex_lock(&greeting_lock);
    printf("%s: once ran, key %u holds this thread's greeting, mutex locked\n",
           (const char *)__gthread_getspecific(greeting_key), (unsigned)greeting_key.id);
    __gthread_mutex_unlock(&greeting_lock);
}

/* An outside program built against the installed tree with pkg-config:
   two threads made by the layer count under one mutex and keep a value
   each under one key. It refers to every public function, so it links only
   if the installed library has them all, and it reads the host platform's
   call counts through the installed testing header. */

#include <stdio.h>

#include <devices/timer.h>
#include <dos/dos.h>
#include <platform/testing.h>
#include <proto/exec.h>

#include "gthr-amigaos.h"

/* Two workers run under a shared mutex and key, and main joins them before checking their results,
   the total and the platform's process count; each failed check prints to stderr and returns 1.
   The table casts the functions to one pointer type so that they fit one array. It is only
   counted, never called through, and its external linkage keeps the references in the object file.
   Its 28 entries appear in the final message, which install_test.cpp matches, so a new entry
   changes both. */
void (*const every_public_function[])(void) = {
    (void (*)(void))__gthread_active_p,
    (void (*)(void))__gthread_once,
    (void (*)(void))__gthread_create,
    (void (*)(void))__gthread_join,
    (void (*)(void))__gthread_detach,
    (void (*)(void))__gthread_equal,
    (void (*)(void))__gthread_self,
    (void (*)(void))__gthread_yield,
    (void (*)(void))__gthread_key_create,
    (void (*)(void))__gthread_key_delete,
    (void (*)(void))__gthread_getspecific,
    (void (*)(void))__gthread_setspecific,
    (void (*)(void))__gthread_mutex_init,
    (void (*)(void))__gthread_mutex_destroy,
    (void (*)(void))__gthread_mutex_lock,
    (void (*)(void))__gthread_mutex_trylock,
    (void (*)(void))__gthread_mutex_unlock,
    (void (*)(void))__gthread_recursive_mutex_init,
    (void (*)(void))__gthread_recursive_mutex_lock,
    (void (*)(void))__gthread_recursive_mutex_trylock,
    (void (*)(void))__gthread_recursive_mutex_unlock,
    (void (*)(void))__gthread_recursive_mutex_destroy,
    (void (*)(void))__gthread_cond_init,
    (void (*)(void))__gthread_cond_signal,
    (void (*)(void))__gthread_cond_broadcast,
    (void (*)(void))__gthread_cond_wait,
    (void (*)(void))__gthread_cond_destroy,
    (void (*)(void))__gthread_cond_timedwait,
};

enum { ROUNDS = 1000 };

static __gthread_mutex_t lock;
static __gthread_key_t slot;
static long counter;

static void *worker(void *arg)
{
    /* A failed store returns NULL, which matches no token address, so main's join check reports
       it. */
    if (__gthread_setspecific(slot, arg) != 0)
        return NULL;
    for (int i = 0; i < ROUNDS; ++i) {
        __gthread_mutex_lock(&lock);
        /* The increment is a read and a write; without the lock, two threads could lose updates
           and end below 2000. */
        ++counter;
        __gthread_mutex_unlock(&lock);
    }
    /* Returns the stored value rather than arg, so a slot shared between threads would show up as
       the wrong token. */
    return __gthread_getspecific(slot);
}

int main(void)
{
    static int tokens[2];
    __gthread_t threads[2];
    void *results[2] = {NULL, NULL};
    size_t functions = sizeof every_public_function / sizeof every_public_function[0];

    /* Both must exist before the first thread starts, as workers use them at once. No destructor
       is needed: the values point into tokens. */
    if (__gthread_mutex_init(&lock) != 0 || __gthread_key_create(&slot, NULL) != 0) {
        fprintf(stderr, "sample: init failed\n");
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        if (__gthread_create(&threads[i], worker, &tokens[i]) != 0) {
            fprintf(stderr, "sample: create failed\n");
            return 1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (__gthread_join(threads[i], &results[i]) != 0 || results[i] != &tokens[i]) {
            fprintf(stderr, "sample: thread %d gave a wrong result\n", i);
            return 1;
        }
    }
    /* Read without the lock, which is sound only because both workers have been joined. */
    if (counter != 2 * ROUNDS) {
        fprintf(stderr, "sample: counter %ld, expected %d\n", counter, 2 * ROUNDS);
        return 1;
    }
    if (platform_calls(PS_CreateNewProc) < 2) {
        fprintf(stderr, "sample: the threads were not made by the platform\n");
        return 1;
    }
    printf("sample: ok, %zu functions, counter %ld\n", functions, counter);
    return 0;
}

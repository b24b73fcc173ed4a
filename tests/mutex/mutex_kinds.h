/*
 * Holds one table of function pointers per mutex family, so that a loop over both_kinds runs the
 * same steps on either. Each entry takes the storage as void * and casts it to the family's own
 * type before calling the layer. The cases mostly declare a __gthread_mutex_t and hand it to the
 * recursive entries too, so both types have to fit the same storage.
 */
#ifndef GTHR_TESTS_MUTEX_KINDS_H
#define GTHR_TESTS_MUTEX_KINDS_H

// The plain and the recursive family behind one set of calls over the same
// 48-byte storage, so that a case can run over both.

#include "layer_api.h"

namespace layer {

struct MutexKind {
    const char *name;
    // Tells a case what a second lock by the holder must return: 0 if true, 16 if false.
    bool recursive;
    int (*init)(void *);
    int (*lock)(void *);
    int (*trylock)(void *);
    int (*unlock)(void *);
    int (*destroy)(void *);
};

inline __gthread_mutex_t *as_plain(void *m) { return static_cast<__gthread_mutex_t *>(m); }
inline __gthread_recursive_mutex_t *as_recursive(void *m)
{
    return static_cast<__gthread_recursive_mutex_t *>(m);
}

inline const MutexKind plain_mutex = {
    "plain",
    false,
    [](void *m) -> int { return __gthread_mutex_init(as_plain(m)); },
    [](void *m) -> int { return __gthread_mutex_lock(as_plain(m)); },
    [](void *m) -> int { return __gthread_mutex_trylock(as_plain(m)); },
    [](void *m) -> int { return __gthread_mutex_unlock(as_plain(m)); },
    [](void *m) -> int { return __gthread_mutex_destroy(as_plain(m)); },
};

inline const MutexKind recursive_mutex = {
    "recursive",
    true,
    [](void *m) -> int { return __gthread_recursive_mutex_init(as_recursive(m)); },
    [](void *m) -> int { return __gthread_recursive_mutex_lock(as_recursive(m)); },
    [](void *m) -> int { return __gthread_recursive_mutex_trylock(as_recursive(m)); },
    [](void *m) -> int { return __gthread_recursive_mutex_unlock(as_recursive(m)); },
    [](void *m) -> int { return __gthread_recursive_mutex_destroy(as_recursive(m)); },
};

inline const MutexKind *const both_kinds[] = {&plain_mutex, &recursive_mutex};

}  // namespace layer

#endif

/* libstdc++'s default threading header, replaced by the AmigaOS layer.

   A program compiled with -I this directory (ahead of the system headers)
   gets the layer's __gthread_ functions wherever libstdc++'s headers use
   them: std::thread, std::mutex, std::recursive_mutex, std::timed_mutex,
   std::recursive_timed_mutex, std::call_once, the lock helpers and
   __gnu_cxx::__mutex, __recursive_mutex and __cond all run on DOS
   processes, exec semaphores, task signals and timer.device.

   libstdc++.so itself stays compiled for the host's POSIX threads. What it
   compiles of these classes comes from the support library,
   libgthr-amigaos-c++, instead: std::thread's start, join and detach, and
   std::condition_variable's constructor, destructor, wait and
   notifications. Every other object that libstdc++.so lays out or
   operates on keeps the layout it expects:

   - the host's configuration lets some inline code call pthread functions
     directly on gthread objects (the steady-clock waits of timed mutexes
     and condition variables); that is switched off, so those waits go
     through the layer's gettimeofday deadlines;
   - the host's shared_mutex is a pthread rwlock driven with timespec
     deadlines, which the layer's __gthread_time_t is not; libstdc++'s
     own build for systems without rwlocks is used instead, a mutex and
     two condition variables.

   std::thread::id holds the layer's identifier, mapped as gthr-amigaos.h
   maps it for the target's libstdc++: the thread that holds record 0 (the
   program's main thread, which the support library registers before any
   constructor of the program runs) is __GTHREAD_CXX_FIRST_THREAD_ID, as 0
   is the id of no thread in C++. A thread without a registry record gets
   a negative number of its own, -2, -3, ..., the first time it asks.

   A thread without a registry record cannot queue itself on a condition:
   the layer refuses its waits (EINVAL, or -1 with the mutex still held).
   Inside namespace std, the timed wait below is preferred to the layer's
   (its deadline is not const, as libstdc++'s caller passes it), so that
   such a thread gives the mutex up and naps instead of spinning with it
   held; code outside namespace std (and without a using-directive for
   it) still calls the layer directly. It takes the place of the wrapper
   of gthr-amigaos.h and reads the deadline as that wrapper does, as the
   32-bit value nearest to now.

   What cannot be made consistent is listed in the README. */

#ifndef GTHR_AMIGAOS_CXX_GTHR_DEFAULT_H
#define GTHR_AMIGAOS_CXX_GTHR_DEFAULT_H

#pragma GCC system_header

#define __GTHR_AMIGAOS_CXX_OWN_COND_TIMEDWAIT 1
#include <gthr-amigaos.h>

#ifdef __cplusplus

#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_T

#undef _GLIBCXX_NATIVE_THREAD_ID
#define _GLIBCXX_NATIVE_THREAD_ID __gthr_amigaos_cxx_thread_id()

extern "C" {
/* this_thread::get_id()'s value, as described above. */
__gthread_t __gthr_amigaos_cxx_thread_id(void);

/* __gthread_cond_timedwait, except that a caller without a registry
   record gives the mutex up, naps at most one DOS tick (never past the
   deadline) and takes it back, returning 0: a wake-up the caller's clock
   check sorts out. */
int32_t __gthr_amigaos_cxx_cond_timedwait(__gthread_cond_t *__cond,
                                          __gthread_mutex_t *__mutex,
                                          const __gthread_time_t *__abs_timeout);

/* Defined in the support library beside std::thread's members and the
   initialiser that registers the main thread; referring to it makes a
   program that does not link the library (or links it ahead of its own
   objects, where libstdc++.so's members would win) fail to link. */
extern const int __gthr_amigaos_cxx_thread;
}

extern "C++" {
namespace std {
inline int32_t __gthread_cond_timedwait(__gthread_cond_t *__cond, __gthread_mutex_t *__mutex,
                                        __gthread_time_t *__abs_timeout)
{
    const __gthread_time_t __deadline = __gthr_amigaos_nearest_deadline(__abs_timeout);
    return __gthr_amigaos_cxx_cond_timedwait(__cond, __mutex, &__deadline);
}
}
}

namespace {
__attribute__((__used__)) const int *const __gthr_amigaos_cxx_thread_link_check =
    &__gthr_amigaos_cxx_thread;
}

#endif

#endif

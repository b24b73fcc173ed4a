/* libstdc++'s default threading header, replaced by the AmigaOS layer.

   A program compiled with -I this directory (ahead of the system headers)
   gets the layer's __gthread_ functions wherever libstdc++'s headers use
   them: std::mutex, std::recursive_mutex, std::timed_mutex,
   std::recursive_timed_mutex, std::call_once, the lock helpers and
   __gnu_cxx::__mutex, __recursive_mutex and __cond all run on exec
   semaphores, task signals and timer.device.

   libstdc++.so itself stays compiled for the host's POSIX threads, so
   everything here keeps the objects that its compiled code lays out or
   operates on exactly as it expects them:

   - the host's configuration lets some inline code call pthread functions
     directly on gthread objects (the steady-clock waits of timed mutexes
     and condition variables); that is switched off, so those waits go
     through the layer's gettimeofday deadlines;
   - std::thread is started, joined and detached by libstdc++.so, which
     stores a pthread_t in it: inside namespace std the thread handle type
     is the host's pthread_t, so std::thread and std::thread::id have the
     library's layout (this_thread::get_id() is pthread_self() on glibc
     already, so identities agree);
   - the host's shared_mutex is a pthread rwlock driven with timespec
     deadlines, which the layer's __gthread_time_t is not; libstdc++'s
     own build for systems without rwlocks is used instead, a mutex and
     two condition variables, so shared_mutex and shared_timed_mutex run
     on the layer too (the compiled members of std::condition_variable
     come from the support library, libgthr-amigaos-c++).

   What cannot be made consistent is listed in the README. */

#ifndef GTHR_AMIGAOS_CXX_GTHR_DEFAULT_H
#define GTHR_AMIGAOS_CXX_GTHR_DEFAULT_H

#pragma GCC system_header

#include <gthr-amigaos.h>

#ifdef __cplusplus
#include <pthread.h>

#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_T

extern "C++" {
namespace std {
typedef pthread_t __gthread_t;
}
}
#endif

#endif

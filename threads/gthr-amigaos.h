/* GCC's threading interface on AmigaOS 4 exec and DOS.

   The types and functions below are those of GCC's gthr.h contract:

   - __gthread_once runs an initialiser exactly once per __gthread_once_t,
     however many threads arrive; a caller returns only after it has run.
   - Keys name one value per thread; a key made with a destructor has it
     called, at the end of a thread made by __gthread_create, for that
     thread's non-null value.
   - Mutexes are made ready by __gthread_mutex_init (plain) or
     __gthread_recursive_mutex_init (recursive). A plain mutex locked a
     second time by its holder refuses the lock with EBUSY.
   - Condition variables are made ready by __gthread_cond_init. A wait gives
     up the caller's mutex, sleeps until a signal or broadcast wakes it, and
     holds the mutex again when it returns. __gthread_cond_timedwait also
     ends at an absolute deadline on the gettimeofday clock; it returns 0 in
     both cases, and -1 when the calling thread has no timer.
   - Threads made by __gthread_create are DOS processes; __gthread_t is a
     small integer, 0 for the process that first used the thread functions.

   Results are 0 or an error number of newlib: 3 ESRCH, 12 ENOMEM,
   16 EBUSY, 22 EINVAL, 45 EDEADLK (a thread joining itself). All records
   are allocated by the caller, with the sizes asserted below. */

#ifndef GTHR_AMIGAOS_H
#define GTHR_AMIGAOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define __GTHREADS 1

#define __GTHREAD_STORAGE_ALIGN __attribute__((__aligned__(sizeof(void *))))

typedef struct {
    int32_t data1;
    int32_t data2;
} __gthread_once_t;

typedef struct {
    uint32_t id;
} __gthread_key_t;

typedef struct {
    unsigned char data[48];
} __GTHREAD_STORAGE_ALIGN __gthread_mutex_t;

typedef struct {
    unsigned char data[48];
} __GTHREAD_STORAGE_ALIGN __gthread_recursive_mutex_t;

typedef struct {
    unsigned char data[8];
} __GTHREAD_STORAGE_ALIGN __gthread_cond_t;

typedef int32_t __gthread_t;

typedef struct {
    int32_t seconds;
    int32_t nanoseconds;
} __gthread_time_t;

#define __GTHREAD_ONCE_INIT {0, 0}
#define __GTHREAD_MUTEX_INIT_FUNCTION __gthread_mutex_init
#define __GTHREAD_RECURSIVE_MUTEX_INIT_FUNCTION __gthread_recursive_mutex_init
#define __GTHREAD_COND_INIT_FUNCTION __gthread_cond_init

/* A wrong size is an array of negative size: the check compiles in every C
   and C++ standard (parts of libstdc++ are compiled as C++98). */
#define __GTHREAD_ASSERT_SIZE(type, size) \
    typedef char __gthread_size_of_##type[sizeof(type) == (size) ? 1 : -1]
__GTHREAD_ASSERT_SIZE(__gthread_once_t, 8);
__GTHREAD_ASSERT_SIZE(__gthread_key_t, 4);
__GTHREAD_ASSERT_SIZE(__gthread_mutex_t, 48);
__GTHREAD_ASSERT_SIZE(__gthread_recursive_mutex_t, 48);
__GTHREAD_ASSERT_SIZE(__gthread_cond_t, 8);
__GTHREAD_ASSERT_SIZE(__gthread_t, 4);
__GTHREAD_ASSERT_SIZE(__gthread_time_t, 8);
#undef __GTHREAD_ASSERT_SIZE

int32_t __gthread_active_p(void);
int32_t __gthread_once(__gthread_once_t *__once, void (*__func)(void));

/* The done path of __gthread_once inline: the record's first byte is set
   once the initialiser has run, and then the call is left out. Calls
   that find it clear, and the function's address, reach the exported
   __gthread_once (the inline body is never emitted as a function of its
   own). The layer's source defines __GTHREAD_ONCE_OUT_OF_LINE to define
   the function itself. */
#if defined(__GNUC__) && !defined(__GTHREAD_ONCE_OUT_OF_LINE)
int32_t __gthread_once_call(__gthread_once_t *__once, void (*__func)(void))
    __asm__("__gthread_once");
extern __inline__ __attribute__((__always_inline__, __gnu_inline__)) int32_t
__gthread_once(__gthread_once_t *__once, void (*__func)(void))
{
    if (__once != 0 && __func != 0 &&
        __atomic_load_n((const unsigned char *)__once, __ATOMIC_SEQ_CST) != 0)
        return 0;
    return __gthread_once_call(__once, __func);
}
#endif

int32_t __gthread_create(__gthread_t *__threadid, void *(*__func)(void *), void *__args);
int32_t __gthread_join(__gthread_t __threadid, void **__value_ptr);
int32_t __gthread_detach(__gthread_t __threadid);
int32_t __gthread_equal(__gthread_t __t1, __gthread_t __t2);
__gthread_t __gthread_self(void);
int32_t __gthread_yield(void);

int32_t __gthread_key_create(__gthread_key_t *__key, void (*__destroy)(void *));
int32_t __gthread_key_delete(__gthread_key_t __key);
void *__gthread_getspecific(__gthread_key_t __key);
int32_t __gthread_setspecific(__gthread_key_t __key, const void *__v);

int32_t __gthread_mutex_init(__gthread_mutex_t *__mutex);
int32_t __gthread_mutex_destroy(__gthread_mutex_t *__mutex);
int32_t __gthread_mutex_lock(__gthread_mutex_t *__mutex);
int32_t __gthread_mutex_trylock(__gthread_mutex_t *__mutex);
int32_t __gthread_mutex_unlock(__gthread_mutex_t *__mutex);

int32_t __gthread_recursive_mutex_init(__gthread_recursive_mutex_t *__mutex);
int32_t __gthread_recursive_mutex_lock(__gthread_recursive_mutex_t *__mutex);
int32_t __gthread_recursive_mutex_trylock(__gthread_recursive_mutex_t *__mutex);
int32_t __gthread_recursive_mutex_unlock(__gthread_recursive_mutex_t *__mutex);
int32_t __gthread_recursive_mutex_destroy(__gthread_recursive_mutex_t *__mutex);

int32_t __gthread_cond_init(__gthread_cond_t *__cond);
int32_t __gthread_cond_signal(__gthread_cond_t *__cond);
int32_t __gthread_cond_broadcast(__gthread_cond_t *__cond);
int32_t __gthread_cond_wait(__gthread_cond_t *__cond, __gthread_mutex_t *__mutex);
int32_t __gthread_cond_timedwait(__gthread_cond_t *__cond, __gthread_mutex_t *__mutex,
                                 const __gthread_time_t *__abs_timeout);
int32_t __gthread_cond_destroy(__gthread_cond_t *__cond);

/* GCC's condition extension and its C++11 thread library.

   - __gthread_cond_wait_recursive waits on a recursive mutex, giving up
     one level of it while it sleeps.
   - The timed locks take an absolute deadline on the gettimeofday clock
     and return 0 once the mutex is held, 116 (ETIMEDOUT) when the deadline
     passes first, and, for a plain mutex its holder locks again, 16 as
     __gthread_mutex_lock does. */
#define __GTHREAD_HAS_COND 1
#define __GTHREADS_CXX0X 1

int32_t __gthread_cond_wait_recursive(__gthread_cond_t *__cond,
                                      __gthread_recursive_mutex_t *__mutex);
int32_t __gthread_mutex_timedlock(__gthread_mutex_t *__mutex,
                                  const __gthread_time_t *__abs_timeout);
int32_t __gthread_recursive_mutex_timedlock(__gthread_recursive_mutex_t *__mutex,
                                            const __gthread_time_t *__abs_timeout);

#ifdef __cplusplus
}
#endif

/* Deadlines that C++ narrowed.

   libstdc++'s inline code stores a time_point's seconds into the 32-bit
   seconds of __gthread_time_t, so a deadline after January 2038 arrives
   wrapped, negative. The calls it makes from namespace std, the timed
   condition wait and both timed locks, reach the wrappers below instead
   of the layer: they read the seconds as the 32-bit value nearest to now
   (serial-number arithmetic: at most 2^31 s, 68 years, either way) and
   hand the layer that deadline, or the last one its 32-bit seconds hold,
   19 January 2038, when it lies beyond; libstdc++ checks its own clock
   when the call returns and waits again. The lock wrappers are objects,
   so that the call finds them and no overload of the layer's function.
   A time_point before the epoch that is not a whole second, such as
   time_point::min(), comes with negative nanoseconds (libstdc++ truncates
   toward zero): whatever its wrapped seconds say, it has passed. Other
   callers keep the layer's reading, in which a deadline before the epoch
   has passed. Beside the host's POSIX threading header (this header
   included after it, in a namespace of the program's own) libstdc++ is
   not on the layer, and nothing here is defined. */
#if defined(__cplusplus) && !defined(_GLIBCXX_GCC_GTHR_POSIX_H)
#include <sys/time.h>

extern "C++" {
namespace std {
inline __gthread_time_t __gthr_amigaos_nearest_deadline(const __gthread_time_t *__abs_timeout)
{
    struct timeval __now;
    gettimeofday(&__now, 0);
    const int32_t __ahead = (int32_t)((uint32_t)__abs_timeout->seconds - (uint32_t)__now.tv_sec);
    const int64_t __at = (int64_t)__now.tv_sec + __ahead;
    __gthread_time_t __deadline = *__abs_timeout;
    if (__abs_timeout->nanoseconds < 0) {
        __deadline.seconds = -2147483647 - 1;
        __deadline.nanoseconds = 0;
    } else if (__at > 2147483647) {
        __deadline.seconds = 2147483647;
        __deadline.nanoseconds = 999999999;
    } else if (__at < -2147483647 - 1) {
        __deadline.seconds = -2147483647 - 1;
        __deadline.nanoseconds = 0;
    } else {
        __deadline.seconds = (int32_t)__at;
    }
    return __deadline;
}

struct __gthr_amigaos_mutex_timedlock {
    int32_t operator()(__gthread_mutex_t *__mutex, const __gthread_time_t *__abs_timeout) const
    {
        const __gthread_time_t __deadline = __gthr_amigaos_nearest_deadline(__abs_timeout);
        return ::__gthread_mutex_timedlock(__mutex, &__deadline);
    }
};

struct __gthr_amigaos_recursive_mutex_timedlock {
    int32_t operator()(__gthread_recursive_mutex_t *__mutex,
                       const __gthread_time_t *__abs_timeout) const
    {
        const __gthread_time_t __deadline = __gthr_amigaos_nearest_deadline(__abs_timeout);
        return ::__gthread_recursive_mutex_timedlock(__mutex, &__deadline);
    }
};

static const __gthr_amigaos_mutex_timedlock __gthread_mutex_timedlock
    __attribute__((__unused__)) = __gthr_amigaos_mutex_timedlock();
static const __gthr_amigaos_recursive_mutex_timedlock __gthread_recursive_mutex_timedlock
    __attribute__((__unused__)) = __gthr_amigaos_recursive_mutex_timedlock();

/* libstdc++ passes the condition wait's deadline as a pointer to non-const,
   so this overload is a better match than the layer's function. A header
   that wraps the wait itself defines __GTHR_AMIGAOS_CXX_OWN_COND_TIMEDWAIT. */
#ifndef __GTHR_AMIGAOS_CXX_OWN_COND_TIMEDWAIT
inline int32_t __gthread_cond_timedwait(__gthread_cond_t *__cond, __gthread_mutex_t *__mutex,
                                        __gthread_time_t *__abs_timeout)
{
    const __gthread_time_t __deadline = __gthr_amigaos_nearest_deadline(__abs_timeout);
    return ::__gthread_cond_timedwait(__cond, __mutex, &__deadline);
}
#endif
}
}
#endif

/* std::thread::id holds the identifier, but C++ keeps the value 0 for "no
   thread", and 0 is the identifier of the process that first used the
   thread functions, usually the program's main thread. That identifier is
   __GTHREAD_CXX_FIRST_THREAD_ID in C++; every other one, -1 (a process the
   registry does not know) included, is itself. libstdc++ built with this
   header as its bits/gthr-default.h takes this_thread::get_id() from here. */
#ifdef __cplusplus
#define __GTHREAD_CXX_FIRST_THREAD_ID ((__gthread_t)(-0x7fffffff - 1))
extern "C++" inline __gthread_t __gthread_cxx_thread_id(__gthread_t __id)
{
    return __id == 0 ? __GTHREAD_CXX_FIRST_THREAD_ID : __id;
}
#ifndef _GLIBCXX_NATIVE_THREAD_ID
#define _GLIBCXX_NATIVE_THREAD_ID ::__gthread_cxx_thread_id(__gthread_self())
#endif
#endif

#endif

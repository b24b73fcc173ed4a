/* std::condition_variable on the layer.

   libstdc++.so defines the class's constructor, destructor, wait and
   notifications, compiled for pthread_cond_t; the rest of the class is
   inline in <condition_variable>. A program compiled with this directory's
   headers lays the class out over __gthread_cond_t, so it must take these
   members from here: the linker prefers them to the shared library's, and
   the link check that <condition_variable> adds makes a program that
   forgot this library fail to link instead of corrupting memory.

   Condition waits need the caller's registry record. A thread that the
   layer does not know (one made by pthread_create, or by a library) cannot
   queue itself, and the layer refuses it with the mutex still held. Here
   such a thread polls instead: it gives the mutex up, naps one DOS tick
   (for a timed wait, never past the deadline), takes the mutex back and
   returns, a spurious wake-up that a predicate loop or libstdc++'s clock
   check absorbs. Its notifier can take the mutex meanwhile.

   notify_all_at_thread_exit is defined here as well: libstdc++.so's would
   unlock the layer's mutex with pthread_mutex_unlock. On a std::thread
   the unlock and the notification run after the thread's thread_local
   destructors, before join() returns; on any other thread they are left
   to the C library's list of thread_local destructors, which the host
   runs at the end of the host thread (for the main thread, in exit): after
   the destructors of objects made later, before those of earlier ones. */

#include <condition_variable>

#include <cerrno>
#include <chrono>
#include <thread>

#include <sys/time.h>

#include "thread_end.h"

extern "C" {
const int __gthr_amigaos_cxx_condition_variable = 1;
}

namespace {

const std::chrono::microseconds DOS_TICK(20000);

std::chrono::microseconds until(const __gthread_time_t *deadline)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return std::chrono::seconds(int64_t(deadline->seconds) - int64_t(now.tv_sec)) +
           std::chrono::microseconds(deadline->nanoseconds / 1000 - int64_t(now.tv_usec));
}

void nap_without(__gthread_mutex_t *mutex, std::chrono::microseconds nap)
{
    __gthread_mutex_unlock(mutex);
    if (nap.count() > 0)
        std::this_thread::sleep_for(nap);
    __gthread_mutex_lock(mutex);
}

} // namespace

extern "C" int32_t __gthr_amigaos_cxx_cond_timedwait(__gthread_cond_t *__cond,
                                                     __gthread_mutex_t *__mutex,
                                                     const __gthread_time_t *__abs_timeout)
{
    int32_t result = __gthread_cond_timedwait(__cond, __mutex, __abs_timeout);
    if (result != -1)
        return result;
    std::chrono::microseconds left = until(__abs_timeout);
    nap_without(__mutex, left < DOS_TICK ? left : DOS_TICK);
    return 0;
}

extern "C" int __cxa_thread_atexit_impl(void (*func)(void *), void *obj, void *dso_symbol);
extern "C" void *__dso_handle;

namespace {

struct ExitNotification {
    std::condition_variable *cond;
    std::mutex *mutex;
};

void notify_at_exit(void *arg)
{
    ExitNotification *notification = static_cast<ExitNotification *>(arg);
    notification->mutex->unlock();
    notification->cond->notify_all();
    delete notification;
}

} // namespace

namespace std {

void notify_all_at_thread_exit(condition_variable &__cond, unique_lock<mutex> __lock)
{
    ExitNotification *notification = new ExitNotification{&__cond, __lock.mutex()};
    if (!gthr_cxx::after_thread_local_destructors(notify_at_exit, notification) &&
        __cxa_thread_atexit_impl(notify_at_exit, notification, &__dso_handle) != 0) {
        delete notification;
        __throw_system_error(ENOMEM);
    }
    __lock.release();
}

condition_variable::condition_variable() noexcept = default;

condition_variable::~condition_variable() noexcept = default;

void condition_variable::wait(unique_lock<mutex> &__lock)
{
    if (__gthread_cond_wait(_M_cond.native_handle(), __lock.mutex()->native_handle()) == 0)
        return;
    nap_without(__lock.mutex()->native_handle(), DOS_TICK);
}

void condition_variable::notify_one() noexcept
{
    _M_cond.notify_one();
}

void condition_variable::notify_all() noexcept
{
    _M_cond.notify_all();
}

}

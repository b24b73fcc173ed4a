/* std::condition_variable on the layer.

   libstdc++.so defines the class's constructor, destructor, wait and
   notifications, compiled for pthread_cond_t; the rest of the class is
   inline in <condition_variable>. A program compiled with this directory's
   headers lays the class out over __gthread_cond_t, so it must take these
   members from here: the linker prefers them to the shared library's, and
   the link check that <condition_variable> adds makes a program that
   forgot this library fail to link instead of corrupting memory.

   Condition waits need the caller's registry record. A host thread that
   the layer does not know (one started by std::thread) cannot queue
   itself: its untimed wait gives up the mutex for one DOS tick and
   returns, a spurious wake-up that a predicate loop absorbs. */

#include <condition_variable>

#include <chrono>
#include <thread>

extern "C" {
const int __gthr_amigaos_cxx_condition_variable = 1;
}

namespace std {

condition_variable::condition_variable() noexcept = default;

condition_variable::~condition_variable() noexcept = default;

void condition_variable::wait(unique_lock<mutex> &__lock)
{
    if (__gthread_cond_wait(_M_cond.native_handle(), __lock.mutex()->native_handle()) == 0)
        return;
    __lock.unlock();
    this_thread::sleep_for(chrono::milliseconds(20));
    __lock.lock();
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

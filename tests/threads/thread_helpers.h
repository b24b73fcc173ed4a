#ifndef GTHR_TESTS_THREADS_THREAD_HELPERS_H
#define GTHR_TESTS_THREADS_THREAD_HELPERS_H

// What the thread and timer tests share: the platform's interfaces as a
// test reaches them, threads made by __gthread_create that run a closure,
// a gate to hold them, a host thread that stays one task for a whole test
// (host_thread.h), a service of an interface table swapped for a wrapper,
// and the timed wait on a condition of the test's own.

// The host's libstdc++ declares POSIX __gthread_ types, functions and
// macros of its own at global scope. The layer's header is read inside
// namespace threads_test, after every standard header that uses those
// macros, and the tests are written in that namespace, where the layer's
// names hide the host's. Include this header after the standard ones.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/time.h>

#include <gtest/gtest.h>

#include <exec/execbase.h>
#include <exec/exectags.h>
#include <dos/dostags.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include "dos_library.h"
#include "host_thread.h"
#include "newlib_errno.h"
#include "platform/testing.h"

#undef __GTHREADS
#undef __GTHREAD_ONCE_INIT
#undef __GTHREAD_MUTEX_INIT_FUNCTION
#undef __GTHREAD_RECURSIVE_MUTEX_INIT_FUNCTION
#undef __GTHREAD_COND_INIT_FUNCTION

namespace threads_test {
#include "gthr-amigaos.h"
}

namespace threads_test {

using gthr_test::HostThread;
using gthr_test::kEBUSY;
using gthr_test::kEDEADLK;
using gthr_test::kEINVAL;
using gthr_test::kENOMEM;
using gthr_test::kESRCH;

inline struct ExecIFace *exec()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

inline struct DOSIFace *dos()
{
    return gthr_test::dos_library();
}

inline struct Task *task_self()
{
    return exec()->FindTask(nullptr);
}

// ---- created threads ------------------------------------------------------

using Body = std::function<void *()>;

inline void *run_body(void *arg)
{
    std::unique_ptr<Body> body(static_cast<Body *>(arg));
    return (*body)();
}

// __gthread_create's result; *id is written by the layer alone.
inline int create_thread(__gthread_t *id, Body body)
{
    Body *heap = new Body(std::move(body));
    int r = __gthread_create(id, run_body, heap);
    if (r != 0)
        delete heap;
    return r;
}

inline __gthread_t spawn(Body body)
{
    __gthread_t id = -1;
    EXPECT_EQ(create_thread(&id, std::move(body)), 0);
    return id;
}

inline void *join(__gthread_t id)
{
    void *result = reinterpret_cast<void *>(uintptr_t{0x5e11});
    EXPECT_EQ(__gthread_join(id, &result), 0) << "thread " << id;
    return result;
}

// ---- a gate ------------------------------------------------------------------

class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// ---- swapping a service ----------------------------------------------------------

// Puts replacement into an interface table's slot for the life of the
// object. Swap only while no other task calls the service: before the
// test's threads start and after they have ended.
template <class Fn>
class Swap {
public:
    Swap(Fn &slot, Fn replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
    ~Swap() { slot_ = saved_; }
    Swap(const Swap &) = delete;
    Swap &operator=(const Swap &) = delete;

private:
    Fn &slot_;
    Fn saved_;
};

// ---- timed waits ------------------------------------------------------------------

// An absolute deadline micros from now on the gettimeofday clock (negative:
// in the past).
inline __gthread_time_t deadline_in(long long micros)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    long long at = (long long)now.tv_sec * 1000000 + now.tv_usec + micros;
    __gthread_time_t deadline;
    deadline.seconds = (int32_t)(at / 1000000);
    deadline.nanoseconds = (int32_t)(at % 1000000 * 1000);
    return deadline;
}

// A timed wait that nobody signals, on a condition of its own, with the
// caller holding mutex; the deadline has just passed, so a wait that gets
// its timer returns at once.
inline int timed_wait_past(__gthread_mutex_t *mutex)
{
    __gthread_cond_t cond;
    __gthread_cond_init(&cond);
    __gthread_time_t deadline = deadline_in(-1000);
    int r = __gthread_cond_timedwait(&cond, mutex, &deadline);
    __gthread_cond_destroy(&cond);
    return r;
}

// The same around a mutex of its own, locked and unlocked here.
inline int timed_wait_past()
{
    __gthread_mutex_t mutex;
    __gthread_mutex_init(&mutex);
    EXPECT_EQ(__gthread_mutex_lock(&mutex), 0);
    int r = timed_wait_past(&mutex);
    EXPECT_EQ(__gthread_mutex_unlock(&mutex), 0);
    return r;
}

// trylock's result from another task: EBUSY while someone holds the mutex.
// A plain mutex taken by that task is given back at once.
inline int trylock_elsewhere(__gthread_mutex_t *mutex)
{
    int r = -1;
    std::thread([&] {
        r = __gthread_mutex_trylock(mutex);
        if (r == 0)
            __gthread_mutex_unlock(mutex);
    }).join();
    return r;
}

}  // namespace threads_test

#endif

#ifndef GTHR_TESTS_COND_HARNESS_H
#define GTHR_TESTS_COND_HARNESS_H

// What the condition tests share:
// - CreatedThread (created_thread.h): condition waiters must be threads
//   the registry knows;
// - Waiter: a created thread that takes a mutex and waits on a condition,
//   with the handshake that makes queueing order certain;
// - ExecSpy: wrappers put into the exec interface that the layer calls
//   through, recording which task was sent SIGF_SINGLE and what a named
//   thread called, in order;
// - small probes of a task's state (asleep in Wait, blocked on a
//   semaphore, signals pending).

// The host's libstdc++ declares its own (POSIX) __gthread_ types, functions
// and macros at global scope; the layer's header goes into namespace
// layer, and the tests are written inside it, where its names hide the
// host's. The standard headers that use the host's macros come first.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>

#include <gtest/gtest.h>

#include <devices/timer.h>
#include <exec/execbase.h>
#include <platform/testing.h>
#include <proto/exec.h>

#include "support.h"

#include "created_thread.h"
#include "layer_api.h"

namespace layer::cond_test {

inline struct ExecIFace *exec() { return (struct ExecIFace *)AbsExecBase->MainInterface; }
inline struct Task *self_task() { return exec()->FindTask(nullptr); }

// Signals pending in the calling task, without changing them.
inline uint32 pending_signals() { return exec()->SetSignal(0, 0); }
// Bits 16-31: the ones ports and AllocSignal hand out (the timer port's among them).
constexpr uint32 PORT_SIGNALS = 0xFFFF0000u;

// True while the task sleeps in Wait on exactly this mask. Wait publishes
// its mask only when none of the bits is pending, so a task seen here has
// gone to sleep and stays asleep until one of them is sent.
inline bool asleep_in_wait(struct Task *task, uint32 mask)
{
    return task != nullptr && platform_waiting_signals(task) == mask;
}

// The task waits to obtain a semaphore that lies inside the given storage.
template <class Storage>
bool blocked_on(struct Task *task, const Storage &storage)
{
    if (task == nullptr)
        return false;
    const char *sem = reinterpret_cast<const char *>(platform_waiting_semaphore(task));
    const char *first = reinterpret_cast<const char *>(&storage);
    return sem >= first && sem < first + sizeof(Storage);
}

template <class Storage>
bool inside(const void *p, const Storage &storage)
{
    const char *c = static_cast<const char *>(p);
    const char *first = reinterpret_cast<const char *>(&storage);
    return c >= first && c < first + sizeof(Storage);
}

inline int trylock_elsewhere(__gthread_mutex_t *m)
{
    int r = -100;
    std::thread([&] {
        r = __gthread_mutex_trylock(m);
        if (r == 0)
            __gthread_mutex_unlock(m);
    }).join();
    return r;
}

inline int trylock_elsewhere(__gthread_recursive_mutex_t *m)
{
    int r = -100;
    std::thread([&] {
        r = __gthread_recursive_mutex_trylock(m);
        if (r == 0)
            __gthread_recursive_mutex_unlock(m);
    }).join();
    return r;
}

// The gettimeofday clock as one number.
inline int64_t micros_of(const struct timeval &tv)
{
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}
inline int64_t micros_of(const __gthread_time_t &t)
{
    return int64_t(t.seconds) * 1000000 + t.nanoseconds / 1000;
}
inline __gthread_time_t deadline_in(int64_t micros_from_now)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t at = micros_of(now) + micros_from_now;
    __gthread_time_t t;
    t.seconds = int32_t(at / 1000000);
    t.nanoseconds = int32_t(at % 1000000) * 1000;
    return t;
}

// ---- the spy on the exec interface ---------------------------------------

// The name a test thread goes by in the spy's record; threads without one
// are not recorded (except for the wake-up signals, which are always).
inline thread_local const char *who = nullptr;

enum class Call { Wait, WaitDone, SetSignal, Obtain, Release, SendIO, CheckIO, AbortIO, WaitIO };

struct Event {
    std::string who;
    Call call;
    const void *arg;  // the semaphore, the request
    uint32 value;     // Wait's mask, what it returned; SetSignal's mask
};

class ExecSpy {
public:
    ExecSpy()
    {
        EXPECT_EQ(current_, nullptr);
        saved_ = *exec();
        current_ = this;
        struct ExecIFace *e = exec();
        e->Signal = &signal_;
        e->Wait = &wait_;
        e->SetSignal = &set_signal_;
        e->ObtainSemaphore = &obtain_;
        e->ReleaseSemaphore = &release_;
        e->SendIO = &send_io_;
        e->CheckIO = &check_io_;
        e->AbortIO = &abort_io_;
        e->WaitIO = &wait_io_;
    }
    ExecSpy(const ExecSpy &) = delete;
    ExecSpy &operator=(const ExecSpy &) = delete;
    ~ExecSpy()
    {
        *exec() = saved_;
        current_ = nullptr;
    }

    // Tasks sent SIGF_SINGLE, in order.
    std::vector<struct Task *> wakeups() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return wakeups_;
    }
    std::vector<Event> events_of(const char *name) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Event> out;
        for (const Event &e : events_)
            if (e.who == name)
                out.push_back(e);
        return out;
    }
    // Runs in the thread named name, inside its next Waits, before the
    // real Wait; set it before that thread starts.
    void before_wait(const char *name, std::function<void(uint32 mask)> hook)
    {
        hook_who_ = name;
        hook_ = std::move(hook);
    }

private:
    static void record(Call call, const void *arg, uint32 value)
    {
        if (who == nullptr)
            return;
        std::lock_guard<std::mutex> hold(current_->lock_);
        current_->events_.push_back(Event{who, call, arg, value});
    }
    static void signal_(struct Task *task, uint32 signals)
    {
        if (signals & SIGF_SINGLE) {
            std::lock_guard<std::mutex> hold(current_->lock_);
            current_->wakeups_.push_back(task);
        }
        current_->saved_.Signal(task, signals);
    }
    static uint32 wait_(uint32 mask)
    {
        record(Call::Wait, nullptr, mask);
        static thread_local bool in_hook = false;
        if (!in_hook && who != nullptr && current_->hook_ && std::strcmp(current_->hook_who_, who) == 0) {
            in_hook = true;
            current_->hook_(mask);
            in_hook = false;
        }
        const uint32 got = current_->saved_.Wait(mask);
        record(Call::WaitDone, nullptr, got);
        return got;
    }
    static uint32 set_signal_(uint32 new_signals, uint32 mask)
    {
        record(Call::SetSignal, nullptr, mask);
        return current_->saved_.SetSignal(new_signals, mask);
    }
    static void obtain_(struct SignalSemaphore *sem)
    {
        record(Call::Obtain, sem, 0);
        current_->saved_.ObtainSemaphore(sem);
    }
    static void release_(struct SignalSemaphore *sem)
    {
        record(Call::Release, sem, 0);
        current_->saved_.ReleaseSemaphore(sem);
    }
    static void send_io_(struct IORequest *io)
    {
        record(Call::SendIO, io, 0);
        current_->saved_.SendIO(io);
    }
    static struct IORequest *check_io_(struct IORequest *io)
    {
        struct IORequest *r = current_->saved_.CheckIO(io);
        record(Call::CheckIO, io, r != nullptr);
        return r;
    }
    static void abort_io_(struct IORequest *io)
    {
        record(Call::AbortIO, io, 0);
        current_->saved_.AbortIO(io);
    }
    static int8 wait_io_(struct IORequest *io)
    {
        record(Call::WaitIO, io, 0);
        return current_->saved_.WaitIO(io);
    }

    static inline ExecSpy *current_ = nullptr;
    struct ExecIFace saved_;
    mutable std::mutex lock_;
    std::vector<struct Task *> wakeups_;
    std::vector<Event> events_;
    const char *hook_who_ = nullptr;
    std::function<void(uint32)> hook_;
};

// Index of the first event at or after from that matches, or -1.
template <class Pred>
int find_event(const std::vector<Event> &events, size_t from, Pred pred)
{
    for (size_t i = from; i < events.size(); i++)
        if (pred(events[i]))
            return int(i);
    return -1;
}

// ---- waiters ------------------------------------------------------------

// The order in which waiters came back from their waits.
class ReturnOrder {
public:
    void add(const std::string &name)
    {
        std::lock_guard<std::mutex> hold(lock_);
        names_.push_back(name);
    }
    std::vector<std::string> names() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return names_;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return names_.size();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> names_;
};

// A created thread that locks the mutex, waits on the condition (with the
// wait given, __gthread_cond_wait by default) and then records its return
// and unlocks. queued() returns once the thread is on the condition's list:
// the thread holds the mutex from before it queues until its wait gives
// the mutex up, so the caller obtaining the mutex proves it is queued.
class Waiter {
public:
    using WaitFn = std::function<int(__gthread_cond_t *, __gthread_mutex_t *)>;

    Waiter(const char *name, __gthread_cond_t *cond, __gthread_mutex_t *mutex,
           ReturnOrder *order = nullptr, WaitFn wait = nullptr)
        : name_(name),
          cond_(cond),
          mutex_(mutex),
          order_(order),
          wait_(wait ? std::move(wait) : WaitFn(__gthread_cond_wait)),
          thread_([this] { run(); })
    {
    }

    // Returns once the waiter is queued (see above).
    void queued()
    {
        ASSERT_TRUE(gthr_test::wait_until([this] { return holding_.load(); }));
        EXPECT_EQ(__gthread_mutex_lock(mutex_), 0);
        EXPECT_EQ(__gthread_mutex_unlock(mutex_), 0);
    }
    // Like queued(), but keeps the mutex locked for the caller.
    void queued_keep_mutex()
    {
        ASSERT_TRUE(gthr_test::wait_until([this] { return holding_.load(); }));
        EXPECT_EQ(__gthread_mutex_lock(mutex_), 0);
    }
    bool wait_asleep() const
    {
        return gthr_test::wait_until([this] { return asleep_in_wait(task(), SIGF_SINGLE); });
    }
    bool wait_returned() const
    {
        return gthr_test::wait_until([this] { return returned_.load(); });
    }
    bool returned() const { return returned_.load(); }
    int result() const { return result_.load(); }
    struct Task *task() const { return task_.load(); }
    const std::string &name() const { return name_; }
    void join() { thread_.join(); }

private:
    void run()
    {
        who = name_.c_str();
        task_.store(self_task());
        EXPECT_EQ(__gthread_mutex_lock(mutex_), 0);
        holding_.store(true);
        const int r = wait_(cond_, mutex_);
        result_.store(r);
        if (order_ != nullptr)
            order_->add(name_);
        returned_.store(true);
        EXPECT_EQ(__gthread_mutex_unlock(mutex_), 0);
    }

    std::string name_;
    __gthread_cond_t *cond_;
    __gthread_mutex_t *mutex_;
    ReturnOrder *order_;
    WaitFn wait_;
    std::atomic<struct Task *> task_{nullptr};
    std::atomic<bool> holding_{false};
    std::atomic<bool> returned_{false};
    std::atomic<int> result_{-100};
    CreatedThread thread_;
};

// A condition and a plain mutex, made ready.
struct CondAndMutex {
    CondAndMutex()
    {
        EXPECT_EQ(__gthread_cond_init(&cond), 0);
        EXPECT_EQ(__gthread_mutex_init(&mutex), 0);
    }
    __gthread_cond_t cond;
    __gthread_mutex_t mutex;
};

inline std::vector<struct Task *> tasks_of(std::initializer_list<const Waiter *> waiters)
{
    std::vector<struct Task *> out;
    for (const Waiter *w : waiters)
        out.push_back(w->task());
    return out;
}

}  // namespace layer::cond_test

#endif

#ifndef GTHR_TESTS_CXX_CALLER_H
#define GTHR_TESTS_CXX_CALLER_H

// The two kinds of thread that reach the layer: one made by
// __gthread_create (a DOS process with a registry record, so with a timer
// and condition waits; std::thread makes the same) and a plain host thread
// made by pthread_create, which the platform adopts as a task that the
// registry does not know.

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "gthr-amigaos.h"

namespace cxx_test {

enum class Caller { created, host };

inline const char *caller_name(Caller caller)
{
    return caller == Caller::created ? "created thread" : "host thread";
}

inline void *run_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
    return nullptr;
}

// A started thread of either kind; join() waits for it.
class Thread {
public:
    Thread(Caller caller, std::function<void()> body) : caller_(caller), body_(std::move(body))
    {
        if (caller_ == Caller::created)
            create_result_ = __gthread_create(&id_, run_function, &body_);
        else
            create_result_ = pthread_create(&host_, nullptr, run_function, &body_);
    }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    ~Thread() { join(); }

    int create_result() const { return create_result_; }

    int join()
    {
        if (caller_ == Caller::created) {
            if (create_result_ != 0 || joined_)
                return 0;
            joined_ = true;
            return __gthread_join(id_, nullptr);
        }
        if (create_result_ != 0 || joined_)
            return 0;
        joined_ = true;
        return pthread_join(host_, nullptr);
    }

private:
    Caller caller_;
    std::function<void()> body_;
    __gthread_t id_ = -1;
    int create_result_ = 0;
    bool joined_ = false;
    pthread_t host_{};
};

inline void run_in(Caller caller, std::function<void()> body)
{
    Thread thread(caller, std::move(body));
    thread.join();
}

// Absolute deadlines on the gettimeofday clock, as the layer takes them.
inline int64_t now_ns()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
}

inline __gthread_time_t deadline_at(int64_t ns)
{
    return {int32_t(ns / 1000000000), int32_t(ns % 1000000000)};
}

inline __gthread_time_t deadline_in_ms(int64_t ms)
{
    return deadline_at(now_ns() + ms * 1000000);
}

inline int64_t ns_of(const __gthread_time_t &t)
{
    return int64_t(t.seconds) * 1000000000 + t.nanoseconds;
}

} // namespace cxx_test

#endif

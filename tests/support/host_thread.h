#ifndef GTHR_TEST_HOST_THREAD_H
#define GTHR_TEST_HOST_THREAD_H

// A host thread (a task to the platform, adopted on its first call, unknown
// to the layer's registry unless it is the first to need it) that runs what
// it is handed, one job at a time, and lives until the end of the test: its
// task stays the same, and its address is never handed to anyone else.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace gthr_test {

class HostThread {
public:
    HostThread() : thread_([this] { serve(); }) {}
    HostThread(const HostThread &) = delete;
    HostThread &operator=(const HostThread &) = delete;
    ~HostThread()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Hands the job over and returns at once.
    void start(std::function<int()> job)
    {
        std::lock_guard<std::mutex> hold(lock_);
        job_ = std::move(job);
        result_.reset();
        changed_.notify_all();
    }
    // True once the job handed over last has returned.
    bool done()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return result_.has_value();
    }
    // Waits for the job handed over last and gives its result.
    int result()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return result_.has_value(); });
        return *result_;
    }
    // Runs fn in the thread and gives what it returned.
    template <class Fn>
    auto run(Fn fn) -> decltype(fn())
    {
        std::optional<decltype(fn())> returned;
        start([&] {
            returned = fn();
            return 0;
        });
        result();
        return *returned;
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return quit_ || job_; });
            if (!job_)
                return;
            std::function<int()> job = std::move(job_);
            job_ = nullptr;
            hold.unlock();
            const int r = job();
            hold.lock();
            result_ = r;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<int()> job_;
    std::optional<int> result_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace gthr_test

#endif

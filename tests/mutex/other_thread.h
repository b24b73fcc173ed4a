#ifndef GTHR_TESTS_MUTEX_OTHER_THREAD_H
#define GTHR_TESTS_MUTEX_OTHER_THREAD_H

// A second host thread (a task to the platform) that runs what it is handed,
// one job at a time, for the whole of a test: its task stays the same.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class OtherThread {
public:
    OtherThread() : thread_([this] { serve(); }) {}
    ~OtherThread()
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
    int run(std::function<int()> job)
    {
        start(std::move(job));
        return result();
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return quit_ || job_; });
            if (job_) {
                auto job = std::move(job_);
                job_ = nullptr;
                hold.unlock();
                int r = job();
                hold.lock();
                result_ = r;
                changed_.notify_all();
            } else if (quit_) {
                return;
            }
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<int()> job_;
    std::optional<int> result_;
    bool quit_ = false;
    std::thread thread_;
};

#endif

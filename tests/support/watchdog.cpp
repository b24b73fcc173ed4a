#include "watchdog.h"

#include <gtest/gtest.h>
#include <platform/testing.h>

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace gthr_test {
namespace {

using Clock = std::chrono::steady_clock;

// One watchdog per process. Its thread sleeps on cv until the armed
// deadline; everything below is guarded by mutex. The state is never
// destroyed: the thread may still be waiting when the program exits.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool running = false;  // thread started and not told to quit
    bool alive = false;    // the thread has begun to run
    bool quit = false;
    bool armed = false;
    Clock::time_point deadline;
    std::chrono::milliseconds limit{0};
    std::string what;
    bool restart_after_fork = false;
};

Watchdog &watchdog()
{
    static Watchdog *w = new Watchdog;
    return *w;
}

void write_all(int fd, const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= (size_t)n;
    }
}

[[noreturn]] void fire(const Watchdog &w)
{
    char line[512];
    snprintf(line, sizeof line, "watchdog: %s has not finished after %lld ms; tasks:\n",
             w.what.c_str(), (long long)w.limit.count());
    write_all(2, line);
    platform_dump_tasks(2);
    write_all(2, "watchdog: aborting\n");
    abort();
}

void run(Watchdog *w)
{
    std::unique_lock<std::mutex> hold(w->mutex);
    w->alive = true;
    w->cv.notify_all();
    while (!w->quit) {
        if (!w->armed) {
            w->cv.wait(hold);
            continue;
        }
        w->cv.wait_until(hold, w->deadline);
        if (!w->quit && w->armed && Clock::now() >= w->deadline)
            fire(*w);
    }
}

// Caller holds the mutex through hold. Returns once the new thread runs
// (then it only waits on cv), so that the thread's start, which under
// qemu-user takes the emulator's locks, is over before the caller goes on
// to start a child process.
void start_thread(Watchdog &w, std::unique_lock<std::mutex> &hold)
{
    if (w.running)
        return;
    w.quit = false;
    w.running = true;
    w.alive = false;
    w.thread = std::thread(run, &w);
    w.cv.wait(hold, [&] { return w.alive; });
}

// Caller does not hold the mutex.
void stop_thread(Watchdog &w)
{
    {
        std::lock_guard<std::mutex> hold(w.mutex);
        if (!w.running)
            return;
        w.quit = true;
        w.running = false;
    }
    w.cv.notify_all();
    w.thread.join();
}

// Around fork(): the thread is stopped so that the child starts with only
// the forking thread (ThreadSanitizer refuses new threads in a child forked
// from a multi-threaded process), and the mutex is held so that its state
// is well defined on both sides.
void before_fork()
{
    Watchdog &w = watchdog();
    bool was_running;
    {
        std::lock_guard<std::mutex> hold(w.mutex);
        was_running = w.running;
    }
    stop_thread(w);
    w.mutex.lock();
    w.restart_after_fork = was_running;
}

void after_fork_in_parent()
{
    Watchdog &w = watchdog();
    std::unique_lock<std::mutex> hold(w.mutex, std::adopt_lock);
    if (w.restart_after_fork)
        start_thread(w, hold);
    w.restart_after_fork = false;
}

void after_fork_in_child()
{
    Watchdog &w = watchdog();
    w.armed = false;
    w.restart_after_fork = false;
    w.thread = std::thread();  // the parent's thread does not exist here
    w.mutex.unlock();
}

std::string current_test_name()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr)
        return "the test program";
    return std::string(info->test_suite_name()) + "." + info->name();
}

class Listener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { watchdog_arm(watchdog_default_limit()); }
    void OnTestEnd(const testing::TestInfo &) override { watchdog_disarm(); }
};

const bool installed = [] {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}();

}  // namespace

std::chrono::seconds watchdog_default_limit()
{
    // Beyond the patience of the tests' own event waits, below the test
    // driver's limit of 300 s; the emulated and sanitized builds are slower.
#if defined(__powerpc__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return std::chrono::seconds(270);
#else
    return std::chrono::seconds(150);
#endif
}

void watchdog_arm(std::chrono::milliseconds limit)
{
    watchdog_arm(limit, current_test_name());
}

void watchdog_arm(std::chrono::milliseconds limit, const std::string &what)
{
    Watchdog &w = watchdog();
    {
        std::unique_lock<std::mutex> hold(w.mutex);
        w.what = what;
        w.limit = limit;
        w.deadline = Clock::now() + limit;
        w.armed = true;
        start_thread(w, hold);
    }
    w.cv.notify_all();
}

void watchdog_disarm()
{
    Watchdog &w = watchdog();
    {
        std::lock_guard<std::mutex> hold(w.mutex);
        w.armed = false;
    }
    w.cv.notify_all();
}

bool watchdog_linked()
{
    return installed;
}

}  // namespace gthr_test

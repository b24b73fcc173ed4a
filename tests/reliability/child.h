#ifndef GTHR_RELIABILITY_CHILD_H
#define GTHR_RELIABILITY_CHILD_H

// Running a piece of a test in a fresh process: fork() from a test program
// that has not touched the layer or the platform, so the child starts with
// every once record and every platform object untouched. The child reports
// through its standard error, which the parent collects, and ends through
// exit() so that LeakSanitizer checks it.

#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>

namespace reliability {

// Collects the failures a child finds; the child's exit status says
// whether there were any.
class Findings {
public:
    void fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Records a failure unless cond holds; returns cond.
    bool check(bool cond, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // A line for the parent that is not a failure.
    void note(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool failed() const { return failures_ > 0; }

private:
    void emit(const char *prefix, const char *format, va_list ap);
    int failures_ = 0;
};

struct ChildResult {
    bool hung = false;        // killed at the limit
    bool exited = false;      // ended through exit or _exit
    int exit_status = -1;     // when exited
    int signal = 0;           // when killed by a signal
    std::string output;       // everything it wrote on standard error

    bool ok() const { return !hung && exited && exit_status == 0; }
    std::string describe() const;
};

// Runs body in a forked child. The child gets a watchdog of its own that
// dumps the platform's tasks and aborts at limit/2; the parent kills it at
// limit. The child's exit status is 1 if body recorded a failure.
ChildResult run_in_child(const std::function<void(Findings &)> &body,
                         std::chrono::milliseconds limit);

// The limit for one short child in this build.
std::chrono::milliseconds child_limit();

// The value after "key " on a line of the child's output, or fallback.
long find_value(const std::string &output, const std::string &key, long fallback = -1);

}  // namespace reliability

#endif

#ifndef GTHR_RELIABILITY_CHILD_H
#define GTHR_RELIABILITY_CHILD_H

// Running a piece of a test in a fresh process: the test program is started
// again (through the emulator in the cross build, see self_exec.h) with
// --gthr-child=<name> and the piece's arguments. Instead of running tests it
// runs the body registered under that name, in a process whose once
// records and platform objects are all untouched, and that was never forked
// from a process with threads. The child reports through its standard
// error, which the parent collects (its standard output, GoogleTest's
// banner, goes to /dev/null), and ends through exit() so that
// LeakSanitizer checks it.

#include <chrono>
#include <cstdarg>
#include <string>
#include <vector>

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

using Arguments = std::vector<std::string>;
using ChildBody = void (*)(Findings &, const Arguments &);

// Registers body under name, for children started with that name. Define
// one as a namespace-scope object in the test's source.
struct ChildEntry {
    ChildEntry(const char *name, ChildBody body);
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

// Runs the body registered as name, with args, in a new run of this
// program. The child gets a watchdog of its own that dumps the platform's
// tasks and aborts at limit/2; the parent kills it at limit. The child's
// exit status is 1 if the body recorded a failure.
ChildResult run_in_child(const std::string &name, const Arguments &args,
                         std::chrono::milliseconds limit);

// The limit for one short child in this build.
std::chrono::milliseconds child_limit();

// The value after "key " on a line of the child's output, or fallback.
long find_value(const std::string &output, const std::string &key, long fallback = -1);

}  // namespace reliability

#endif

/*
 * Starts the test program again as a child process and collects its report; the child's side of
 * the exchange is here too. Bodies are put into a table by name during static initialisation, and
 * a GoogleTest listener appended at that stage looks for the child flag at program start and runs
 * the named body in place of the tests. The parent reads the child's standard error through a pipe
 * until end of file or the deadline, then reaps the child and records how it ended. Findings
 * travel as lines of text, with exit status 1 if there was a failure.
 */
#include "child.h"

#include "self_exec.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace reliability {

void Findings::emit(const char *prefix, const char *format, va_list ap)
{
    // A longer message is cut to 1023 characters; the prefix and the newline are added outside
    // this buffer and are not lost.
    char line[1024];
    vsnprintf(line, sizeof line, format, ap);
    fprintf(stderr, "%s%s\n", prefix, line);
    fflush(stderr);
}

void Findings::fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    emit("FAIL: ", format, ap);
    va_end(ap);
    failures_++;
}

bool Findings::check(bool cond, const char *format, ...)
{
    if (cond)
        return true;
    va_list ap;
    va_start(ap, format);
    emit("FAIL: ", format, ap);
    va_end(ap);
    failures_++;
    return false;
}

void Findings::note(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    emit("", format, ap);
    va_end(ap);
}

std::string ChildResult::describe() const
{
    std::ostringstream text;
    // Tested first, because a child killed at the limit normally has SIGKILL recorded as its
    // signal as well.
    if (hung)
        text << "child hung and was killed";
    else if (exited)
        text << "child exited with status " << exit_status;
    else
        text << "child was killed by signal " << signal << " (" << strsignal(signal) << ")";
    text << "; its output:\n" << output;
    return text.str();
}

std::chrono::milliseconds child_limit()
{
#if defined(__powerpc__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return std::chrono::seconds(120);
#else
    return std::chrono::seconds(60);
#endif
}

namespace {

const char child_flag[] = "--gthr-child=";

std::map<std::string, ChildBody> &entries()
{
    // Made on first use, since ChildEntry objects in other sources may be constructed before this
    // source's own statics. It is never deleted, so it stays valid during exit.
    static auto *registered = new std::map<std::string, ChildBody>;
    return *registered;
}

// In a child: runs the body its command line names, then exits, before
// any test runs. The command line is the program's, then the flag with the
// body's name, the watchdog's limit in milliseconds and the body's
// arguments.
[[noreturn]] void run_child(const std::string &name, const std::vector<std::string> &rest)
{
    Findings findings;
    auto entry = entries().find(name);
    // A missing or non-numeric limit becomes 0, which the next test refuses along with unknown
    // names.
    const std::chrono::milliseconds limit(rest.empty() ? 0 : std::strtoll(rest[0].c_str(), nullptr, 10));
    if (entry == entries().end() || limit.count() <= 0) {
        findings.fail("no child body \"%s\" in this program, or no watchdog limit", name.c_str());
        exit(1);
    }
    // rest[0] is the limit; the check above has ruled out an empty rest, so begin() + 1 is valid.
    const Arguments args(rest.begin() + 1, rest.end());
    std::string what = "child " + name;
    for (const std::string &arg : args)
        what += " " + arg;
    gthr_test::watchdog_arm(limit, what);
    entry->second(findings, args);
    gthr_test::watchdog_disarm();
    exit(findings.failed() ? 1 : 0);
}

class ChildListener : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest &) override
    {
        const std::vector<std::string> argv = testing::internal::GetArgvs();
        for (size_t i = 1; i < argv.size(); i++) {
            if (argv[i].compare(0, sizeof child_flag - 1, child_flag) == 0) {
                // With the arguments --gthr-child=x 30000 a, the name is x and the rest is 30000
                // and a. The call does not return, so no test runs in a child.
                run_child(argv[i].substr(sizeof child_flag - 1),
                          std::vector<std::string>(argv.begin() + (long)i + 1, argv.end()));
            }
        }
    }
};

// The initialiser runs during static initialisation, before the tests are started. GoogleTest
// takes ownership of the appended listener.
const bool listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ChildListener);
    return true;
}();

}  // namespace

ChildEntry::ChildEntry(const char *name, ChildBody body)
{
    // A second entry under the same name replaces the first.
    entries()[name] = body;
}

ChildResult run_in_child(const std::string &name, const Arguments &args,
                         std::chrono::milliseconds limit)
{
    ChildResult result;
    std::vector<std::string> words = gthr_test::self_command();
    words.push_back(child_flag + name);
    // Half the limit, so a limit of 60 s passes 30000 and the child's watchdog can report while
    // the parent is still reading.
    words.push_back(std::to_string((limit / 2).count()));
    words.insert(words.end(), args.begin(), args.end());
    // Holds pointers into the strings of words, which must not change from here until the spawn.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of spawned programs; the copy that dup2 puts on
    // descriptor 2 does not inherit the flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + strerror(errno);
        return result;
    }
    // posix_spawn runs no fork handlers, and its child only sets up its
    // descriptors and calls exec: it needs no lock that a thread here may
    // hold, and the program starts afresh.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end, read would never report end of file, even after the
    // child's exit.
    close(fds[1]);
    if (error != 0) {
        result.output = "posix_spawn " + words[0] + ": " + strerror(error);
        close(fds[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        // Sleeps at most a second at a time; a timeout gives 0 and leads back to the deadline
        // check.
        int ready = poll(&p, 1, (int)std::min<long long>(left.count(), 1000));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            result.output.append(buffer, (size_t)n);
        else if (n == 0 || errno != EINTR)
            open = false;
    }
    close(fds[0]);

    int status = 0;
    // Also reaps a child killed at the limit, so no zombie stays behind; a wait interrupted by a
    // signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

long find_value(const std::string &output, const std::string &key, long fallback)
{
    std::istringstream lines(output);
    std::string line;
    // The space ends the key: "live 1" matches the line "live 1 7" and gives 7, but does not match
    // "live 10 5". The first matching line wins.
    const std::string prefix = key + " ";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return fallback;
}

}  // namespace reliability

#include "child.h"

#include "watchdog.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace reliability {

void Findings::emit(const char *prefix, const char *format, va_list ap)
{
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

ChildResult run_in_child(const std::function<void(Findings &)> &body,
                         std::chrono::milliseconds limit)
{
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.output = std::string("pipe: ") + strerror(errno);
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        result.output = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        gthr_test::watchdog_arm(limit / 2);
        Findings findings;
        body(findings);
        gthr_test::watchdog_disarm();
        exit(findings.failed() ? 1 : 0);
    }

    close(fds[1]);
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
    const std::string prefix = key + " ";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return fallback;
}

}  // namespace reliability

#ifndef GTHR_TEST_SELF_EXEC_H
#define GTHR_TEST_SELF_EXEC_H

// Starting this test program again, in a new process.
//
// A child made by fork() from a process that has threads inherits every
// lock those threads held at that instant and nobody to release it. Under
// qemu-user that includes the emulator's own locks: a thread that has just
// been joined (the watchdog's, which stops across fork) may still be inside
// the emulator's exit path, and a child forked then can block for ever in
// the emulator the first time it starts a thread, before it writes
// anything. So a test that needs a fresh
// process runs the program anew: a child that only calls exec runs nothing
// that such a lock guards.
//
// gthr_add_test defines, for every test program, GTHR_TEST_PROGRAM (the
// program's absolute path) and GTHR_TEST_EMULATOR (the words that run a
// target program, separated by spaces: empty on the host; qemu-user's
// absolute path and its arguments in the cross build).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

#if !defined(GTHR_TEST_PROGRAM) || !defined(GTHR_TEST_EMULATOR)
#error "self_exec.h needs the definitions gthr_add_test gives a test program"
#endif

namespace gthr_test {

// The argument vector that starts this program: the emulator's words, if
// any, then the program's path. Every word is an absolute path or an
// argument, so it can be passed to execv or posix_spawn as it is.
inline std::vector<std::string> self_command()
{
    std::vector<std::string> words;
    std::istringstream emulator(GTHR_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.push_back(GTHR_TEST_PROGRAM);
    return words;
}

// What a run of this program printed and how it ended.
struct SelfRun {
    int status = -1;     // as waitpid gives it; -1 when the program could not be started
    std::string output;  // what it wrote to the descriptor collected, or why it did not start
};

// Runs this program again with the given arguments, its environment and one
// more entry ("NAME=value"), collects what the child writes to descriptor
// fd (1 or 2) until it closes it, and waits for its end.
inline SelfRun run_self(const std::vector<std::string> &args, const std::string &env_entry, int fd)
{
    SelfRun run;
    std::vector<std::string> words = self_command();
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string entry = env_entry;
    std::vector<char *> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    env.push_back(entry.data());
    env.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.output = std::string("pipe2: ") + strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        run.output = std::string("posix_spawn: ") + strerror(error);
        return run;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            run.output.append(buffer, (size_t)n);
        else if (errno != EINTR)
            break;
    }
    close(fds[0]);
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// Makes this program's death tests run their statement in a new run of the
// program (GoogleTest's "threadsafe" style, whose child only calls exec)
// instead of in a forked copy, through the emulator in the cross build.
// Call it before the death test, for instance from a fixture's SetUp.
inline void use_reexecuting_death_tests()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> argv = self_command();
    const std::vector<std::string> given = testing::internal::GetArgvs();
    if (!given.empty())
        argv.insert(argv.end(), given.begin() + 1, given.end());
    testing::internal::SetInjectableArgvs(argv);
}

}  // namespace gthr_test

#endif

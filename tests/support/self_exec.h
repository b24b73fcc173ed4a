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

#include <sstream>
#include <string>
#include <vector>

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

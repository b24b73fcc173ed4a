#ifndef GTHR_TEST_SHELL_H
#define GTHR_TEST_SHELL_H

// Running shell commands from tests that build and run outside programs
// (the install tests). The including program defines GTHR_EMULATOR: the
// command that runs a target program ("" on the host, qemu-user in the
// cross build).

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace gthr_test {

struct Result {
    int status = -1;  // exit status, -1 when the command did not exit
    std::string output;
};

// Runs a command through the shell, standard error with standard output.
inline Result sh(const std::string &command)
{
    Result result;
    FILE *pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) {
        result.output = "popen failed";
        return result;
    }
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

inline std::string shq(const std::filesystem::path &path)
{
    return "'" + path.string() + "'";
}

// The command line that runs a program built for the target.
inline std::string emulated(const std::filesystem::path &program)
{
    const std::string emulator = GTHR_EMULATOR;
    return emulator.empty() ? shq(program) : emulator + " " + shq(program);
}

}  // namespace gthr_test

#endif

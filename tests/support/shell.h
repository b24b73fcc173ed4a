#ifndef GTHR_TEST_SHELL_H
#define GTHR_TEST_SHELL_H

// Running shell commands from tests that build and run outside programs
// (the install tests, made with gthr_add_install_test, which defines the
// GTHR_ macros used here: the build's CMake, generator, C++ compiler and
// flags, toolchain file, and GTHR_EMULATOR, the command that runs a target
// program: "" on the host, qemu-user in the cross build).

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

// Configures the CMake project in source against the tree installed under
// prefix, with the build's own compilers and generator.
inline std::string cmake_configure_command(const std::filesystem::path &source,
                                           const std::filesystem::path &build_dir,
                                           const std::filesystem::path &prefix,
                                           const std::filesystem::path &package_dir)
{
    std::string configure = "'" GTHR_CMAKE_COMMAND "' -S " + shq(source) + " -B " +
                            shq(build_dir) + " -G '" GTHR_GENERATOR "'" +
                            " -DCMAKE_MAKE_PROGRAM='" GTHR_MAKE_PROGRAM "'" +
                            " -DCMAKE_CXX_COMPILER='" GTHR_CXX_COMPILER "'" +
                            " -DCMAKE_CXX_FLAGS='" GTHR_CXX_FLAGS "'" +
                            " -DCMAKE_PREFIX_PATH=" + shq(prefix);
    const std::string toolchain = GTHR_TOOLCHAIN_FILE;
    if (!toolchain.empty()) {
        // A cross build looks for packages under the target's root only;
        // name the package's directory instead.
        configure += " -DCMAKE_TOOLCHAIN_FILE=" + shq(toolchain) +
                     " -Dgthr-amigaos_DIR=" + shq(package_dir);
    }
    return configure;
}

inline std::string cmake_build_command(const std::filesystem::path &build_dir)
{
    return "'" GTHR_CMAKE_COMMAND "' --build " + shq(build_dir);
}

}  // namespace gthr_test

#endif

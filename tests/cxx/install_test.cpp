// The C++ include directory and support library as an outside user gets
// them: `cmake --install` into a fresh prefix, then sample.cpp built once
// with pkg-config's gthr-amigaos-c++ and once as a CMake project linking
// gthr-amigaos::gthr-amigaos-c++, each run. The build's own compilers and
// flags are used, so the sanitizer builds build it sanitized and the
// PowerPC build cross-compiles it, with the cross compiler's libstdc++
// headers, and runs it under the emulator.

#include <string>

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "shell.h"

namespace {

using gthr_test::emulated;
using gthr_test::Result;
using gthr_test::sh;

const char expected_line[] = "cxx sample: ok, total 4000";

class InstalledCxx : public gthr_test::InstalledPrefix {
protected:
    InstalledCxx()
        : InstalledPrefix({"'" GTHR_CXX_COMPILER "' " GTHR_CXX_FLAGS " -std=c++20", "sample.cpp",
                           "gthr-amigaos-c++"})
    {
    }
};

TEST_F(InstalledCxx, ProgramBuildsWithPkgConfigAndRuns)
{
    const Result build = build_with_pkg_config();
    ASSERT_EQ(build.status, 0) << build.output;

    const Result run = sh(emulated(program()));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(expected_line), std::string::npos) << run.output;
}

TEST_F(InstalledCxx, CMakeProjectLinksTheTargetAndRuns)
{
    const Result configured = configure_cmake_project();
    ASSERT_EQ(configured.status, 0) << configured.output;
    const Result built = build_cmake_project();
    ASSERT_EQ(built.status, 0) << built.output;

    const Result run = sh(emulated(cmake_build_dir() / "sample"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(expected_line), std::string::npos) << run.output;
}

}  // namespace

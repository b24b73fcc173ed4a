// The C++ include directory and support library as an outside user gets
// them: `cmake --install` into a fresh prefix, then sample.cpp built once
// with pkg-config's gthr-amigaos-c++ and once as a CMake project linking
// gthr-amigaos::gthr-amigaos-c++, each run. The build's own compilers and
// flags are used, so the sanitizer builds build it sanitized and the
// PowerPC build cross-compiles it, with the cross compiler's libstdc++
// headers, and runs it under the emulator.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell.h"

namespace {

namespace fs = std::filesystem;

using gthr_test::Result;
using gthr_test::emulated;
using gthr_test::sh;
using gthr_test::shq;

const char expected_line[] = "cxx sample: ok, total 4000";

class InstalledCxx : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(GTHR_WORK_DIR);
        std::string pattern = (fs::path(GTHR_WORK_DIR) / "run-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        prefix_ = work_ / "prefix";
        const Result install = sh("'" GTHR_CMAKE_COMMAND "' --install '" GTHR_BUILD_DIR "' --prefix " +
                                  shq(prefix_));
        ASSERT_EQ(install.status, 0) << install.output;
    }

    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(work_);
    }

    fs::path libdir() const { return prefix_ / GTHR_INSTALL_LIBDIR; }

    fs::path work_;
    fs::path prefix_;
};

TEST_F(InstalledCxx, ProgramBuildsWithPkgConfigAndRuns)
{
    const std::string pkg = "PKG_CONFIG_PATH=" + shq(libdir() / "pkgconfig") + " '" GTHR_PKG_CONFIG "'";
    const fs::path program = work_ / "sample";
    const Result build = sh("'" GTHR_CXX_COMPILER "' " GTHR_CXX_FLAGS " -std=c++20 '" GTHR_SAMPLES
                            "/sample.cpp' -o " + shq(program) + " $(" + pkg +
                            " --cflags --libs gthr-amigaos-c++) -Wl,-rpath," + shq(libdir()));
    ASSERT_EQ(build.status, 0) << build.output;
    const Result run = sh(emulated(program));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(expected_line), std::string::npos) << run.output;
}

TEST_F(InstalledCxx, CMakeProjectLinksTheTargetAndRuns)
{
    const fs::path build_dir = work_ / "sample-build";
    const std::string configure = gthr_test::cmake_configure_command(
        GTHR_SAMPLES "/sample-cmake", build_dir, prefix_, libdir() / "cmake" / "gthr-amigaos");
    const Result configured = sh(configure);
    ASSERT_EQ(configured.status, 0) << configured.output;
    const Result built = sh(gthr_test::cmake_build_command(build_dir));
    ASSERT_EQ(built.status, 0) << built.output;
    const Result run = sh(emulated(build_dir / "sample"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(expected_line), std::string::npos) << run.output;
}

} // namespace

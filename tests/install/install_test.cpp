// The installed tree as an outside user gets it: `cmake --install` into a
// fresh prefix, then a C program built with pkg-config and a C++ project
// built with find_package, each run. Both use the build's own compilers and
// flags (so the sanitizer builds build them sanitized, and the PowerPC build
// cross-compiles them and runs them under the emulator).

#include <sys/wait.h>
#include <unistd.h>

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

class InstalledTree : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::path(GTHR_WORK_DIR) / "run-XXXXXX").string();
        fs::create_directories(GTHR_WORK_DIR);
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        prefix_ = work_ / "prefix";
        const Result install = sh(std::string("'" GTHR_CMAKE_COMMAND "' --install '" GTHR_BUILD_DIR
                                              "' --prefix ") + shq(prefix_));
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

TEST_F(InstalledTree, CProgramBuildsWithPkgConfigAndRuns)
{
    const std::string pkg = "PKG_CONFIG_PATH=" + shq(libdir() / "pkgconfig") + " '" GTHR_PKG_CONFIG "'";
    const fs::path program = work_ / "sample";
    const Result build = sh("'" GTHR_C_COMPILER "' " GTHR_C_FLAGS " '" GTHR_SAMPLES "/sample.c' -o " +
                            shq(program) + " $(" + pkg + " --cflags --libs gthr-amigaos) -Wl,-rpath,$(" +
                            pkg + " --variable=libdir gthr-amigaos)");
    ASSERT_EQ(build.status, 0) << build.output;

    const Result run = sh(emulated(program));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("sample: ok, 28 functions, counter 2000"), std::string::npos)
        << run.output;
}

TEST_F(InstalledTree, CMakeProjectFindsThePackageAndRuns)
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
    EXPECT_NE(run.output.find("sample: ok, total 3000"), std::string::npos) << run.output;
}

}  // namespace

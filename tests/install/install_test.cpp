// The installed tree as an outside user gets it: `cmake --install` into a
// fresh prefix, then a C program built with pkg-config and a C++ project
// built with find_package, each run. Both use the build's own compilers and
// flags (so the sanitizer builds build them sanitized, and the PowerPC build
// cross-compiles them and runs them under the emulator).

#include <string>

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "shell.h"

namespace {

using gthr_test::emulated;
using gthr_test::Result;
using gthr_test::sh;

class InstalledTree : public gthr_test::InstalledPrefix {
protected:
    InstalledTree()
        : InstalledPrefix({"'" GTHR_C_COMPILER "' " GTHR_C_FLAGS, "sample.c", "gthr-amigaos"})
    {
    }
};

TEST_F(InstalledTree, CProgramBuildsWithPkgConfigAndRuns)
{
    const Result build = build_with_pkg_config();
    ASSERT_EQ(build.status, 0) << build.output;

    const Result run = sh(emulated(program()));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("sample: ok, 28 functions, counter 2000"), std::string::npos)
        << run.output;
}

TEST_F(InstalledTree, CMakeProjectFindsThePackageAndRuns)
{
    const Result configured = configure_cmake_project();
    ASSERT_EQ(configured.status, 0) << configured.output;
    const Result built = build_cmake_project();
    ASSERT_EQ(built.status, 0) << built.output;

    const Result run = sh(emulated(cmake_build_dir() / "sample"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("sample: ok, total 3000"), std::string::npos) << run.output;
}

}  // namespace

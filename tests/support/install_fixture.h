#ifndef GTHR_TEST_INSTALL_FIXTURE_H
#define GTHR_TEST_INSTALL_FIXTURE_H

// The fixture of the install tests (made with gthr_add_install_test, which
// defines the GTHR_ macros used here): `cmake --install` of the build into
// a fresh prefix, and the two ways a user builds a sample against it, with
// pkg-config and as a CMake project. A test names its sample: the compiler
// command, the source file beside the test, the pkg-config module. The work
// directory is kept when a test fails.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell.h"

namespace gthr_test {

struct InstallSample {
    std::string compile;  // compiler and flags
    std::string source;   // file name under GTHR_SAMPLES
    std::string module;   // pkg-config module
};

class InstalledPrefix : public testing::Test {
protected:
    using path = std::filesystem::path;

    explicit InstalledPrefix(InstallSample sample) : sample_(std::move(sample)) {}

    void SetUp() override
    {
        std::filesystem::create_directories(GTHR_WORK_DIR);
        std::string pattern = (path(GTHR_WORK_DIR) / "run-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        prefix_ = work_ / "prefix";
        const Result install =
            sh("'" GTHR_CMAKE_COMMAND "' --install '" GTHR_BUILD_DIR "' --prefix " + shq(prefix_));
        ASSERT_EQ(install.status, 0) << install.output;
    }

    void TearDown() override
    {
        if (!HasFailure())
            std::filesystem::remove_all(work_);
    }

    path libdir() const { return prefix_ / GTHR_INSTALL_LIBDIR; }

    // Builds the sample into program() with the module's pkg-config flags
    // and an rpath to the installed libraries.
    Result build_with_pkg_config() const
    {
        const std::string pkg =
            "PKG_CONFIG_PATH=" + shq(libdir() / "pkgconfig") + " '" GTHR_PKG_CONFIG "'";
        return sh(sample_.compile + " '" GTHR_SAMPLES "/" + sample_.source + "' -o " +
                  shq(program()) + " $(" + pkg + " --cflags --libs " + sample_.module +
                  ") -Wl,-rpath,$(" + pkg + " --variable=libdir gthr-amigaos)");
    }
    path program() const { return work_ / "sample"; }

    // The CMake project sample-cmake beside the test, configured against
    // the prefix and built, in cmake_build_dir().
    Result configure_cmake_project() const
    {
        return sh(cmake_configure_command(GTHR_SAMPLES "/sample-cmake", cmake_build_dir(), prefix_,
                                          libdir() / "cmake" / "gthr-amigaos"));
    }
    Result build_cmake_project() const { return sh(cmake_build_command(cmake_build_dir())); }
    path cmake_build_dir() const { return work_ / "sample-build"; }

    path work_;
    path prefix_;

private:
    InstallSample sample_;
};

}  // namespace gthr_test

#endif

// What the Windows end-to-end tests share: the fixture of each (the fixed port's lock, a work
// folder of its own) with its runs of Windows programs of the build's prefix under the Wine
// runner, the name Wine gives a path of the build machine, and the marker a launch leaves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/E2ERun.h"
#include "tests/e2e/E2EServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestKit.h"

namespace varkelo::test {

// The name Wine gives a path of the build machine: its Z: drive maps /.
inline std::string WindowsPath(const std::filesystem::path& P) {
    std::string S = "Z:" + P.string();
    for (char& C : S)
        if (C == '/') C = '\\';
    return S;
}

inline std::filesystem::path WineE2ETmp() {
    const char* Dir = std::getenv("VARKELO_WINE_E2E_TMP");
    return Dir && *Dir ? std::filesystem::path(Dir) : std::filesystem::temp_directory_path();
}

class TWineE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is fixed, so test runs of other build folders (the Linux tree's e2e tests
        // too) would meet on it.
        ASSERT_TRUE(LockE2EPort(E2E_PORT, PortLock, std::chrono::seconds(240))) << "port lock held too long";
        std::filesystem::create_directory(Work);
    }
    void TearDown() override {
        Child.Kill();
        if (PortLock >= 0) close(PortLock);
    }

    // Runs a Windows program of the prefix in Work, each of Words one word of wine64's command
    // line (wine64 quotes a word with blanks): how it ended. UTF-8 locale: Wine takes the words
    // and the file names of the build machine in the locale's character set.
    TRun Wine(std::vector<std::string> Words) {
        Words.insert(Words.begin(), {WINE_RUN, WINE_PREFIX});
        if (!Child.Spawn(Words, ChildEnvironment({"LANG=", "LC_", "DISPLAY="}, {"LANG=C.UTF-8"}), Work,
                         Dir / "output"))
            return TRun();
        TRun R = Finish(Child, std::chrono::seconds(90), Dir / "output");
        // A Windows program's standard error is in text mode: its lines end in CR LF.
        for (size_t At = 0; (At = R.Output.find("\r\n", At)) != std::string::npos;) R.Output.erase(At, 1);
        return R;
    }
    // What the marker beside File says, once it is there; empty when none came within Limit.
    static std::string Marker(const std::filesystem::path& File, std::chrono::milliseconds Limit) {
        return WaitForFile(File.string() + ".opened", Limit);
    }

    // Below the folder the build chose (tests/e2e/win/CMakeLists.txt says why), not $TMPDIR:
    // Debian's Wine finds the prefix's server below $TMPDIR, which is the fixture's.
    TTempDir Tmp{"e2e_wine_test", WineE2ETmp()};
    std::filesystem::path Dir = Tmp.Path(), Work = Dir / "work";
    TChildProcess Child;
    int PortLock = -1;
};

}  // namespace varkelo::test

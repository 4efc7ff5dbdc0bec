// ShellExecuteA of the UTF-8 build over ShellExecuteW: a small Windows program is opened by
// paths of blanks and Chinese letters, and records that it ran.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/rtl/Rtl.h"
#include "platform/shell/ShellApi.h"
#include "platform/trust/Trust.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;

namespace {

const std::string New = "\xe6\x96\xb0";  // 新

fs::path Wide(const std::string& Utf8) {
    return fs::path(Utf8ToWide(Utf8));
}

// The marker program's record once it has written it (bounded wait: it starts in well under a second).
// Bounded by the clock rather than by a count of sleeps, so that the bound holds however long
// or short each sleep turns out.
std::string WaitRecord(const std::string& Program) {
    const fs::path Ran = Wide(Program + ".ran");
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Until the record reads with its bytes, not until its name shows: the program renames it
    // into place whole, yet under Wine a reader has met the name and read nothing (three times
    // in some 200 loaded runs of the suite).
    for (;;) {
        // By the UTF-16 name: the narrow one goes through the ANSI code page.
        std::ifstream F(Ran, std::ios::binary);
        std::string Got(std::istreambuf_iterator<char>(F), {});
        if (!Got.empty() || std::chrono::steady_clock::now() >= Deadline) return Got;
        Sleep(10);
    }
}

void Release(const std::string& Program) {
    std::ofstream(Wide(Program + ".go")) << "";
}

class ShellExecuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        OldCwd = fs::current_path();
        fs::current_path(Wide(Tmp.Path()));
    }
    void TearDown() override { fs::current_path(OldCwd); }
    // A copy of the marker program at Path (UTF-8, relative to the test's folder unless absolute).
    std::string Place(const std::string& Path) {
        const fs::path P = Wide(Path);
        if (P.has_parent_path()) fs::create_directories(P.parent_path());
        fs::copy_file(fs::path(VARKELO_SHELL_MARKER), P, fs::copy_options::overwrite_existing);
        return Path;
    }
    std::string Absolute(const std::string& Relative) { return Tmp.Path() + "/" + Relative; }

    varkelo::test::TTempDir Tmp{"shell_win_test"};
    fs::path OldCwd;
};

TEST_F(ShellExecuteTest, OpensAProgramByAnyPathAndDoesNotWaitForIt) {
    struct Case {
        std::string File;    // as handed to the shell
        std::string Record;  // where the program records itself
    } Cases[] = {
        {Absolute("my files " + New + "/Varkelo" + New + " setup.exe"),
         Absolute("my files " + New + "/Varkelo" + New + " setup.exe")},
        {"Varkelo" + New + ".exe", Absolute("Varkelo" + New + ".exe")},  // the default name, relative
        {Absolute("plain.exe"), Absolute("plain.exe")},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File);
        Place(C.Record);
        const long R = ShellResult(ShellExecuteA(nullptr, "open", C.File.c_str(), nullptr, nullptr, SW_SHOW));
        EXPECT_GT(R, 32);
        // Only now may it go on: had the shell waited for it, it would not have been let go.
        Release(C.Record);
        const std::string Got = WaitRecord(C.Record);
        EXPECT_EQ(Got.substr(0, Got.find('\n') + 1), "released\n") << Got;
        // It was started as the file named, not some other copy.
        EXPECT_NE(Utf8ToWide(Got).find(Wide(C.Record).filename().wstring()), std::wstring::npos) << Got;
    }
}

TEST_F(ShellExecuteTest, OpensAFileHeldByTheCheckWhichNobodyCanReplaceMeanwhile) {
    // The updater holds the checked file from its check until the shell has started it.
    const std::string Program = Place(Absolute("held " + New + ".exe"));
    THeldFile Held(Program);
    ASSERT_TRUE(Held.IsOpen());
    const fs::path P = Wide(Program);
    std::error_code E;
    fs::remove(P, E);
    EXPECT_TRUE(E) << "deleted while held";
    EXPECT_TRUE(fs::exists(P));
    EXPECT_GT(ShellResult(ShellExecuteA(nullptr, "open", Program.c_str(), nullptr, nullptr, SW_SHOW)), 32);
    Release(Program);
    EXPECT_EQ(WaitRecord(Program).substr(0, 9), "released\n");
}

TEST_F(ShellExecuteTest, RefusesWhatItCannotOpenWithTheShellsNumbers) {
    Place("there.exe");
    std::ofstream("note.varkelo-unknown-type") << "x";
    const std::string BadUtf8 = "caf\xe9.exe";
    struct Case {
        const char* Verb;
        const char* File;
        long Expected;
    } Cases[] = {
        {"open", "missing.exe", SE_ERR_FNF},
        {"open", "", SE_ERR_FNF},
        {"open", nullptr, SE_ERR_FNF},
        {"open", BadUtf8.c_str(), SE_ERR_FNF},
        {"open", "note.varkelo-unknown-type", SE_ERR_NOASSOC},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File ? C.File : "(null)");
        EXPECT_EQ(ShellResult(ShellExecuteA(nullptr, C.Verb, C.File, nullptr, nullptr, SW_SHOW)), C.Expected);
    }
    // A null verb is "open".
    EXPECT_GT(ShellResult(ShellExecuteA(nullptr, nullptr, "there.exe", nullptr, nullptr, SW_SHOW)), 32);
    Release(Absolute("there.exe"));
    EXPECT_FALSE(WaitRecord(Absolute("there.exe")).empty());
}

}  // namespace

// The built updater started as Windows starts it: one command line, which it cuts itself. Its
// download is refused at once, and what it does before that (deleting an old target file) shows
// which file the command line named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/rtl/Rtl.h"
#include "tests/support/TestKit.h"
#include "tests/support/WindowsProcess.h"

namespace fs = std::filesystem;

namespace {

const std::string New = "\xe6\x96\xb0";  // 新

// Runs the updater with the remainder after its quoted name; its exit code, or -1. About a second
// for its timer, then a refused connect: a minute is far beyond that.
long RunUpdater(const std::wstring& Remainder) {
    return varkelo::test::RunAndWait(L"\"" + Utf8ToWide(VARKELO_UPDATER_REFUSED) + L"\" " + Remainder, 60000);
}

TEST(UpdaterProcess, TargetPathWithBlanksAndChineseLettersReachesTheDownload) {
    const varkelo::test::TTempDir Tmp("updater_process");
    const fs::path Dir = fs::path(Utf8ToWide(Tmp.Path())).make_preferred();
    const fs::path Folder = Dir / Utf8ToWide("my files " + New);
    fs::create_directories(Folder);
    struct Case {
        std::wstring Name;  // in Folder
        bool Quoted;
    } Cases[] = {
        {Utf8ToWide("Varkelo" + New + " setup.exe"), true},
        {Utf8ToWide("Varkelo" + New + ".exe"), false},  // the folder's blanks, unquoted
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(WideToUtf8(C.Name));
        const fs::path Target = Folder / C.Name, Sibling = Folder / (C.Name + L".keep");
        std::ofstream(Target) << "the old version";
        std::ofstream(Sibling) << "not named";
        const std::wstring Path = Target.wstring();
        EXPECT_EQ(RunUpdater(C.Quoted ? L"\"" + Path + L"\"" : Path), 0);
        // The old file of that name was deleted before the request; the refused request left none.
        EXPECT_FALSE(fs::exists(Target));
        EXPECT_TRUE(fs::exists(Sibling));
    }
}

TEST(UpdaterProcess, UnquotedPathWithBlanksIsTakenWhole) {
    const varkelo::test::TTempDir Tmp("updater_process");
    const fs::path Target =
        fs::path(Utf8ToWide(Tmp.Path())).make_preferred() / Utf8ToWide("a  b " + New + ".exe");
    std::ofstream(Target) << "the old version";
    EXPECT_EQ(RunUpdater(Target.wstring()), 0);
    EXPECT_FALSE(fs::exists(Target));
}

}  // namespace

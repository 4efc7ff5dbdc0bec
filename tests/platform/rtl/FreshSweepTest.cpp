// The sweep of kept fresh files that a process left when it was killed (or, on Windows, when the
// whole system went down, which takes the file's removal at its last close with it): only fresh
// names, only plain files, only those no process holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rtl/Rtl.h"
#include "platform/rtl/internal/Seam.h"
#include "tests/support/TestKit.h"

using varkelo::test::EntriesIn;
using varkelo::test::PathOf;
using varkelo::test::TTempDir;
using varkelo::test::WriteFile;

namespace {

TEST(RtlFreshSweep, RemovesOnlyTheFreshFilesThatNoProcessHolds) {
    TTempDir D("varkelo-sweep");
    const std::string Stale = ".~0123456789abcdef.part", Held = ".~fedcba9876543210.part";
    WriteFile(D.File(Stale), "left by a killed process");
    THandle H = NoFileHandle;
    ASSERT_TRUE(OpenFreshNamed(D.File(Held), true, H));
    const TFileStream Holder(H, D.File(Held));
    const std::vector<std::string> Others = {".~0123.part", "setup.exe.part", ".~0123456789abcdeg.part",
                                             "setup.exe"};
    for (const std::string& Name : Others) WriteFile(D.File(Name), "not a fresh file");
    std::filesystem::create_directory(PathOf(D.File(".~00000000000000aa.part")));

    SweepStaleFreshFiles(D.File("setup.exe"));

    std::vector<std::string> Want = Others;
    Want.push_back(Held);
    Want.push_back(".~00000000000000aa.part");
    std::sort(Want.begin(), Want.end());
    std::vector<std::string> Left = EntriesIn(D.Path());
    std::sort(Left.begin(), Left.end());
    EXPECT_EQ(Left, Want);
}

}  // namespace

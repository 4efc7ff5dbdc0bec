// The check through a file held open, as the updater makes it before it hands the file on.
#include <gtest/gtest.h>

#include "platform/trust/Trust.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace {

const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

// Returned as a std::string so that EXPECT_EQ compares the text and a failure prints the step's
// name.
std::string StepName(TTrustStep S) {
    return TrustStepName(S);
}

}  // namespace

// The check by path supplies the expected answer, so the table states no verdicts: a file refused
// by path must be refused at the same step through the handle.
TEST(TrustHeldFile, GivesTheVerdictOfThePathEveryTime) {
    const struct {
        const char* File;
        const char* Publisher;
    } Cases[] = {
        {"signed.exe", "test publisher"},  {"timestamped.exe", "test publisher"},
        {"other.exe", "test publisher"},   {"unsigned.exe", "test publisher"},
        {"expired.exe", "test publisher"}, {"expired-ts.exe", "test publisher"},
        {"foreign.exe", "test publisher"}, {"no-such-file.exe", "test publisher"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Path = F().Path(C.File);
        TTrustVerdict ByPath = CheckPublisherSignature(Path, F().Policy(C.Publisher));
        THeldFile Held(Path);
        EXPECT_EQ(Held.Path(), Path);
        // The missing file stays in the loop: Check on a file that did not open must still return
        // the path check's verdict.
        EXPECT_EQ(Held.IsOpen(), std::string(C.File) != "no-such-file.exe");
        // A second check reads the same handle again, from the start.
        for (int Round = 0; Round < 2; ++Round) {
            TTrustVerdict V = Held.Check(F().Policy(C.Publisher));
            // The reason is only printed on failure, never compared, so the two checks may word it
            // differently.
            EXPECT_EQ(StepName(V.Step), StepName(ByPath.Step)) << V.Reason;
            EXPECT_EQ(V.Verified, ByPath.Verified);
            EXPECT_EQ(V.Timestamped, ByPath.Timestamped);
        }
    }
    // The temporary holds the file until the end of the full expression, so it is released before
    // the next line opens it again.
    EXPECT_TRUE(THeldFile(F().Path("signed.exe")).Check(F().Policy()).Verified);
    // Same file, different publisher: only the policy's name can turn the verdict.
    EXPECT_FALSE(THeldFile(F().Path("signed.exe")).Check(F().Policy("other publisher")).Verified);
}

TEST(TrustHeldFile, TakesANameWithBlanksAndChineseLetters) {
    // UTF-8 written as escapes, independent of the source charset. A hex escape takes in every hex
    // digit after it, so the dot after \x8f matters: an "e" there would be swallowed.
    const std::string Path =
        F().Scratch("\xe6\x9b\xb4\xe6\x96\xb0 \xe7\xa8\x8b\xe5\xba\x8f.exe");  // "更新 程序.exe"
    WriteFileBytes(Path, ReadFile(F().Path("signed.exe")));
    THeldFile Held(Path);
    ASSERT_TRUE(Held.IsOpen());
    TTrustVerdict V = Held.Check(F().Policy());
    EXPECT_TRUE(V.Verified) << V.Reason;
    // The check by path must cope with the same name.
    EXPECT_TRUE(VerifyPublisherSignature(Path, F().Policy()));
}

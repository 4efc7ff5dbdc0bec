// The updaters the build's signing step signed, checked by the updater's own verifier (the same
// check it makes of an installer) under the test authority, and started: signing must leave a
// program that runs. The product built without signing settings carries no signature at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "tests/support/WindowsProcess.h"

namespace {

std::string ReadAll(const std::string& Path) {
    std::ifstream In(std::filesystem::path(Utf8ToWide(Path)), std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

const std::string Dir = VARKELO_SIGNED_DIR;

TTrustPolicy Policy(const std::string& Publisher = "Varkelo Software") {
    const std::string Anchors = ReadAll(VARKELO_SIGN_CA);
    EXPECT_NE(Anchors.find("BEGIN CERTIFICATE"), std::string::npos);
    return {Publisher, Anchors};
}

// The exit code of the program started with no arguments, or -1. Its timer, then a refused
// connect: a minute is far beyond that.
long RunProgram(const std::string& Path) {
    return varkelo::test::RunAndWait(L"\"" + Utf8ToWide(Path) + L"\"", 60000);
}

TEST(SignedUpdater, EachWayOfSigningGivesAProgramOurVerifierAcceptsAndThatRuns) {
    struct Case {
        const char* File;
        bool Timestamped;
    } Cases[] = {{"pem.exe", false}, {"p12.exe", false}, {"timestamped.exe", true}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Path = Dir + "/" + C.File;
        const TTrustVerdict V = CheckPublisherSignature(Path, Policy());
        EXPECT_TRUE(V.Verified) << TrustStepName(V.Step) << ": " << V.Reason;
        EXPECT_EQ(V.Timestamped, C.Timestamped);
        EXPECT_TRUE(VerifyPublisherSignature(Path, Policy()));
        // The publisher's name decides, as for an installer.
        const TTrustVerdict Other = CheckPublisherSignature(Path, Policy("Someone Else"));
        EXPECT_FALSE(Other.Verified);
        EXPECT_EQ(Other.Step, TTrustStep::tsPublisher);
        EXPECT_EQ(RunProgram(Path), 0);
    }
}

// A program the toolchain made, its version information from the resource compiler (icon,
// manifest and version among its resources): the version rule reads the project's version there.
TEST(SignedUpdater, ItsFileVersionIsTheProjectsAsTheVersionRuleReadsIt) {
    uint64_t Project = 0;
    ASSERT_TRUE(ParseVersion(VARKELO_VERSION, Project));
    ASSERT_GT(Project, 0u);
    const std::string Path = Dir + "/pem.exe";
    TTrustPolicy Same = Policy();
    Same.ProductVersion = VARKELO_VERSION;
    const TTrustVerdict Equal = CheckPublisherSignature(Path, Same);
    EXPECT_EQ(Equal.Step, TTrustStep::tsVersion) << Equal.Reason;
    EXPECT_EQ(Equal.Reason, "the installer's version " + VersionText(Project) + " is not newer than " +
                                VersionText(Project) + ", this product's");
    TTrustPolicy Older = Policy();
    Older.ProductVersion = VersionText(Project - 1);
    const TTrustVerdict Newer = CheckPublisherSignature(Path, Older);
    EXPECT_TRUE(Newer.Verified) << TrustStepName(Newer.Step) << ": " << Newer.Reason;
}

TEST(SignedUpdater, WithoutSigningSettingsTheProgramCarriesNoSignature) {
    if (VARKELO_PRODUCT_SIGNED) GTEST_SKIP() << "this build signs the product";
    const TTrustVerdict V = CheckPublisherSignature(VARKELO_UNSIGNED_UPDATER, Policy());
    EXPECT_FALSE(V.Verified);
    EXPECT_EQ(V.Step, TTrustStep::tsPeHeaders) << V.Reason;
}

}  // namespace

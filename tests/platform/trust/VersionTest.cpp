// No older release: the installer's file version, read from the version resource of the very image
// checked, must be newer than the product's. Signed installers of each version and with broken
// resources, and the reader against hostile fields and every cut of a file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "platform/trust/internal/ImageSource.h"
#include "platform/trust/internal/VersionResource.h"
#include "tests/platform/trust/PeFields.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace {

// Checks the version rule from the parser up to the download. The first test pins how version text
// becomes one 64-bit number and back, and the rule tests then compare signed fixture installers
// with a product version given in the policy, by path, from memory and through a download stream.
// The reader tests leave signatures out: they hand unsigned image bytes straight to the resource
// reader, first intact, then with fields overwritten, then cut short. The fixtures are shared and
// only read, so a test that changes an image works on its own copy in memory.
const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

// Takes the fixtures' anchors and the publisher from the shared policy and adds only the product
// version. An empty version switches the rule off: the last rows of the installer table open even
// an image that has no version.
TTrustPolicy PolicyFor(const std::string& ProductVersion, const std::string& Publisher = "test publisher") {
    TTrustPolicy P = F().Policy(Publisher);
    P.ProductVersion = ProductVersion;
    return P;
}

// Runs the reader over an image held in memory, with no signature check before it. End is the
// offset from which nothing may be read; the default sets no such bound, so only the size of the
// image limits the reader.
trust::TVersionRead ReadVersion(const std::string& Bytes, uint64_t End = UINT64_MAX) {
    trust::TMemorySource Source(reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size());
    return trust::ReadFileVersion(Source, End);
}

}  // namespace

TEST(ProductVersion, OneToFourDottedNumbersWithoutLeadingZeros) {
    // Each part fills 16 bits, the first part highest, so comparing two numbers compares the
    // versions part by part. Parts left out count as zero: "2.1" is 0x0002000100000000. 19041 is
    // 0x4A61, which gives 10.0.19041.1 its third group. 65536 is the first value too large for a
    // part, and the row of twenty nines does not fit even in 64 bits, so a parser that wrapped
    // around would be caught there.
    const struct {
        const char* Text;
        bool Valid;
        uint64_t Version;
    } Cases[] = {
        {"1.2.3.4", true, 0x0001000200030004ull},
        {"2", true, 0x0002000000000000ull},
        {"2.1", true, 0x0002000100000000ull},
        {"0.0.0.0", true, 0},
        {"65535.65535.65535.65535", true, 0xFFFFFFFFFFFFFFFFull},
        {"10.0.19041.1", true, 0x000A00004A610001ull},
        {"", false, 0},
        {"1.2.3.4.5", false, 0},
        {"65536", false, 0},
        {"1.02", false, 0},
        {"00", false, 0},
        {"1..2", false, 0},
        {".1", false, 0},
        {"1.", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2a", false, 0},
        {"0x10", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        uint64_t V = 0x1234;
        EXPECT_EQ(ParseVersion(C.Text, V), C.Valid);
        if (C.Valid) {
            EXPECT_EQ(V, C.Version);
            uint64_t Again = 0;
            EXPECT_TRUE(ParseVersion(VersionText(V), Again));
            EXPECT_EQ(Again, V);
        }
    }
    EXPECT_EQ(VersionText(0x0001000200030004ull), "1.2.3.4");
    EXPECT_EQ(VersionText(0x0002000000000000ull), "2.0.0.0");
}

// Each signed installer against a product version: opened (its step the one a passing file
// ends at), or refused at the version step with its line.
TEST(VersionRule, SignedInstallersNewerAreOpenedTheRestRefusedNamingBothVersions) {
    const struct {
        const char* File;
        const char* Product;
        bool Opened;
        const char* Says;  // what the refusal says
    } Cases[] = {
        {"v1.2.3.4.exe", "1.2.3.5", false,
         "the installer's version 1.2.3.4 is not newer than 1.2.3.5, this product's"},
        {"v1.2.3.5.exe", "1.2.3.5", false,
         "the installer's version 1.2.3.5 is not newer than 1.2.3.5, this product's"},
        {"v1.2.3.6.exe", "1.2.3.5", true, ""},
        {"v1.3.0.0.exe", "1.2.3.5", true, ""},  // a higher part outweighs every lower one
        {"v1.2.3.4.exe", "1.2.65535.65535", false, "1.2.3.4 is not newer than 1.2.65535.65535"},
        {"v1.3.0.0.exe", "1.2.65535.65535", true, ""},
        {"v2.0.0.0.exe", "2", false, "the installer's version 2.0.0.0 is not newer than 2.0.0.0"},
        {"v2.0.0.0.exe", "1.9", true, ""},
        {"v1.2.3.4.exe", "1.2.3.3", true, ""},
        {"v32-1.2.4.0.exe", "1.2.3.5", true, ""},  // PE32
        {"v32-1.2.4.0.exe", "1.2.4", false, "1.2.4.0 is not newer than 1.2.4.0"},
        {"signed.exe", "1.2.3.5", false,
         "the installer has no version (no resource directory): nothing shows it is newer than 1.2.3.5"},
        {"badversion-signature.exe", "1.2.3.5", false,
         "the installer's version resource is malformed (VS_FIXEDFILEINFO has a wrong signature): nothing "
         "shows it is newer than 1.2.3.5"},
        {"badversion-key.exe", "1.2.3.5", false, "malformed (VS_VERSIONINFO has a wrong key)"},
        {"badversion-outside.exe", "1.2.3.5", false,
         "malformed (the version resource lies outside the file's sections)"},
        {"badversion-twice.exe", "1.2.3.5", false, "malformed (more than one version language)"},
        {"badversion-loop.exe", "1.2.3.5", false,
         "malformed (the version resource is a directory, not data)"},
        {"badversion-short.exe", "1.2.3.5", false, "malformed (the version resource is too small)"},
        // Without the setting, today's rule: any version, or none.
        {"v1.2.3.4.exe", "", true, ""},
        {"signed.exe", "", true, ""},
        {"badversion-signature.exe", "", true, ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.File) + " against " + C.Product);
        const std::string Path = F().Path(C.File);
        const std::string Bytes = ReadFile(Path);
        // The same image goes in by path and as bytes, since callers can use either way and both
        // must reach the same decision.
        const TTrustVerdict OfFile = CheckPublisherSignature(Path, PolicyFor(C.Product));
        const TTrustVerdict OfBytes = CheckPublisherSignature(
            reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(), PolicyFor(C.Product));
        if (C.Opened) {
            // The two checks are held to different ends: by path a good file may stop at the
            // system's step under Wine, while the check over bytes has to report it verified
            // everywhere.
            EXPECT_EQ(OfFile.Step, PassingStepOfFile(Path)) << OfFile.Reason;
            EXPECT_TRUE(OfBytes.Verified) << OfBytes.Reason;
        } else {
            for (const TTrustVerdict& V : {OfFile, OfBytes}) {
                EXPECT_FALSE(V.Verified);
                EXPECT_EQ(V.Step, TTrustStep::tsVersion) << V.Reason;
                // Says is only a part of the reason, so a row can give just the words that tell
                // its case from the others.
                EXPECT_NE(V.Reason.find(C.Says), std::string::npos) << V.Reason;
            }
        }
    }
}

TEST(VersionRule, AStrangersNewerFileIsRefusedForItsSignerAndABadSettingRefusesAll) {
    // The signer is judged first: a newer version does not make another publisher's file ours.
    const TTrustVerdict Other = CheckPublisherSignature(F().Path("other-v2.0.0.0.exe"), PolicyFor("1.2.3.5"));
    EXPECT_EQ(Other.Step, TTrustStep::tsPublisher) << Other.Reason;
    // A setting that is no version (the build refuses it; the check fails closed anyway).
    const TTrustVerdict Bad = CheckPublisherSignature(F().Path("v2.0.0.0.exe"), PolicyFor("1.2.x"));
    // The same version signed by the right publisher would pass a valid setting, so the refusal
    // comes from the setting alone. An unreadable setting must not act like an empty one, which
    // would switch the rule off.
    EXPECT_EQ(Bad.Step, TTrustStep::tsVersion);
    EXPECT_EQ(Bad.Reason, "the product's version \"1.2.x\" is not a version");
}

// Through the download as the updater runs it (the image hashed as it lands): a refused version
// leaves nothing in the folder, a newer one gets the name.
TEST(VersionRule, ADownloadNotNewerLeavesNothingANewerOneIsNamed) {
    const struct {
        const char* File;
        bool Named;
    } Cases[] = {
        {"v1.2.3.4.exe", false}, {"v1.2.3.5.exe", false},           {"signed.exe", false},
        {"v1.2.3.6.exe", true},  {"badversion-outside.exe", false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Bytes = ReadFile(F().Path(C.File));
        // A new folder for each case, so the listing at the end shows what this download left and
        // nothing from the case before.
        varkelo::test::TTempDir Folder("varkelo-version");
        TInstallerDownload D;
        // Stands in for the server's answer: status 200 and a length equal to the bytes written
        // below.
        D.SetResponse([&](int& Status, int64_t& Length) {
            Status = 200;
            Length = int64_t(Bytes.size());
        });
        {
            // The watcher ties the stream to D, which sees the image as it is written. The inner
            // block commits and destroys the stream before CheckAndName runs, so the verdict is
            // asked for only once the file is complete and closed.
            TReplacingFileStream S(Folder.File("installer.exe"), D.Watcher());
            S.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
            S.Commit();
        }
        const TTrustVerdict V = D.CheckAndName(PolicyFor("1.2.3.5"));
        EXPECT_TRUE(V.Followed);  // the version came from the image hashed as it landed
        if (C.Named) {
            EXPECT_EQ(V.Step, PassingStep(Bytes)) << V.Reason;
            // The listing must hold this one name, so a temporary file left beside the installer
            // would fail the test too.
            EXPECT_EQ(varkelo::test::EntriesIn(Folder.Path()), std::vector<std::string>{"installer.exe"});
            EXPECT_EQ(ReadFile(Folder.File("installer.exe")), Bytes);
        } else {
            EXPECT_EQ(V.Step, TTrustStep::tsVersion) << V.Reason;
            EXPECT_TRUE(varkelo::test::EntriesIn(Folder.Path()).empty());
        }
    }
}

// ---- the reader over hostile bytes -----------------------------------------------------------

// Where the fields of an unsigned file with a version resource sit (varkelo-mkpe's layout: the
// resource section last, its directories at 0, 0x18 and 0x30, the data entry at 0x58, the block
// at 0x70).
struct TVersionFields {
    size_t SectionCount, ResourceEntry, Sections, Rsrc;
    // Works the offsets out from the image's own headers, so they hold for PE32 and PE32+ alike.
    // Only the place of the resource section, fourth in the table, is fixed by the layout.
    explicit TVersionFields(const std::string& B) {
        const forge::TPeFields P(B);
        // The section count follows the 4-byte PE signature and the 2-byte machine field.
        SectionCount = P.Pe + 6;
        // Data directory entries take 8 bytes each; the certificate table is entry 4 and the
        // resource directory entry 2, hence two entries back.
        ResourceEntry = P.CertEntry - 2 * 8;
        // The section table starts where the optional header ends, and that header's size is the
        // 16-bit little-endian field at 20 from the PE signature. The casts to uint8_t keep bytes
        // of 0x80 and above from being sign-extended.
        Sections = P.Optional + (uint8_t(B.at(P.Pe + 20)) | uint8_t(B.at(P.Pe + 21)) << 8);
        // Section headers are 40 bytes long, so 3 * 40 reaches the fourth, and 20 within it is the
        // file offset of its raw data. Sections must be set before this line.
        Rsrc = forge::Get32(B, Sections + 3 * 40 + 20);
    }
};

TEST(VersionReader, ReadsTheFixedFileVersionOfPe32AndPe32Plus) {
    // The two formats keep their data directories at different offsets in the optional header, so
    // each needs a file of its own.
    for (const char* File : {"unsigned-v1.2.3.4.exe", "unsigned32-v1.2.4.0.exe"}) {
        SCOPED_TRACE(File);
        const trust::TVersionRead R = ReadVersion(ReadFile(F().Path(File)));
        EXPECT_EQ(R.Outcome, trust::TVersionRead::Found) << R.Why;
    }
    EXPECT_EQ(ReadVersion(ReadFile(F().Path("unsigned-v1.2.3.4.exe"))).Version, 0x0001000200030004ull);
    EXPECT_EQ(ReadVersion(ReadFile(F().Path("unsigned32-v1.2.4.0.exe"))).Version, 0x0001000200040000ull);
}

TEST(VersionReader, HostileFieldsAreRefusedWithTheirReason) {
    const std::string Good = ReadFile(F().Path("unsigned-v1.2.3.4.exe"));
    const TVersionFields At(Good);
    using forge::Put16;
    using forge::Put32;
    // Each row spoils one spot of a good image and names the reason expected. In a resource
    // directory the counts of named and numbered entries are at 12 and 14, and the first entry has
    // its id at 16 and its target at 20. The top bit of an id marks a name, that of a target a
    // subdirectory, so 0x80000010 is a name among numbers and 0x18 leads to data. Absent is kept
    // for an image with no resource directory or no version type; damage beyond that is Malformed.
    const struct {
        const char* Name;
        std::function<void(std::string&)> Change;
        trust::TVersionRead::TOutcome Outcome;
        const char* Why;
    } Cases[] = {
        {"no resource directory",
         [&](std::string& B) { Put32(B, At.ResourceEntry, 0), Put32(B, At.ResourceEntry + 4, 0); },
         trust::TVersionRead::Absent, "no resource directory"},
        {"no RT_VERSION among the types", [&](std::string& B) { Put32(B, At.Rsrc + 16, 3); },
         trust::TVersionRead::Absent, "no version resource"},
        {"no VS_VERSION_INFO name", [&](std::string& B) { Put32(B, At.Rsrc + 0x18 + 16, 2); },
         trust::TVersionRead::Malformed, "no VS_VERSION_INFO"},
        {"65535 sections", [&](std::string& B) { Put16(B, At.SectionCount, 0xFFFF); },
         trust::TVersionRead::Malformed, "too many sections"},
        {"directory as large as the address space",
         [&](std::string& B) { Put32(B, At.ResourceEntry + 4, 0xFFFFFFFF); }, trust::TVersionRead::Malformed,
         "resource directory lies outside the file's sections"},
        {"directory at the top of the address space",
         [&](std::string& B) { Put32(B, At.ResourceEntry, 0xFFFFFFF0); }, trust::TVersionRead::Malformed,
         "resource directory lies outside the file's sections"},
        {"65535 numbered entries", [&](std::string& B) { Put16(B, At.Rsrc + 14, 0xFFFF); },
         trust::TVersionRead::Malformed, "entries run past the resource directory"},
        {"65535 named and numbered entries",
         [&](std::string& B) { Put16(B, At.Rsrc + 12, 0xFFFF), Put16(B, At.Rsrc + 14, 0xFFFF); },
         trust::TVersionRead::Malformed, "entries run past the resource directory"},
        {"a named entry counted as numbered", [&](std::string& B) { Put32(B, At.Rsrc + 16, 0x80000010); },
         trust::TVersionRead::Malformed, "mixes up its named and numbered entries"},
        {"type entry leads to data", [&](std::string& B) { Put32(B, At.Rsrc + 20, 0x18); },
         trust::TVersionRead::Malformed, "is data, not a directory"},
        {"subdirectory past the directory", [&](std::string& B) { Put32(B, At.Rsrc + 20, 0xFFFFFFFF); },
         trust::TVersionRead::Malformed, "runs past the resource directory"},
        {"data entry past the directory", [&](std::string& B) { Put32(B, At.Rsrc + 0x30 + 20, 0x7FFFFFF8); },
         trust::TVersionRead::Malformed, "runs past the resource directory"},
        {"data at the top of the address space",
         [&](std::string& B) { Put32(B, At.Rsrc + 0x58, 0xFFFFFFFF); }, trust::TVersionRead::Malformed,
         "the version resource lies outside the file's sections"},
        {"data as large as the address space",
         [&](std::string& B) { Put32(B, At.Rsrc + 0x58 + 4, 0xFFFFFFFF); }, trust::TVersionRead::Malformed,
         "the version resource lies outside the file's sections"},
        {"two sections over the directory",
         [&](std::string& B) {
             // Gives the third section the virtual address of the fourth, so the resource
             // directory's address falls in both and no longer has one place in the file.
             Put32(B, At.Sections + 2 * 40 + 12, forge::Get32(B, At.Sections + 3 * 40 + 12));
         },
         trust::TVersionRead::Malformed, "lies in two sections"},
        {"raw data past the end of the file",
         [&](std::string& B) { Put32(B, At.Sections + 3 * 40 + 20, 0xFFFFFE00); },
         trust::TVersionRead::Malformed, "runs past the end of the file"},
        {"block longer than its data", [&](std::string& B) { Put16(B, At.Rsrc + 0x70, 0xFFFF); },
         trust::TVersionRead::Malformed, "VS_VERSIONINFO has a wrong length"},
        {"block without a value", [&](std::string& B) { Put16(B, At.Rsrc + 0x72, 0); },
         trust::TVersionRead::Malformed, "holds no VS_FIXEDFILEINFO"},
        {"block of text", [&](std::string& B) { Put16(B, At.Rsrc + 0x74, 1); },
         trust::TVersionRead::Malformed, "holds no VS_FIXEDFILEINFO"},
        {"PE header past the end of the file", [&](std::string& B) { Put32(B, 0x3C, 0xFFFFFFF0); },
         trust::TVersionRead::Malformed, "the PE header runs past the end of the file"},
        {"section table past the end of the file",
         [&](std::string& B) { Put16(B, At.SectionCount + 14, 0xFFF0); }, trust::TVersionRead::Malformed,
         "the section table runs past the end of the file"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A fresh copy for each row, so that changes do not add up and the reason found belongs to
        // this row's change.
        std::string B = Good;
        C.Change(B);
        const trust::TVersionRead R = ReadVersion(B);
        EXPECT_EQ(R.Outcome, C.Outcome) << R.Why;
        EXPECT_NE(R.Why.find(C.Why), std::string::npos) << R.Why;
    }
}

// Every cut of the file is refused until the cut leaves the whole block; and nothing from End on
// is read, so a version that would come from the certificate table is no version.
TEST(VersionReader, EveryCutOfTheFileAndEveryEndBeforeTheBlockIsRefused) {
    const std::string Good = ReadFile(F().Path("unsigned-v1.2.3.4.exe"));
    // The block is 92 bytes up to the end of the fixed version: 6 for its three header fields, 32
    // for the key with its terminating zero in UTF-16, 2 of padding to a multiple of four, and 52
    // for VS_FIXEDFILEINFO.
    const size_t BlockEnd = TVersionFields(Good).Rsrc + 0x70 + 92;
    // Were the block to end past the file, the loop would never reach a cut that has to succeed.
    ASSERT_LE(BlockEnd, Good.size());
    // Runs from the empty file to the whole one, both included, so the step from refused to found
    // is pinned to the exact byte.
    for (size_t Cut = 0; Cut <= Good.size(); ++Cut) {
        const trust::TVersionRead OfCut = ReadVersion(Good.substr(0, Cut));
        // Here the bytes stay complete and only End moves. The outcome must match that of the real
        // cut, though the rest of the block is there to be read.
        const trust::TVersionRead OfEnd = ReadVersion(Good, Cut);
        ASSERT_EQ(OfCut.Outcome == trust::TVersionRead::Found, Cut >= BlockEnd) << Cut << ": " << OfCut.Why;
        ASSERT_EQ(OfEnd.Outcome == trust::TVersionRead::Found, Cut >= BlockEnd) << Cut << ": " << OfEnd.Why;
        if (Cut >= BlockEnd) {
            ASSERT_EQ(OfCut.Version, 0x0001000200030004ull);
        }
    }
}

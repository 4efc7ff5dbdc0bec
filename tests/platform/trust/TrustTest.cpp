// The signature check against real signatures made by osslsigncode, forged and broken copies of
// them, and osslsigncode's own verdict on each.
#include "platform/trust/Trust.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>

#include "tests/platform/trust/PeFields.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace {

const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

using forge::Get32;
using forge::Put16;
using forge::Put32;
using forge::TPeFields;

// Finds the last occurrence because the signature lies at the end of the file, behind any equal
// bytes in the image. A missing pattern throws, so that a mutation cannot quietly change some
// other byte.
size_t LastOf(const std::string& B, const std::string& What) {
    size_t At = B.rfind(What);
    if (At == std::string::npos) throw std::runtime_error("pattern not found: " + What);
    return At;
}

// Steps are compared as text so that a failed expectation prints the step's name.
std::string StepName(TTrustStep S) {
    return TrustStepName(S);
}

// The same name gives the same path again, so a test that loops over cases overwrites its previous
// file.
std::string ScratchPath(const std::string& Name) {
    return F().Scratch("scratch-" + Name);
}

}  // namespace

// ---- the fixtures as they were signed -------------------------------------------------------

struct TFixtureCase {
    const char* File;
    const char* Publisher;
    // Where our own checks end. For tsNone the tests on files ask PassingStep for the final step,
    // because the platform may add one of its own.
    TTrustStep Step;
    // Compared only in rows whose Step is tsNone.
    bool Timestamped;
    // Empty when osslsigncode comes to the same verdict; else the policy check it does not make.
    const char* OsslsigncodeLacks;
};

// Three tests walk this table: one for the step, one for agreement with osslsigncode, one for the
// memory buffer. The publisher belongs to the row, not to the file, so other.exe can appear twice:
// it passes under its own name and fails at tsPublisher under the other.
const TFixtureCase FixtureCases[] = {
    {"signed.exe", "test publisher", TTrustStep::tsNone, false, ""},
    {"signed32.exe", "test publisher", TTrustStep::tsNone, true, ""},  // PE32, timestamped
    {"overlay.exe", "test publisher", TTrustStep::tsNone, false, ""},  // padded before the table
    {"timestamped.exe", "test publisher", TTrustStep::tsNone, true, ""},
    {"sha384.exe", "test publisher", TTrustStep::tsNone, false, ""},
    {"sha512.exe", "test publisher", TTrustStep::tsNone, true, ""},
    {"big.exe", "test publisher", TTrustStep::tsNone, false, ""},
    {"page-hashes.exe", "test publisher", TTrustStep::tsNone, false, ""},
    // Only the outer signature counts; a nested one neither helps nor harms.
    {"nested.exe", "test publisher", TTrustStep::tsNone, false, ""},
    {"sha1-nested.exe", "test publisher", TTrustStep::tsSignedData, false,
     "digest strength (SHA-1 outer signature)"},
    {"other.exe", "other publisher", TTrustStep::tsNone, false, ""},     // an ECDSA signer, its own name
    {"expired-ts.exe", "test publisher", TTrustStep::tsNone, true, ""},  // expired since the stamp
    {"unsigned.exe", "test publisher", TTrustStep::tsPeHeaders, false, ""},
    {"unsigned32.exe", "test publisher", TTrustStep::tsPeHeaders, false, ""},
    {"overlay-unsigned.exe", "test publisher", TTrustStep::tsPeHeaders, false, ""},
    {"empty.exe", "test publisher", TTrustStep::tsPeHeaders, false, ""},
    {"error-page.exe", "test publisher", TTrustStep::tsPeHeaders, false, ""},
    {"sha1.exe", "test publisher", TTrustStep::tsSignedData, false, "digest strength (SHA-1 image digest)"},
    {"other.exe", "test publisher", TTrustStep::tsPublisher, false, "publisher (subject common name)"},
    {"nocodesign.exe", "test publisher", TTrustStep::tsChain, false, ""},
    // No key usage leaves the key unrestricted; one without digitalSignature does not sign code.
    {"nokeyusage.exe", "test publisher", TTrustStep::tsNone, false, ""},
    {"nodigsig.exe", "test publisher", TTrustStep::tsChain, false, "the digitalSignature key usage"},
    {"ca-signer.exe", "test publisher", TTrustStep::tsChain, false, "signer certificate must not be a CA"},
    {"foreign.exe", "test publisher", TTrustStep::tsChain, false, ""},
    {"expired.exe", "test publisher", TTrustStep::tsTime, false, ""},
    {"notyet.exe", "test publisher", TTrustStep::tsTime, false, ""},
    {"expired-badimprint.exe", "test publisher", TTrustStep::tsTime, false, ""},  // stamp of another imprint
    {"expired-foreigntsa.exe", "test publisher", TTrustStep::tsTime, false, ""},  // TSA outside the anchors
    // The TSA was not yet valid at genTime.
    {"expired-youngtsa.exe", "test publisher", TTrustStep::tsTime, false, ""},
    // A stamp from the future counts for nothing; the chain is checked now.
    {"future-ts.exe", "test publisher", TTrustStep::tsNone, false, ""},
};

TEST(TrustFixtures, EachFileGetsItsVerdict) {
    for (const TFixtureCase& C : FixtureCases) {
        SCOPED_TRACE(std::string(C.File) + " for " + C.Publisher);
        TTrustVerdict V = CheckPublisherSignature(F().Path(C.File), F().Policy(C.Publisher));
        // Only a passing row depends on the platform; a listed failure is expected at the same
        // step everywhere, since it comes before the system is asked.
        const TTrustStep Want = C.Step == TTrustStep::tsNone ? PassingStepOfFile(F().Path(C.File)) : C.Step;
        EXPECT_EQ(StepName(V.Step), StepName(Want)) << V.Reason;
        EXPECT_EQ(V.Verified, Want == TTrustStep::tsNone);
        // The plain yes-or-no call must give the same answer as the detailed verdict.
        EXPECT_EQ(VerifyPublisherSignature(F().Path(C.File), F().Policy(C.Publisher)), V.Verified);
        if (C.Step == TTrustStep::tsNone) {
            EXPECT_EQ(V.Timestamped, C.Timestamped);
        }
    }
}

TEST(TrustFixtures, AgreeWithOsslsigncode) {
    if (!HaveOsslsigncode) GTEST_SKIP() << NoOsslsigncodeHere;
    for (const TFixtureCase& C : FixtureCases) {
        SCOPED_TRACE(C.File);
        bool Ours = VerifyPublisherSignature(F().Path(C.File), F().Policy(C.Publisher));
        bool Theirs = OsslsigncodeVerifies(F().Path(C.File));
        // The text itself is used only in the failure message; being non-empty is what turns the
        // expectation round. Such a row needs both halves, ours refusing and osslsigncode
        // accepting, so a release of osslsigncode that adds the check shows up here and the row
        // has to be changed.
        if (*C.OsslsigncodeLacks) {
            // osslsigncode accepts what only our policy refuses.
            EXPECT_FALSE(Ours);
            EXPECT_TRUE(Theirs) << "osslsigncode now checks " << C.OsslsigncodeLacks;
        } else {
            EXPECT_EQ(Ours, Theirs);
        }
    }
}

TEST(TrustFixtures, ExpiredCertificatePassesAtTheTimestampsTime) {
    TTrustVerdict V = CheckPublisherSignature(F().Path("expired-ts.exe"), F().Policy());
    ASSERT_EQ(StepName(V.Step), StepName(PassingStepOfFile(F().Path("expired-ts.exe")))) << V.Reason;
    EXPECT_TRUE(V.Timestamped);
    // CheckTime is compared as seconds since the Unix epoch.
    const int64_t Now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Stamped twenty days ago, when the certificate (valid from -30 to -10 days) was valid.
    EXPECT_GT(Now - V.CheckTime, 19 * 86400);
    // The bounds leave one day on either side of twenty: 1641600 to 1814400 seconds, around
    // 1728000. The stamp is fixed in the file, so its age grows with that of a prepared fixture
    // folder.
    EXPECT_LT(Now - V.CheckTime, 21 * 86400);

    // Without a stamp, the time of the check itself, however long the check takes.
    const time_t Before = time(nullptr);
    TTrustVerdict Plain = CheckPublisherSignature(F().Path("signed.exe"), F().Policy());
    const time_t After = time(nullptr);
    EXPECT_FALSE(Plain.Timestamped);
    // Both bounds are inclusive because the clock counts whole seconds, and a quick check begins
    // and ends within the same one.
    EXPECT_GE(Plain.CheckTime, Before);
    EXPECT_LE(Plain.CheckTime, After);
}

TEST(TrustFixtures, MemoryBufferGetsTheFileVerdict) {
    for (const TFixtureCase& C : FixtureCases) {
        SCOPED_TRACE(C.File);
        // The expected file verdict is derived from the memory verdict, not from the table, so
        // this test checks that the two entry points agree. The table supplies only the file and
        // publisher names.
        std::string Bytes = ReadFile(F().Path(C.File));
        TTrustVerdict FromFile = CheckPublisherSignature(F().Path(C.File), F().Policy(C.Publisher));
        TTrustVerdict FromMemory = CheckPublisherSignature(
            reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size(), F().Policy(C.Publisher));
        // Only the file has a system of its own to ask as well.
        const TTrustStep WantFile =
            FromMemory.Step == TTrustStep::tsNone ? PassingStep(Bytes) : FromMemory.Step;
        EXPECT_EQ(StepName(FromFile.Step), StepName(WantFile)) << FromMemory.Reason;
        EXPECT_EQ(FromFile.Verified, WantFile == TTrustStep::tsNone);
    }
    // No data at all, with a null pointer, has to come back as an ordinary refusal.
    EXPECT_FALSE(CheckPublisherSignature(nullptr, 0, F().Policy()).Verified);
}

// ---- what is not a file ----------------------------------------------------------------------

TEST(TrustFiles, WhatIsNoRegularFileFails) {
#ifdef _WIN32
    // Made by the fixture step: Windows has no FIFO of its own, Wine shows Linux's as a pipe.
    const std::string Fifo = F().Path("fifo");
    const std::string DevNull = "NUL", DevZero = "Z:/dev/zero";
#else
    const std::string Fifo = ScratchPath("fifo");
    // mkfifo fails when the path already exists, so the name must be new in this process's scratch
    // folder.
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    const std::string DevNull = "/dev/null", DevZero = "/dev/zero";
#endif
    // Without a writer, a blocking open of the FIFO would never return.
    auto Pending =
        std::async(std::launch::async, [&] { return CheckPublisherSignature(Fifo, F().Policy()); });
    // The explicit launch::async puts the check on its own thread at once. A deferred task would
    // report future_status::deferred here instead of ready, and the time limit would measure
    // nothing.
    ASSERT_EQ(Pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(StepName(Pending.get().Step), StepName(TTrustStep::tsFile));

    // Each path fails for a different reason: nothing there, a folder, a device that reads as
    // empty, a device that never stops giving bytes, and no name. A check that simply read to the
    // end of its input would not return from the zero device.
    for (const std::string& Path :
         {F().Path("no-such-file.exe"), F().Dir(), DevNull, DevZero, std::string("")}) {
        SCOPED_TRACE(Path);
        TTrustVerdict V = CheckPublisherSignature(Path, F().Policy());
        EXPECT_FALSE(V.Verified);
        EXPECT_EQ(StepName(V.Step), StepName(TTrustStep::tsFile)) << V.Reason;
    }
    // osslsigncode is asked only about the missing file and the folder, not about the devices.
    if (HaveOsslsigncode) {
        EXPECT_FALSE(OsslsigncodeVerifies(F().Path("no-such-file.exe")));
        EXPECT_FALSE(OsslsigncodeVerifies(F().Dir()));
    }
}

// ---- forged and broken copies ---------------------------------------------------------------

struct TMutation {
    const char* Name;
    // The fixture to start from. The test changes a copy in memory and writes it to the scratch
    // folder, so the fixture stays as it was signed.
    const char* Base;
    // Edits the bytes in place and may also lengthen or shorten them.
    std::function<void(std::string&)> Change;
    // The step our own checks end at, which the memory check must match exactly; for a file,
    // tsNone again goes through PassingStep.
    TTrustStep Step;
    const char* OsslsigncodeLacks;  // as in the fixture table
    // A check beyond the signature that ours does not make and osslsigncode's versions make or not.
    const char* OsslsigncodeAlsoChecks = "";
};

// Built on the first call and then shared. Most entries damage one thing and repair whatever would
// otherwise stop the check earlier, so that the listed step is the one really tested. Offsets are
// looked up in the bytes at hand through TPeFields, which therefore has to happen while the
// headers can still be read.
const std::vector<TMutation>& Mutations() {
    static const std::vector<TMutation> List = {
        // The checksum is not covered by the signature, and not checked, as on Windows.
        {"checksum changed", "signed.exe",
         [](std::string& B) { Put32(B, TPeFields(B).Checksum, Get32(B, TPeFields(B).Checksum) ^ 0x1234); },
         TTrustStep::tsNone, "", "PE checksum"},
        {"byte in a section", "signed.exe", [](std::string& B) { B.at(0x400 + 5000) ^= 1; },
         TTrustStep::tsImageHash, ""},
        {"byte in the last section", "big.exe",
         [](std::string& B) { B.at(TPeFields(B).CertTable - 1) ^= 0x80; }, TTrustStep::tsImageHash, ""},
        {"byte in the headers", "signed.exe", [](std::string& B) { B.at(TPeFields(B).Pe + 8) ^= 1; },
         TTrustStep::tsImageHash, ""},
        {"size of the optional header", "signed.exe",
         [](std::string& B) { Put16(B, TPeFields(B).Pe + 20, 0xF8); }, TTrustStep::tsImageHash, ""},
        {"bytes appended", "signed.exe", [](std::string& B) { B += "appended after the table"; },
         TTrustStep::tsPeHeaders, ""},
        {"zeros appended", "signed.exe", [](std::string& B) { B.append(8, '\0'); }, TTrustStep::tsPeHeaders,
         ""},
        {"table enlarged over 16 appended bytes", "signed.exe",
         [](std::string& B) {
             // The table's size grows with the file, so the table still ends where the file ends
             // and the headers pass. The entry's own length stays as it was, and the 16 bytes it
             // does not cover are what is refused.
             B.append(16, '\0');
             Put32(B, TPeFields(B).CertEntry + 4, Get32(B, TPeFields(B).CertEntry + 4) + 16);
         },
         TTrustStep::tsCertEntry, ""},
        {"table enlarged over 4 appended bytes", "signed.exe",
         [](std::string& B) {
             // As above, but 4 bytes also leave the table's size off a multiple of 8.
             B += "evil";
             Put32(B, TPeFields(B).CertEntry + 4, Get32(B, TPeFields(B).CertEntry + 4) + 4);
         },
         TTrustStep::tsCertEntry, ""},
        {"table and entry enlarged over appended bytes", "signed.exe",
         [](std::string& B) {
             // Nine bytes of text and seven zeros make 16, which keeps the 8-byte alignment. Both
             // lengths below grow by the same 16, so table, entry and file end agree, and only the
             // non-zero bytes after the DER data give the change away.
             B += "evil-code";
             B.append(7, '\0');
             TPeFields O(B);
             Put32(B, O.CertEntry + 4, Get32(B, O.CertEntry + 4) + 16);
             Put32(B, O.CertTable, Get32(B, O.CertTable) + 16);
         },
         TTrustStep::tsCertEntry, "padding of the certificate entry must be zero"},
        {"entry length 0", "signed.exe", [](std::string& B) { Put32(B, TPeFields(B).CertTable, 0); },
         TTrustStep::tsCertEntry, ""},
        {"entry length 7", "signed.exe", [](std::string& B) { Put32(B, TPeFields(B).CertTable, 7); },
         TTrustStep::tsCertEntry, ""},
        {"entry longer than the table", "signed.exe",
         [](std::string& B) { Put32(B, TPeFields(B).CertTable, Get32(B, TPeFields(B).CertTable) + 8); },
         TTrustStep::tsCertEntry, ""},
        {"entry revision 1.0", "signed.exe",
         [](std::string& B) { Put16(B, TPeFields(B).CertTable + 4, 0x0100); }, TTrustStep::tsCertEntry, ""},
        {"entry of X.509 type", "signed.exe",
         [](std::string& B) { Put16(B, TPeFields(B).CertTable + 6, 0x0001); }, TTrustStep::tsCertEntry, ""},
        {"table inside the headers", "signed.exe",
         [](std::string& B) {
             TPeFields O(B);
             // The size in the next line is chosen so that the table still ends exactly at the end
             // of the file: 0x40 plus size - 0x40. Its start among the headers is then the only
             // thing wrong.
             Put32(B, O.CertEntry, 0x40);
             Put32(B, O.CertEntry + 4, uint32_t(B.size() - 0x40));
         },
         TTrustStep::tsPeHeaders, ""},
        {"no table size", "signed.exe", [](std::string& B) { Put32(B, TPeFields(B).CertEntry + 4, 0); },
         TTrustStep::tsPeHeaders, ""},
        {"table size wraps", "signed.exe",
         [](std::string& B) { Put32(B, TPeFields(B).CertEntry + 4, 0xFFFFFFF8); }, TTrustStep::tsPeHeaders,
         ""},
        {"e_lfanew past the end", "signed.exe", [](std::string& B) { Put32(B, 0x3C, 0xFFFFFFF0); },
         TTrustStep::tsPeHeaders, ""},
        {"no MZ", "signed.exe", [](std::string& B) { B[0] = 'Z'; }, TTrustStep::tsPeHeaders, ""},
        {"no PE signature", "signed.exe", [](std::string& B) { B.at(TPeFields(B).Pe + 2) = 'X'; },
         TTrustStep::tsPeHeaders, ""},
        {"unknown optional header magic", "signed.exe",
         [](std::string& B) { Put16(B, TPeFields(B).Optional, 0x30B); }, TTrustStep::tsPeHeaders, ""},
        {"four data directories", "signed.exe", [](std::string& B) { Put32(B, TPeFields(B).NumberOfRva, 4); },
         TTrustStep::tsPeHeaders, ""},
        {"directories past the optional header", "signed.exe",
         [](std::string& B) { Put32(B, TPeFields(B).NumberOfRva, 0xFFFFFFFF); }, TTrustStep::tsPeHeaders, ""},
        {"optional header past the end", "unsigned.exe",
         [](std::string& B) {
             // At 512 bytes the file is far shorter than the 65535 bytes that the optional header
             // claims next.
             B.resize(0x200);
             Put16(B, TPeFields(B).Pe + 20, 0xFFFF);
         },
         TTrustStep::tsPeHeaders, ""},
        {"PE32 magic on a PE32+ file", "signed.exe",
         [](std::string& B) { Put16(B, TPeFields(B).Optional, 0x10B); }, TTrustStep::tsPeHeaders, ""},
        {"image digest in the signed content", "signed.exe",
         [](std::string& B) {
             // sha256 OID, NULL parameters, then the 32-byte OCTET STRING of the image digest
             B.at(LastOf(B, std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 13)) + 13) ^=
                 1;
         },
         TTrustStep::tsImageHash, ""},
        {"signature value", "signed.exe",
         [](std::string& B) {
             // The DER data starts with a tag, 0x82 and two length bytes, after the entry's 8-byte
             // header. Length bytes 0x12 0x34 mean 4660 bytes of content, so the data ends at
             // CertTable + 12 + 4660. This holds only for content of 256 to 65535 bytes, the range
             // of that length form.
             TPeFields O(B);
             // The signer info comes last and, without a timestamp, ends with the signature value.
             size_t DerEnd = O.CertTable + 8 + 4 +
                             ((uint8_t(B.at(O.CertTable + 10)) << 8) | uint8_t(B.at(O.CertTable + 11)));
             // Counted from the end of the DER data, not of the file, because zero padding may
             // follow and a change there would not touch the signature value.
             B.at(DerEnd - 3) ^= 1;
         },
         TTrustStep::tsSigner, ""},
        {"signer certificate", "signed.exe",
         [](std::string& B) { B.at(LastOf(B, "test publisher") + 5) ^= 0x20; }, TTrustStep::tsChain, ""},
        {"TSA certificate of a valid signature", "timestamped.exe",
         [](std::string& B) { B.at(LastOf(B, "Varkelo Test TSA") + 3) ^= 0x20; }, TTrustStep::tsNone, ""},
        {"TSA certificate of an expired signer", "expired-ts.exe",
         [](std::string& B) { B.at(LastOf(B, "Varkelo Test TSA") + 3) ^= 0x20; }, TTrustStep::tsTime, ""},
    };
    // The last three entries flip bit 0x20, which only changes the case of a letter (p to P), so
    // the DER lengths stay right and the certificate still parses but no longer matches its own
    // signature. A damaged TSA certificate costs just the stamp: a signer valid today still
    // passes, an expired one fails at tsTime.
    return List;
}

TEST(TrustForgeries, EachGetsItsVerdictAndOsslsigncodeAgrees) {
    for (const TMutation& M : Mutations()) {
        SCOPED_TRACE(M.Name);
        std::string Bytes = ReadFile(F().Path(M.Base));
        M.Change(Bytes);
        const std::string Path = ScratchPath("mutation.exe");
        WriteFileBytes(Path, Bytes);
        TTrustVerdict V = CheckPublisherSignature(Path, F().Policy());
        // Asked about the changed bytes, not the base file, since the change could affect which
        // signer is found.
        const TTrustStep Want = M.Step == TTrustStep::tsNone ? PassingStep(Bytes) : M.Step;
        EXPECT_EQ(StepName(V.Step), StepName(Want)) << V.Reason;
        EXPECT_EQ(V.Verified, Want == TTrustStep::tsNone);
        TTrustVerdict InMemory = CheckPublisherSignature(reinterpret_cast<const unsigned char*>(Bytes.data()),
                                                         Bytes.size(), F().Policy());
        // No PassingStep here: a buffer has no system verdict, so the listed step holds on every
        // platform.
        EXPECT_EQ(StepName(InMemory.Step), StepName(M.Step));
        if (!HaveOsslsigncode) continue;
        bool Theirs = OsslsigncodeVerifies(Path);
        if (*M.OsslsigncodeLacks) {
            EXPECT_TRUE(Theirs) << "osslsigncode now checks that " << M.OsslsigncodeLacks;
        } else if (*M.OsslsigncodeAlsoChecks && OsslsigncodeChecks(M.OsslsigncodeAlsoChecks)) {
            EXPECT_TRUE(V.Verified);
            EXPECT_FALSE(Theirs) << "osslsigncode " << OsslsigncodeVersion() << " no longer checks the "
                                 << M.OsslsigncodeAlsoChecks;
        } else {
            EXPECT_EQ(V.Verified, Theirs) << "osslsigncode " << OsslsigncodeVersion();
        }
    }
}

TEST(TrustForgeries, CutsThroughTheFileFail) {
    const std::string Signed = ReadFile(F().Path("timestamped.exe"));
    // Taken from the whole file, so the offsets stay usable for cuts that remove the very fields
    // they point to.
    TPeFields O(Signed);
    // These fall on and beside the ends of header fields. Pe + 23, for example, is one byte short
    // of the 24 that the PE signature and the COFF header take together.
    std::vector<size_t> Cuts = {0,
                                1,
                                2,
                                0x3C,
                                0x40,
                                O.Pe + 2,
                                O.Pe + 4,
                                O.Pe + 23,
                                O.Optional + 1,
                                O.Checksum,
                                O.CertEntry,
                                O.CertEntry + 4,
                                O.CertEntry + 7,
                                0x3FF,
                                0x400,
                                0x401};
    // An odd step (14199) makes the cuts in the image fall on varying alignments.
    for (size_t At = 0x1000; At < O.CertTable; At += 0x3777) Cuts.push_back(At);
    // Around the 8-byte entry header: 0 leaves no table, 4 only the length, 7 a header one byte
    // short, 8 a whole header without content, 9 the first byte of the signature.
    for (size_t At : {size_t(0), size_t(1), size_t(4), size_t(7), size_t(8), size_t(9), size_t(100)})
        Cuts.push_back(O.CertTable + At);
    for (size_t At = O.CertTable + 200; At < Signed.size(); At += 397) Cuts.push_back(At);
    // One whole 8-byte unit less, then a single byte less: the smallest losses, with nearly all of
    // the signature still there.
    Cuts.push_back(Signed.size() - 8);
    Cuts.push_back(Signed.size() - 1);
    int Checked = 0;
    for (size_t Cut : Cuts) {
        SCOPED_TRACE("cut at " + std::to_string(Cut));
        std::string Bytes = Signed.substr(0, Cut);
        TTrustVerdict V = CheckPublisherSignature(reinterpret_cast<const unsigned char*>(Bytes.data()),
                                                  Bytes.size(), F().Policy());
        EXPECT_FALSE(V.Verified);
        // Even a cut deep in the signature ends at this step, because the table named in the
        // headers must end exactly where the file does. The signature is not judged at all.
        EXPECT_EQ(StepName(V.Step), StepName(TTrustStep::tsPeHeaders)) << V.Reason;
        // Counts 0, 4, 8 and so on are taken, so the empty file is among them. Writing a file and
        // starting osslsigncode costs far more than a check in memory.
        if (Checked++ % 4 == 0) {  // the file path too, and osslsigncode, on a share of them
            const std::string Path = ScratchPath("cut.exe");
            WriteFileBytes(Path, Bytes);
            EXPECT_FALSE(VerifyPublisherSignature(Path, F().Policy()));
            if (HaveOsslsigncode) {
                EXPECT_FALSE(OsslsigncodeVerifies(Path));
            }
        }
    }
}

// ---- the policy -------------------------------------------------------------------------------

TEST(TrustPolicy, AnchorsAndPublisherAreTakenExactly) {
    const std::string Root = ReadFile(F().Path("root.pem"));
    const std::string Foreign = ReadFile(F().Path("foreign.pem"));
    const std::string Intermediate = ReadFile(F().Path("inter.pem"));
    // Each case varies only the policy, the file being signed.exe throughout. Empty anchors do not
    // fall back on the system's store, one broken PEM block spoils the good root before it, and an
    // intermediate does not end a chain. The publisher must match in full: the length 16 (14
    // letters and blank, NUL, x) keeps the NUL in the string, where a comparison of C strings
    // would stop and see a match.
    struct TCase {
        const char* Name;
        TTrustPolicy Policy;
        TTrustStep Step;
    } Cases[] = {
        {"our root", {"test publisher", Root}, TTrustStep::tsNone},
        {"two roots", {"test publisher", Foreign + Root}, TTrustStep::tsNone},
        {"system trust store", {"test publisher", ""}, TTrustStep::tsChain},
        {"another root only", {"test publisher", Foreign}, TTrustStep::tsChain},
        {"the intermediate as anchor", {"test publisher", Intermediate}, TTrustStep::tsChain},
        {"no PEM at all", {"test publisher", "not a certificate"}, TTrustStep::tsChain},
        {"a broken PEM after the root",
         {"test publisher", Root + "-----BEGIN CERTIFICATE-----\nAAAA\n"},
         TTrustStep::tsChain},
        {"empty publisher", {"", Root}, TTrustStep::tsPublisher},
        {"publisher in other case", {"Test Publisher", Root}, TTrustStep::tsPublisher},
        {"publisher with a trailing blank", {"test publisher ", Root}, TTrustStep::tsPublisher},
        {"publisher prefix", {"test", Root}, TTrustStep::tsPublisher},
        {"publisher with an embedded NUL",
         {std::string("test publisher\0x", 16), Root},
         TTrustStep::tsPublisher},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTrustVerdict V = CheckPublisherSignature(F().Path("signed.exe"), C.Policy);
        // Compared with the listed step directly, which on Windows builds relies on signed.exe
        // having no EC signer.
        EXPECT_EQ(StepName(V.Step), StepName(C.Step)) << V.Reason;
    }
}

// The image hash taken while the file is written: it stands for reading the file again only for
// the very file written, untouched; every change by anyone else makes the check read the file
// itself, which then turns the changed file down.
#include "platform/trust/Follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace {

const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

constexpr size_t Block = 16 << 10;
// Hashed, already written when the tamperer acts, and no byte the check reads from the file.
constexpr uint64_t HashedByte = Block + 1000;

enum class TWhen { wNever, wAfterBlock3, wAfterCommit };

// A write by someone else must leave a later time than our last write did: waits (bounded) until
// the clock the file system stamps with has moved past the file's write time.
void WaitPastWriteTime(const std::string& Path) {
    struct stat St {};
    ASSERT_EQ(stat(Path.c_str(), &St), 0);
    for (int I = 0; I < 2000; ++I) {
        timespec Now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &Now);
        if (Now.tv_sec > St.st_mtim.tv_sec ||
            (Now.tv_sec == St.st_mtim.tv_sec && Now.tv_nsec > St.st_mtim.tv_nsec))
            return;
        usleep(1000);
    }
    FAIL() << "the clock did not move";
}

void ChangeByte(const std::string& Path, uint64_t Offset, bool KeepTimes) {
    WaitPastWriteTime(Path);
    struct stat St {};
    ASSERT_EQ(stat(Path.c_str(), &St), 0);
    const int Fd = open(Path.c_str(), O_RDWR);
    ASSERT_GE(Fd, 0);
    char C = 0;
    ASSERT_EQ(pread(Fd, &C, 1, off_t(Offset)), 1);
    C = char(C ^ 0x55);
    ASSERT_EQ(pwrite(Fd, &C, 1, off_t(Offset)), 1);
    if (KeepTimes) {
        const timespec Times[2] = {St.st_atim, St.st_mtim};
        ASSERT_EQ(futimens(Fd, Times), 0);
    }
    close(Fd);
}

struct TRun {
    TTrustVerdict Verdict;
    std::string WhyNot;  // the follower's
};

// Writes Bytes as the capture does, block by block through a replacing stream with Follower
// watching, lets Tamper act at When, and checks the file at the target.
TRun Follow(const std::string& Bytes, TWhen When,
            const std::function<void(const std::string& Fresh)>& Tamper) {
    const std::string Target = F().Scratch("followed.exe");
    std::remove(Target.c_str());
    TImageFollower Follower;
    {
        TFollowing Following(&Follower);
        TReplacingFileStream S(Target);
        for (size_t At = 0, N = 0; At < Bytes.size(); At += Block, ++N) {
            S.WriteBuffer(Bytes.data() + At, int64_t(std::min(Block, Bytes.size() - At)));
            if (N == 3 && When == TWhen::wAfterBlock3) Tamper(S.FreshName());
        }
        S.Commit();
    }
    if (When == TWhen::wAfterCommit) Tamper(Target);
    TRun R;
    R.Verdict = THeldFile(Target).Check(F().Policy(), &Follower);
    R.WhyNot = Follower.WhyNot();
    return R;
}

}  // namespace

TEST(TrustFollower, StandsInForTheFileOnlyAsWritten) {
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    ASSERT_GT(Signed.size(), 5 * Block);
    std::string Changed = Signed;
    Changed[HashedByte] = char(Changed[HashedByte] ^ 0x55);
    const std::string Swap = F().Scratch("swap.exe");
    const struct {
        const char* Name;
        TWhen When;
        std::function<void(const std::string&)> Tamper;
    } Cases[] = {
        {"a byte of an already hashed range changed during the download", TWhen::wAfterBlock3,
         [](const std::string& P) { ChangeByte(P, HashedByte, false); }},
        {"the same, its write time put back", TWhen::wAfterBlock3,
         [](const std::string& P) { ChangeByte(P, HashedByte, true); }},
        {"a byte changed after the last one landed", TWhen::wAfterCommit,
         [](const std::string& P) { ChangeByte(P, HashedByte, false); }},
        {"the fresh file swapped for another during the download", TWhen::wAfterBlock3,
         [&](const std::string& P) {
             WriteFileBytes(Swap, Changed.substr(0, 4 * Block));
             ASSERT_EQ(std::rename(Swap.c_str(), P.c_str()), 0);
         }},
        {"the file replaced after the download", TWhen::wAfterCommit,
         [&](const std::string& P) {
             WriteFileBytes(Swap, Changed);
             ASSERT_EQ(std::rename(Swap.c_str(), P.c_str()), 0);
         }},
        {"a short file", TWhen::wAfterCommit,
         [&](const std::string& P) { ASSERT_EQ(truncate(P.c_str(), off_t(Signed.size() - 8)), 0); }},
        {"a long file", TWhen::wAfterCommit,
         [&](const std::string& P) { ASSERT_EQ(truncate(P.c_str(), off_t(Signed.size() + 8)), 0); }},
        {"a file grown during the download", TWhen::wAfterBlock3,
         [&](const std::string& P) { ASSERT_EQ(truncate(P.c_str(), off_t(Signed.size() + 8)), 0); }},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TRun R = Follow(Signed, C.When, C.Tamper);
        EXPECT_FALSE(R.Verdict.Verified) << R.Verdict.Reason;
        // The follower did not vouch: the check read the changed file and refused it.
        EXPECT_FALSE(R.Verdict.Followed);
    }
}

TEST(TrustFollower, GivesTheFullChecksVerdict) {
    const struct {
        const char* File;
        bool Followed;  // the follower's digest stood in for reading the file
    } Cases[] = {
        {"signed.exe", true},      {"timestamped.exe", true}, {"signed32.exe", true},
        {"other.exe", true},       {"expired.exe", true},     {"foreign.exe", true},
        {"sha384.exe", false},  // SHA-256 is the one it follows with
        {"sha512.exe", false},     {"unsigned.exe", false},   {"overlay-unsigned.exe", false},
        {"error-page.exe", false}, {"empty.exe", false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Bytes = ReadFile(F().Path(C.File));
        const TRun R = Follow(Bytes, TWhen::wNever, nullptr);
        const TTrustVerdict Full = CheckPublisherSignature(F().Path(C.File), F().Policy());
        EXPECT_EQ(R.Verdict.Verified, Full.Verified) << R.Verdict.Reason;
        EXPECT_EQ(TrustStepName(R.Verdict.Step), std::string(TrustStepName(Full.Step)));
        EXPECT_EQ(R.Verdict.Followed, C.Followed) << R.WhyNot;
    }
}

TEST(TrustFollower, DoesNotVouchForAFileOthersMayWrite) {
    // With group write permission another user could write between two of our writes, within one
    // tick of the clock the file's times are taken from, unseen: the whole file is read instead.
    const mode_t Saved = umask(0002);
    const TRun R = Follow(ReadFile(F().Path("signed.exe")), TWhen::wNever, nullptr);
    umask(Saved);
    EXPECT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
    EXPECT_FALSE(R.Verdict.Followed);
    EXPECT_EQ(R.WhyNot, "others may write the fresh file");
}

// What a kill leaves of the installer's download, at each moment of it: a child process writes the
// body as the capture does (a replacing stream the download watches), checks it and names it, and
// is killed with SIGKILL at one point; the folder then holds nothing, or the verified installer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace {

const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

constexpr size_t Block = 64 << 10;

enum class TPoint { BeforeTheFirstByte, MidBody, AfterTheLastByte, DuringTheCheck, AfterTheHandOver, Never };

[[noreturn]] void Die() {
    kill(getpid(), SIGKILL);
    _exit(99);
}

// In the child: the download of Bytes into Target, killed at Point. Exits 0 when not killed and
// verified.
[[noreturn]] void RunChild(const std::string& Target, const std::string& Bytes, TPoint Point) {
    // Without the hash taken as it lands, so that the check reads the whole file and lasts.
    TInstallerDownload D(Point != TPoint::DuringTheCheck);
    {
        TReplacingFileStream S(Target, D.Watcher());
        if (Point == TPoint::BeforeTheFirstByte) Die();
        for (size_t At = 0; At < Bytes.size(); At += Block) {
            if (Point == TPoint::MidBody && At >= Bytes.size() / 2) Die();
            S.WriteBuffer(Bytes.data() + At, int64_t(std::min(Block, Bytes.size() - At)));
        }
        S.Commit();
    }
    if (Point == TPoint::AfterTheLastByte) Die();
    std::atomic<bool> Checking{false};
    std::thread Killer;
    if (Point == TPoint::DuringTheCheck) {
        Killer = std::thread([&] {
            while (!Checking) std::this_thread::yield();
            Die();
        });
    }
    Checking = true;
    const bool Verified = D.CheckAndName(F().Policy()).Verified;
    if (Point == TPoint::AfterTheHandOver) Die();
    if (Killer.joinable()) Killer.join();
    _exit(Verified ? 0 : 1);
}

// The folder's entries once the child has ended; Killed: it died of SIGKILL.
std::vector<std::string> RunAndKill(const std::string& Folder, const std::string& Bytes, TPoint Point,
                                    bool& Killed) {
    fflush(nullptr);
    const pid_t Child = fork();
    if (Child == 0) {
        alarm(60);
        RunChild(Folder + "/installer.exe", Bytes, Point);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    Killed = WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL;
    return varkelo::test::EntriesIn(Folder);
}

}  // namespace

TEST(TrustKillPoints, NoPartOfAnUncheckedBodySurvivesAKill) {
    const std::string Installer = ReadFile(F().Path("big.exe"));
    const std::string Tampered = [&] {
        std::string T = Installer;
        T[T.size() / 3] = char(T[T.size() / 3] ^ 1);
        return T;
    }();
    const struct {
        const char* Name;
        TPoint Point;
        const std::string& Bytes;
        bool Left;  // the verified installer stays under its name
    } Cases[] = {
        {"before the first byte", TPoint::BeforeTheFirstByte, Installer, false},
        {"mid-body", TPoint::MidBody, Installer, false},
        {"between the last byte and the check", TPoint::AfterTheLastByte, Installer, false},
        {"between the last byte and the check, a tampered body", TPoint::AfterTheLastByte, Tampered, false},
        {"during the check", TPoint::DuringTheCheck, Installer, false},
        {"after the hand-over", TPoint::AfterTheHandOver, Installer, true},
        {"never, a tampered body", TPoint::Never, Tampered, false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        varkelo::test::TTempDir Folder("varkelo-kill");
        bool Killed = false;
        const std::vector<std::string> Left = RunAndKill(Folder.Path(), C.Bytes, C.Point, Killed);
        EXPECT_EQ(Killed, C.Point != TPoint::Never);
        if (C.Point == TPoint::DuringTheCheck && Left.size() == 1) {
            // The kill came once the file had its name: then it is the whole verified installer.
            EXPECT_EQ(Left[0], "installer.exe");
            EXPECT_TRUE(ReadFile(Folder.File("installer.exe")) == Installer);
            printf("  during the check: the kill came after the naming\n");
            continue;
        }
        EXPECT_EQ(Left, C.Left ? std::vector<std::string>{"installer.exe"} : std::vector<std::string>{});
        if (C.Left) {
            EXPECT_TRUE(ReadFile(Folder.File("installer.exe")) == Installer);
        }
    }
}

TEST(TrustKillPoints, WhatAKilledNamedCaptureLeftIsSweptByTheNextDownload) {
    // An unwatched capture (or an older updater) writes under a fresh name; killed, it leaves it.
    varkelo::test::TTempDir Folder("varkelo-kill");
    const std::string Target = Folder.File("installer.exe");
    fflush(nullptr);
    const pid_t Child = fork();
    if (Child == 0) {
        TReplacingFileStream S(Target);
        S.WriteBuffer("partial", 7);
        Die();
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    ASSERT_EQ(varkelo::test::EntriesIn(Folder.Path()).size(), 1u);
    // One in use by a live stream stays.
    TReplacingFileStream Live(Folder.File("other.bin"));
    Live.WriteBuffer("in use", 6);
    ASSERT_EQ(varkelo::test::EntriesIn(Folder.Path()).size(), 2u);

    TInstallerDownload D;
    {
        TReplacingFileStream S(Target, D.Watcher());
        const std::string Signed = ReadFile(F().Path("signed.exe"));
        S.WriteBuffer(Signed.data(), int64_t(Signed.size()));
        S.Commit();
    }
    EXPECT_EQ(varkelo::test::EntriesIn(Folder.Path()),
              std::vector<std::string>{Live.FreshName().substr(Folder.Path().size() + 1)});
    EXPECT_TRUE(D.CheckAndName(F().Policy()).Verified);
}

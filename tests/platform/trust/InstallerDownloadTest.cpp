// The installer's download as the updater runs it: the body written through a watched replacing
// stream, judged (and on POSIX hashed) as it lands, checked through the descriptor that wrote it,
// and named only once verified.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "platform/trust/internal/FileSource.h"
#include "tests/platform/trust/TrustFixtures.h"
#ifdef _WIN32
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#endif

namespace {

const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

constexpr size_t Block = 16 << 10;

struct TRun {
    TTrustVerdict Verdict;
    bool Cut = false;
    std::string CutWhy;
    uint64_t Taken = 0;                // bytes written before the end
    std::vector<std::string> Unnamed;  // the folder's entries while the body had no name
    std::vector<std::string> Left;     // and after the check
};

struct TBody {
    std::string Bytes;
    int Status = 200;
    bool Announce = true;
};

// Writes each body in turn as the capture does, block by block through a replacing stream that
// the download watches, calling During after the fourth block of the last one; then checks.
TRun Download(const std::vector<TBody>& Bodies, const std::string& Folder,
              const std::function<void(TReplacingFileStream&)>& During = nullptr) {
    const std::string Target = Folder + "/installer.exe";
    TInstallerDownload D;
    TRun R;
    for (size_t I = 0; I < Bodies.size(); ++I) {
        const TBody& B = Bodies[I];
        D.SetResponse([&](int& Status, int64_t& Length) {
            Status = B.Status;
            Length = B.Announce ? int64_t(B.Bytes.size()) : -1;
        });
        TReplacingFileStream S(Target, D.Watcher());
        R.Taken = 0;
        try {
            for (size_t At = 0, N = 0; At < B.Bytes.size(); At += Block, ++N) {
                const size_t Count = std::min(Block, B.Bytes.size() - At);
                R.Taken += Count;
                S.WriteBuffer(B.Bytes.data() + At, int64_t(Count));
                if (N == 3 && During && I + 1 == Bodies.size()) During(S);
            }
        } catch (const EStreamError&) {
        }
        S.Commit();
    }
    R.Unnamed = varkelo::test::EntriesIn(Folder);
    R.Cut = D.Cut();
    R.CutWhy = D.CutWhy();
    R.Verdict = D.CheckAndName(F().Policy());
    R.Left = varkelo::test::EntriesIn(Folder);
    return R;
}

// While it had no name: POSIX shows nothing in the folder (the file has no name at all); Windows
// shows the fresh name of a file marked deleted, which nobody else can open.
bool NothingNamed(const std::vector<std::string>& Entries) {
#ifdef _WIN32
    return Entries.size() <= 1 && (Entries.empty() || Entries[0].rfind(".~", 0) == 0);
#else
    return Entries.empty();
#endif
}

TRun Download(const TBody& Body, const std::function<void(TReplacingFileStream&)>& During = nullptr) {
    varkelo::test::TTempDir Folder("varkelo-download");
    TRun R = Download(std::vector<TBody>{Body}, Folder.Path(), During);
    if (R.Verdict.Verified) {
        EXPECT_TRUE(ReadFile(Folder.File("installer.exe")) == Body.Bytes);
    }
    return R;
}

}  // namespace

TEST(TrustInstallerDownload, GivesTheFullChecksVerdictAndTheNameOnlyToAVerifiedFile) {
    const struct {
        const char* File;
        bool Followed;  // the digest taken while it landed stood in for reading the file
        bool Cut;       // its first bytes showed it cannot be a signed program
    } Cases[] = {
        {"signed.exe", true, false},     {"timestamped.exe", true, false},
        {"signed32.exe", true, false},   {"big.exe", true, false},
        {"other.exe", true, false},      {"expired.exe", true, false},
        {"foreign.exe", true, false},    {"nested.exe", true, false},
        {"overlay.exe", true, false},    {"sha384.exe", false, false},  // SHA-256 is the one it follows with
        {"sha512.exe", false, false},    {"empty.exe", false, false},
        {"unsigned.exe", false, true},   {"overlay-unsigned.exe", false, true},
        {"error-page.exe", false, true},
    };
    for (const auto& C : Cases) {
        for (const bool Announce : {true, false}) {
            SCOPED_TRACE(std::string(C.File) + (Announce ? ", its length announced" : ", no length"));
            const TRun R = Download({ReadFile(F().Path(C.File)), 200, Announce});
            const TTrustVerdict Full = CheckPublisherSignature(F().Path(C.File), F().Policy());
            EXPECT_EQ(R.Verdict.Verified, Full.Verified) << R.Verdict.Reason;
            if (!C.Cut) {
                EXPECT_EQ(TrustStepName(R.Verdict.Step), std::string(TrustStepName(Full.Step)));
            }
            EXPECT_EQ(R.Verdict.Followed, C.Followed);
            EXPECT_EQ(R.Cut, C.Cut) << R.CutWhy;
            // Nothing had a name while unchecked; only a verified file has the target's.
            EXPECT_TRUE(NothingNamed(R.Unnamed));
            EXPECT_EQ(R.Left,
                      Full.Verified ? std::vector<std::string>{"installer.exe"} : std::vector<std::string>{});
        }
    }
}

TEST(TrustInstallerDownload, JunkIsCutAtItsFirstBlock) {
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    const struct {
        const char* Name;
        TBody Body;
    } Cases[] = {
        {"text", {std::string(4 << 20, 'x'), 200, false}},
        {"zeros", {std::string(4 << 20, '\0'), 200, false}},
        {"a 404 page", {std::string(4 << 20, 'y'), 404, true}},
        {"a PE image without a certificate table", {ReadFile(F().Path("unsigned.exe")), 200, true}},
        {"a signed image whose table ends before the announced length",
         {Signed + std::string(4 << 20, '\0'), 200, true}},
        {"a signed image, then more than its headers allow",
         {Signed + std::string(4 << 20, '\0'), 200, false}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TRun R = Download(C.Body);
        EXPECT_TRUE(R.Cut);
        EXPECT_FALSE(R.Verdict.Verified);
        EXPECT_TRUE(R.Left.empty());
        // The block that showed it; a signed image only once its bytes run past the table's end.
        const uint64_t Bound = std::string(C.Name).find("more than") == std::string::npos
                                   ? Block
                                   : ((Signed.size() / Block) + 1) * Block;
        EXPECT_LE(R.Taken, Bound) << R.CutWhy;
        printf("  %-60s cut after %llu bytes: %s\n", C.Name, static_cast<unsigned long long>(R.Taken),
               R.CutWhy.c_str());
    }
}

TEST(TrustInstallerDownload, ARedirectsBodyIsNotJudgedAndNeverNamed) {
    varkelo::test::TTempDir Folder("varkelo-download");
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    const TRun R = Download({{std::string(100000, 'r'), 302, true}, {Signed, 200, true}}, Folder.Path());
    EXPECT_FALSE(R.Cut);
    EXPECT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
    EXPECT_TRUE(NothingNamed(R.Unnamed));
    EXPECT_EQ(R.Left, std::vector<std::string>{"installer.exe"});
    EXPECT_TRUE(ReadFile(Folder.File("installer.exe")) == Signed);
}

TEST(TrustInstallerDownload, APlainFileAtTheTargetIsReplacedOnlyByAVerifiedOne) {
    varkelo::test::TTempDir Folder("varkelo-download");
    const std::string Target = Folder.File("installer.exe");
    for (const char* File : {"other.exe", "signed.exe"}) {
        SCOPED_TRACE(File);
        varkelo::test::WriteFile(Target, "the old version");
        const TRun R = Download({{ReadFile(F().Path(File)), 200, true}}, Folder.Path());
        const bool Mine = std::string(File) == "signed.exe";
        EXPECT_EQ(R.Verdict.Verified, Mine) << R.Verdict.Reason;
        EXPECT_EQ(ReadFile(Target), Mine ? ReadFile(F().Path(File)) : "the old version");
        EXPECT_EQ(R.Left, std::vector<std::string>{"installer.exe"});
    }
}

#ifndef _WIN32

TEST(TrustInstallerDownload, NoGroupOrWorldWriteWhateverTheUmask) {
    const struct {
        mode_t Umask;
        mode_t Mode;
    } Cases[] = {{022, 0644}, {002, 0644}, {000, 0644}, {077, 0600}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Umask);
        varkelo::test::TTempDir Folder("varkelo-download");
        const mode_t Saved = umask(C.Umask);
        const TRun R = Download({{ReadFile(F().Path("signed.exe")), 200, true}}, Folder.Path());
        umask(Saved);
        EXPECT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
        EXPECT_TRUE(R.Verdict.Followed);
        struct stat St {};
        ASSERT_EQ(stat(Folder.File("installer.exe").c_str(), &St), 0);
        EXPECT_EQ(St.st_mode & 07777, C.Mode);
    }
}

TEST(TrustInstallerDownload, AFileOthersMayWriteIsReadInFull) {
    // Made writable for the group mid-download (by its own user): then the follower cannot show
    // that nobody else wrote it, and the whole file is read.
    const TRun R = Download({ReadFile(F().Path("signed.exe")), 200, true},
                            [](TReplacingFileStream& S) { ASSERT_EQ(fchmod(S.Handle(), 0664), 0); });
    EXPECT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
    EXPECT_FALSE(R.Verdict.Followed);
}

TEST(TrustInstallerDownload, ASameUserWriterIsOutsideWhatTheFollowerSees) {
    // A process of the same user can reach the unnamed file through /proc and write it between
    // our writes: the digest taken as the bytes landed does not see it, as Follower.h says. Such a
    // process could as well replace the file after any check before the shell opens it.
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    const uint64_t HashedByte = 2 * Block + 1000;  // already written, and no byte the check reads
    varkelo::test::TTempDir Folder("varkelo-download");
    const TRun R =
        Download(std::vector<TBody>{{Signed, 200, true}}, Folder.Path(), [&](TReplacingFileStream& S) {
            const std::string Self = "/proc/self/fd/" + std::to_string(S.Handle());
            const int Fd = open(Self.c_str(), O_WRONLY);
            ASSERT_GE(Fd, 0);
            const char C = char(Signed[HashedByte] ^ 0x55);
            ASSERT_EQ(pwrite(Fd, &C, 1, off_t(HashedByte)), 1);
            close(Fd);
        });
    EXPECT_TRUE(R.Verdict.Followed);
    EXPECT_TRUE(R.Verdict.Verified);
    EXPECT_FALSE(ReadFile(Folder.File("installer.exe")) == Signed);
    // The full check of the same bytes refuses them: the shortcut trusts this user.
    EXPECT_FALSE(CheckPublisherSignature(Folder.File("installer.exe"), F().Policy()).Verified);
}

// Runs Act as another user (nobody) in a child; its exit status: a bit per thing that worked.
int AsAnotherUser(const std::function<int()>& Act) {
    fflush(nullptr);
    const pid_t Child = fork();
    if (Child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        _exit(Act());
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 254;
}

TEST(TrustInstallerDownload, AnotherUserCanNeitherReachTheBodyNorReplaceItsName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    for (const mode_t FolderMode : {01777, 0777}) {
        SCOPED_TRACE(FolderMode == 0777 ? "a folder anyone may change" : "a sticky folder anyone may write");
        varkelo::test::TTempDir Folder("varkelo-download");
        ASSERT_EQ(chmod(Folder.Path().c_str(), FolderMode), 0);
        int During = -1;
        const TRun R =
            Download(std::vector<TBody>{{Signed, 200, true}}, Folder.Path(), [&](TReplacingFileStream& S) {
                const std::string Self =
                    "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(S.Handle());
                During = AsAnotherUser([&] {
                    int Worked = 0;
                    // Nothing in the folder to open, and the descriptor's entry is not theirs to open.
                    for (const std::string& E : varkelo::test::EntriesIn(Folder.Path())) {
                        const int Fd = open(Folder.File(E).c_str(), O_WRONLY);
                        if (Fd >= 0) Worked |= 1;
                    }
                    if (open(Self.c_str(), O_WRONLY) >= 0) Worked |= 2;
                    // The name it will get, taken first: the naming then fails rather than replace it.
                    return Worked;
                });
            });
        EXPECT_EQ(During, 0);
        if (FolderMode == 0777) {
            // Others could put their own file under the name before the shell opens it: refused.
            EXPECT_FALSE(R.Verdict.Verified);
            EXPECT_EQ(R.Verdict.Reason, "the folder " + Folder.Path() + " is writable by every user");
            EXPECT_TRUE(R.Left.empty());
            continue;
        }
        ASSERT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
        const std::string Target = Folder.File("installer.exe");
        const int After = AsAnotherUser([&] {
            int Worked = 0;
            if (rename(Target.c_str(), (Target + ".moved").c_str()) == 0) Worked |= 1;
            if (unlink(Target.c_str()) == 0) Worked |= 2;
            if (open(Target.c_str(), O_WRONLY) >= 0) Worked |= 4;
            return Worked;
        });
        EXPECT_EQ(After, 0);
        EXPECT_TRUE(ReadFile(Target) == Signed);
    }
}

// The shell opens the installer by name, so every folder on the way to it, each link and what it
// leads to, must be out of other users' reach. The test runs as root, which is then "this user";
// the other user is nobody, who owns, or may write, a folder on the way.
TEST(TrustInstallerDownload, EveryFolderOnTheWayAndEachLinkIsOutOfOtherUsersReach) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder or a link to another user";
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    varkelo::test::TTempDir Tree("varkelo-path");
    const std::string T = Tree.Path();
    const uid_t Nobody = 65534;
    auto Folder = [&](const std::string& Name, mode_t Mode, uid_t Owner = 0) {
        const std::string P = T + "/" + Name;
        ASSERT_EQ(mkdir(P.c_str(), 0700), 0) << P;
        ASSERT_EQ(chmod(P.c_str(), Mode), 0);
        ASSERT_EQ(lchown(P.c_str(), Owner, 0), 0);
    };
    auto Link = [&](const std::string& Name, const std::string& To, uid_t Owner = 0) {
        const std::string P = T + "/" + Name;
        ASSERT_EQ(symlink(To.c_str(), P.c_str()), 0) << P;
        ASSERT_EQ(lchown(P.c_str(), Owner, 0), 0);
    };
    Folder("good", 0755);
    Folder("shared", 0777);
    Folder("shared/mine", 0755);
    Folder("theirs", 0755, Nobody);
    Folder("theirs/mine", 0755);
    Folder("sticky", 01777);
    Folder("group", 0775);
    Link("sticky/their-link", "../good", Nobody);
    Link("sticky/my-link", "../good");
    Link("good/to-shared", T + "/shared/mine");
    Link("good/to-sticky", "../sticky/their-link");

    struct TCase {
        const char* Name;
        std::string Folder;  // the installer's, as the updater is given it
        std::string Lands;   // where it lands when opened; empty: refused
        std::string Why;
    } Cases[] = {
        {"an all-good path", T + "/good", T + "/good", ""},
        {"a sticky folder with the user's own link", T + "/sticky/my-link", T + "/good", ""},
        {"dots on the way", T + "/good/../sticky/./my-link", T + "/good", ""},
        {"a shared folder above", T + "/shared/mine", "",
         "the folder " + T + "/shared is writable by every user"},
        {"another user's folder above", T + "/theirs/mine", "",
         "the folder " + T + "/theirs belongs to another user (uid 65534)"},
        {"a sticky folder with another user's link", T + "/sticky/their-link", "",
         "the folder " + T +
             "/sticky lets other users add entries, and its entry their-link belongs to another user (uid "
             "65534)"},
        {"a good link to a shared folder", T + "/good/to-shared", "",
         "the folder " + T + "/shared is writable by every user"},
        {"a good link to another user's link", T + "/good/to-sticky", "",
         "the folder " + T +
             "/sticky lets other users add entries, and its entry their-link belongs to another user (uid "
             "65534)"},
        {"a group-writable folder", T + "/group", "",
         "the folder " + T + "/group is writable by its group (gid 0)"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TRun R = Download(std::vector<TBody>{{Signed, 200, true}}, C.Folder);
        if (C.Lands.empty()) {
            EXPECT_FALSE(R.Verdict.Verified);
            EXPECT_EQ(R.Verdict.Reason, C.Why);
            // Nothing was named anywhere the name could lead.
            for (const char* F : {"good", "shared/mine", "theirs/mine", "sticky", "group"})
                EXPECT_FALSE(std::filesystem::exists(T + "/" + F + "/installer.exe")) << F;
            continue;
        }
        ASSERT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
        EXPECT_TRUE(ReadFile(C.Lands + "/installer.exe") == Signed);
        ASSERT_EQ(unlink((C.Lands + "/installer.exe").c_str()), 0);
    }
}

// Once the file has its name, the name must lead to that very file; and a walk through links
// ends. Asked directly, as no download can be made through a path the system itself refuses.
TEST(TrustInstallerDownload, TheNameGivenMustLeadToTheFileHeldThroughABoundedWalk) {
    varkelo::test::TTempDir Tree("varkelo-path");
    const std::string Held = Tree.File("installer.exe"), Other = Tree.File("other.exe");
    varkelo::test::WriteFile(Held, "held");
    varkelo::test::WriteFile(Other, "other");
    std::string Why;
    const std::unique_ptr<trust::TFileHandle> File = trust::OpenFileHandle(Held, Why);
    ASSERT_TRUE(File) << Why;
    EXPECT_TRUE(trust::PathKeepsOthersOut(Held, File.get(), Why)) << Why;
    // Before the naming a free name passes; once named, it must be there.
    EXPECT_TRUE(trust::PathKeepsOthersOut(Tree.File("free.exe"), nullptr, Why)) << Why;
    EXPECT_FALSE(trust::PathKeepsOthersOut(Tree.File("free.exe"), File.get(), Why));
    ASSERT_EQ(rename(Other.c_str(), Held.c_str()), 0);
    EXPECT_FALSE(trust::PathKeepsOthersOut(Held, File.get(), Why));
    EXPECT_EQ(Why, Held + " no longer leads to the file checked");

    ASSERT_EQ(symlink("loop-b", Tree.File("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", Tree.File("loop-b").c_str()), 0);
    EXPECT_FALSE(trust::PathKeepsOthersOut(Tree.File("loop-a/installer.exe"), nullptr, Why));
    EXPECT_EQ(Why, "the folder " + Tree.Path() + " is reached through more than 40 symbolic links");
    // A relative name is walked from the root through the current folder.
    const std::string Cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(Tree.Path().c_str()), 0);
    ASSERT_EQ(chmod(Tree.Path().c_str(), 0770), 0);
    const bool Relative = trust::PathKeepsOthersOut("installer.exe", nullptr, Why);
    ASSERT_EQ(chdir(Cwd.c_str()), 0);
    EXPECT_FALSE(Relative);
    EXPECT_EQ(Why, "the folder " + Tree.Path() + " is writable by its group (gid " +
                       std::to_string(getegid()) + ")");
}

#endif

#ifdef _WIN32

TEST(TrustInstallerDownload, NobodyElseWritesItFromTheFirstByteToTheHandOver) {
    varkelo::test::TTempDir Folder("varkelo-download");
    const std::string Target = Folder.File("installer.exe");
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    const DWORD All = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    TInstallerDownload D;
    {
        TReplacingFileStream S(Target, D.Watcher());
        S.WriteBuffer(Signed.data(), 4096);
        // Opened without sharing and marked deleted: no open of it succeeds, not even to read.
        const std::wstring Fresh = varkelo::test::PathOf(S.FreshName()).wstring();
        const HANDLE H = CreateFileW(Fresh.c_str(), GENERIC_READ, All, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(H, INVALID_HANDLE_VALUE);
        if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
        S.WriteBuffer(Signed.data() + 4096, int64_t(Signed.size() - 4096));
        S.Commit();
    }
    const TTrustVerdict V = D.CheckAndName(F().Policy());
    ASSERT_TRUE(V.Verified) << V.Reason;
    // Held for the hand-over: the shell's kind of open (reading, sharing reading) succeeds; writing,
    // renaming and deleting fail.
    const std::wstring Wide = varkelo::test::PathOf(Target).wstring();
    const HANDLE W = CreateFileW(Wide.c_str(), GENERIC_WRITE, All, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(W, INVALID_HANDLE_VALUE);
    if (W != INVALID_HANDLE_VALUE) CloseHandle(W);
    const HANDLE R =
        CreateFileW(Wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(R, INVALID_HANDLE_VALUE);
    if (R != INVALID_HANDLE_VALUE) CloseHandle(R);
    EXPECT_FALSE(MoveFileExW(Wide.c_str(), (Wide + L".moved").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(Wide.c_str()));
}

#endif

#ifdef _WIN32

TEST(TrustInstallerDownload, NoOtherUserMayWriteTheInstaller) {
    // Its own access list, nothing inherited from the folder: this user, the system and the
    // administrators in full, everyone else reading and running.
    varkelo::test::TTempDir Folder("varkelo-download");
    const TRun R = Download(std::vector<TBody>{{ReadFile(F().Path("signed.exe")), 200, true}}, Folder.Path());
    ASSERT_TRUE(R.Verdict.Verified) << R.Verdict.Reason;
    const std::wstring Wide = varkelo::test::PathOf(Folder.File("installer.exe")).wstring();
    PSECURITY_DESCRIPTOR Sd = nullptr;
    PACL Dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(Wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &Dacl, nullptr, &Sd),
              DWORD(ERROR_SUCCESS));
    wchar_t* Text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        Sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &Text, nullptr));
    const std::string Sddl = WideToUtf8(Text);
    LocalFree(Text);
    LocalFree(Sd);
    // Whatever the system keeps of the list (Wine keeps this user, the system and everyone, and
    // drops the protection flag), only the user, the system and the administrators may write.
    EXPECT_EQ(Sddl.rfind("D:", 0), 0u) << Sddl;
    std::string Me;
    {
        HANDLE Token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token));
        unsigned char Buffer[256];
        DWORD Size = 0;
        wchar_t* Sid = nullptr;
        ASSERT_TRUE(GetTokenInformation(Token, TokenUser, Buffer, sizeof Buffer, &Size));
        ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(Buffer)->User.Sid, &Sid));
        Me = WideToUtf8(Sid);
        LocalFree(Sid);
        CloseHandle(Token);
    }
    bool UserFull = false;
    for (size_t At = Sddl.find('('); At != std::string::npos; At = Sddl.find('(', At + 1)) {
        const std::string Ace = Sddl.substr(At + 1, Sddl.find(')', At) - At - 1);
        const std::string Rights = Ace.substr(3, Ace.find(';', 3) - 3), Sid = Ace.substr(Ace.rfind(';') + 1);
        SCOPED_TRACE(Ace);
        EXPECT_EQ(Ace.rfind("A;", 0), 0u);
        if (Sid == "SY" || Sid == "BA") continue;
        if (Sid == Me && Rights == "FA") {
            UserFull = true;
            continue;
        }
        EXPECT_EQ(Rights, "0x1200a9");
    }
    EXPECT_TRUE(UserFull) << Sddl;
}

// The child's part of the next test: the download into the folder it is given, ended by
// TerminateProcess at the point it is given.
void RunKilledChild(const std::string& Folder, int Point) {
    const std::string Signed = ReadFile(F().Path("big.exe"));
    auto Die = [] { TerminateProcess(GetCurrentProcess(), 9); };
    TInstallerDownload D;
    {
        TReplacingFileStream S(Folder + "/installer.exe", D.Watcher());
        if (Point == 0) Die();
        for (size_t At = 0; At < Signed.size(); At += Block) {
            if (Point == 1 && At >= Signed.size() / 2) Die();
            S.WriteBuffer(Signed.data() + At, int64_t(std::min(Block, Signed.size() - At)));
        }
        S.Commit();
    }
    if (Point == 2) Die();
    const bool Verified = D.CheckAndName(F().Policy()).Verified;
    if (Point == 3) Die();
    ExitProcess(Verified ? 0 : 1);
}

TEST(TrustInstallerDownload, ATerminatedDownloadLeavesNoPartOfAnUncheckedBody) {
    char Folder[1024], Point[8];
    if (GetEnvironmentVariableA("VARKELO_KILLED_CHILD_FOLDER", Folder, sizeof Folder) > 0 &&
        GetEnvironmentVariableA("VARKELO_KILLED_CHILD_POINT", Point, sizeof Point) > 0)
        return RunKilledChild(Folder, atoi(Point));
    wchar_t Self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, Self, MAX_PATH), 0u);
    const struct {
        const char* Name;
        int Point;
        bool Left;
    } Cases[] = {{"before the first byte", 0, false},
                 {"mid-body", 1, false},
                 {"between the last byte and the check", 2, false},
                 {"after the hand-over", 3, true}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        varkelo::test::TTempDir Dir("varkelo-killed");
        SetEnvironmentVariableA("VARKELO_KILLED_CHILD_FOLDER", Dir.Path().c_str());
        SetEnvironmentVariableA("VARKELO_KILLED_CHILD_POINT", std::to_string(C.Point).c_str());
        std::wstring Line =
            std::wstring(L"\"") + Self +
            L"\" --gtest_filter=TrustInstallerDownload.ATerminatedDownloadLeavesNoPartOfAnUncheckedBody";
        STARTUPINFOW Start{};
        Start.cb = sizeof Start;
        PROCESS_INFORMATION Child{};
        ASSERT_TRUE(
            CreateProcessW(Self, Line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Start, &Child));
        SetEnvironmentVariableA("VARKELO_KILLED_CHILD_FOLDER", nullptr);
        SetEnvironmentVariableA("VARKELO_KILLED_CHILD_POINT", nullptr);
        ASSERT_EQ(WaitForSingleObject(Child.hProcess, 120000), WAIT_OBJECT_0);
        DWORD Code = 0;
        GetExitCodeProcess(Child.hProcess, &Code);
        CloseHandle(Child.hThread);
        CloseHandle(Child.hProcess);
        EXPECT_EQ(Code, 9u);
        const std::vector<std::string> Left = varkelo::test::EntriesIn(Dir.Path());
        EXPECT_EQ(Left, C.Left ? std::vector<std::string>{"installer.exe"} : std::vector<std::string>{});
    }
}

// This user's SID, as text.
std::wstring CurrentUserSid() {
    HANDLE Token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token)) return L"";
    unsigned char Buffer[256];
    DWORD Size = 0;
    wchar_t* Sid = nullptr;
    std::wstring Text;
    if (GetTokenInformation(Token, TokenUser, Buffer, sizeof Buffer, &Size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(Buffer)->User.Sid, &Sid)) {
        Text = Sid;
        LocalFree(Sid);
    }
    CloseHandle(Token);
    return Text;
}

// The same rule in Windows terms: no folder on the way lets anyone but this user, the system and
// the administrators delete or rename its entries, or change its access list or owner. Each row
// is a descriptor as the system's own parser makes it from its text.
TEST(TrustInstallerDownload, AFoldersOwnerAndAccessListKeepOthersOutOrNot) {
    const std::wstring Me = CurrentUserSid();
    ASSERT_FALSE(Me.empty());
    const std::wstring Ours = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + Me + L")";
    const std::string Lets = "the folder F lets ",
                      Change = " delete or rename its entries or change its access";
    struct TCase {
        const char* Name;
        std::wstring Sddl;
        std::string Why;  // empty: kept out
    } Cases[] = {
        {"everyone may read", L"O:" + Me + L"D:P" + Ours + L"(A;OICI;0x1200a9;;;WD)", ""},
        {"owned by the system", L"O:SYD:P" + Ours, ""},
        {"owned by the administrators", L"O:BAD:P" + Ours, ""},
        {"everyone may add entries", L"O:" + Me + L"D:P" + Ours + L"(A;;0x1200af;;;WD)", ""},
        {"everyone in full over what is made inside only", L"O:" + Me + L"D:P" + Ours + L"(A;OICIIO;FA;;;WD)",
         ""},
        {"everyone denied", L"O:" + Me + L"D:P(D;;FA;;;WD)" + Ours, ""},
        {"everyone in full", L"O:" + Me + L"D:P" + Ours + L"(A;;FA;;;WD)", Lets + "S-1-1-0" + Change},
        {"everyone may delete its entries", L"O:" + Me + L"D:P" + Ours + L"(A;;0x1200e9;;;WD)",
         Lets + "S-1-1-0" + Change},
        {"everyone may delete (so rename) it", L"O:" + Me + L"D:P" + Ours + L"(A;;0x1300a9;;;WD)",
         Lets + "S-1-1-0" + Change},
        {"everyone may change its list", L"O:" + Me + L"D:P" + Ours + L"(A;;0x1600a9;;;WD)",
         Lets + "S-1-1-0" + Change},
        {"everyone may take it over", L"O:" + Me + L"D:P" + Ours + L"(A;;0x1a00a9;;;WD)",
         Lets + "S-1-1-0" + Change},
        {"the users by a generic right", L"O:" + Me + L"D:P" + Ours + L"(A;;GA;;;BU)",
         Lets + "S-1-5-32-545" + Change},
        {"owned by another", L"O:WDD:P" + Ours, "the folder F belongs to another user (S-1-1-0)"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        PSECURITY_DESCRIPTOR Sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(C.Sddl.c_str(), SDDL_REVISION_1, &Sd,
                                                                         nullptr));
        std::string Why;
        const bool Kept = trust::DescriptorKeepsOthersOut(Sd, "F", Why);
        LocalFree(Sd);
        EXPECT_EQ(Kept, C.Why.empty()) << Why;
        if (!C.Why.empty()) {
            EXPECT_EQ(Why, C.Why);
        }
    }
    // No list at all (Wine's parser makes an empty one of "NO_ACCESS_CONTROL"): anyone may do anything.
    SECURITY_DESCRIPTOR Open;
    ASSERT_TRUE(InitializeSecurityDescriptor(&Open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&Open, TRUE, nullptr, FALSE));
    PSECURITY_DESCRIPTOR Owned = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW((L"O:" + Me).c_str(), SDDL_REVISION_1,
                                                                     &Owned, nullptr));
    PSID Owner = nullptr;
    BOOL Defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(Owned, &Owner, &Defaulted));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&Open, Owner, FALSE));
    std::string Why;
    EXPECT_FALSE(trust::DescriptorKeepsOthersOut(&Open, "F", Why));
    EXPECT_EQ(Why, "the folder F has no access list: anyone may change it");
    LocalFree(Owned);
}

// Under Wine a folder's list is its Unix permissions, read back: a list that lets everyone write
// makes the folder world-writable, and the walk reads that back from every folder on the way.
TEST(TrustInstallerDownload, AFolderAboveThatEveryoneMayChangeNamesNothing) {
    const std::string Signed = ReadFile(F().Path("signed.exe"));
    varkelo::test::TTempDir Tree("varkelo-path");
    const std::wstring Me = CurrentUserSid();
    ASSERT_FALSE(Me.empty());
    auto Folder = [&](const std::string& Name, const std::wstring& Others) {
        const std::wstring W = varkelo::test::PathOf(Tree.File(Name)).wstring();
        ASSERT_TRUE(CreateDirectoryW(W.c_str(), nullptr)) << Name;
        PSECURITY_DESCRIPTOR Sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            (L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + Me + L")" + Others).c_str(),
            SDDL_REVISION_1, &Sd, nullptr));
        BOOL Present = FALSE, Defaulted = FALSE;
        PACL Dacl = nullptr;
        GetSecurityDescriptorDacl(Sd, &Present, &Dacl, &Defaulted);
        const DWORD Set = SetNamedSecurityInfoW(
            const_cast<wchar_t*>(W.c_str()), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, Dacl, nullptr);
        LocalFree(Sd);
        ASSERT_EQ(Set, DWORD(ERROR_SUCCESS)) << Name;
    };
    Folder("good", L"(A;OICI;0x1200a9;;;WD)");
    Folder("shared", L"(A;OICI;FA;;;WD)");
    Folder("shared/mine", L"(A;OICI;0x1200a9;;;WD)");
    const std::wstring Shared = varkelo::test::PathOf(Tree.File("shared")).wstring();
    wchar_t Full[1024];
    const DWORD N = GetFullPathNameW(Shared.c_str(), 1024, Full, nullptr);
    ASSERT_GT(N, 0u);

    const TRun Good = Download(std::vector<TBody>{{Signed, 200, true}}, Tree.File("good"));
    EXPECT_TRUE(Good.Verdict.Verified) << Good.Verdict.Reason;
    EXPECT_TRUE(ReadFile(Tree.File("good/installer.exe")) == Signed);

    const TRun Refused = Download(std::vector<TBody>{{Signed, 200, true}}, Tree.File("shared/mine"));
    EXPECT_FALSE(Refused.Verdict.Verified);
    EXPECT_EQ(Refused.Verdict.Reason, "the folder " + WideToUtf8(std::wstring(Full, N)) +
                                          " lets S-1-1-0 delete or rename its entries or change its access");
    EXPECT_TRUE(NothingNamed(Refused.Left));
    EXPECT_FALSE(std::filesystem::exists(varkelo::test::PathOf(Tree.File("shared/mine/installer.exe"))));
}

// Once the file has its name, the name must lead to that very file: asked directly.
TEST(TrustInstallerDownload, TheNameGivenMustLeadToTheFileHeld) {
    varkelo::test::TTempDir Tree("varkelo-path");
    const std::string Held = Tree.File("installer.exe"), Other = Tree.File("other.exe");
    varkelo::test::WriteFile(Held, "held");
    varkelo::test::WriteFile(Other, "other");
    std::string Why;
    const std::unique_ptr<trust::TFileHandle> File = trust::OpenFileHandle(Held, Why);
    ASSERT_TRUE(File) << Why;
    EXPECT_TRUE(trust::PathKeepsOthersOut(Held, File.get(), Why)) << Why;
    EXPECT_TRUE(trust::PathKeepsOthersOut(Tree.File("free.exe"), nullptr, Why)) << Why;
    EXPECT_FALSE(trust::PathKeepsOthersOut(Tree.File("free.exe"), File.get(), Why));
    EXPECT_FALSE(trust::PathKeepsOthersOut(Other, File.get(), Why));
    EXPECT_EQ(Why, Other + " no longer leads to the file checked");
}

#endif

// The Windows build's updater as a process under Wine: the test build of varkelo-updater.exe in
// the build's Wine prefix (null display driver: its window exists and nothing is drawn, so there
// is no separate headless mode), a loopback server on the build machine at its fixed port, and
// the marker program as the installer. A launch is seen only by the marker the opened program
// writes beside itself ("<file>.opened", holding the path it was started as).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/E2EHttps.h"
#include "tests/e2e/E2ERun.h"
#include "tests/e2e/E2EServer.h"
#include "tests/e2e/win/host/WineE2E.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varkelo::test;

namespace {

const std::string DefaultName = "Varkelo\xe6\x96\xb0.exe";  // Varkelo新.exe
// The marker is a bounded wait. Under Wine the opened program writes its marker about 650 ms
// after the shell call; a case that must launch nothing waits this long after the updater's end
// before it says no marker came.
constexpr auto MarkerLimit = 20s;
constexpr auto NoMarkerWait = 4s;

class WineE2ETest : public TWineE2ETest {
protected:
    // Runs the updater (Program) with these words on its command line.
    TRun Run(std::vector<std::string> Args, const char* Program = E2E_UPDATER) {
        Args.insert(Args.begin(), Program);
        return Wine(std::move(Args));
    }
};

TEST_F(WineE2ETest, SignedInstallerIsDownloadedVerifiedAndOpened) {
    const std::string Installer = Fixture("signed.exe");
    fs::create_directory(Work / "my folder");
    struct Case {
        const char* Name;
        std::vector<std::string> Args;  // words of the command line
        fs::path File;
    } Cases[] = {
        {"a plain path", {WindowsPath(Work / "new.exe")}, Work / "new.exe"},
        // Blanks, a Latin letter with an accent and CJK letters; wine64 quotes the word.
        {"blanks and non-ASCII letters, quoted",
         {WindowsPath(Work / "my folder" / "Varkelo \xe6\x96\xb0\xe7\x89\x88 \xc3\xa9.exe")},
         Work / "my folder" / "Varkelo \xe6\x96\xb0\xe7\x89\x88 \xc3\xa9.exe"},
        // The same kind of name as several words: the remainder of the command line is taken whole.
        {"blanks, unquoted",
         {WindowsPath(Work / "my"), "folder\\Varkelo", "\xe6\x96\xb0.exe"},
         Work / "my folder" / "Varkelo \xe6\x96\xb0.exe"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TServer Server(Ok(Installer));
        ASSERT_TRUE(Server.Listening());
        TRun R = Run(C.Args);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Marker(C.File, MarkerLimit), WindowsPath(C.File));
        EXPECT_TRUE(SameBytes(ReadFile(C.File), Installer));
        ASSERT_EQ(Server.Requests().size(), 1u);
        const std::string Request = Server.Requests()[0];
        EXPECT_EQ(Request.substr(0, Request.find("\r\n")), "GET " + RequestPath + " HTTP/1.0");
    }
}

TEST_F(WineE2ETest, NoPathMeansTheDefaultNameInTheCurrentFolder) {
    const std::string Installer = Fixture("signed.exe");
    WriteFile(Work / DefaultName, "the old version");
    bool ExistedAtRequest = true;
    TServer Server([&](int Fd, const std::string&, int) {
        ExistedAtRequest = fs::exists(Work / DefaultName);
        SendAll(Fd, Ok(Installer));
    });
    ASSERT_TRUE(Server.Listening());
    TRun R = Run({});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_FALSE(ExistedAtRequest);
    EXPECT_EQ(Marker(Work / DefaultName, MarkerLimit), WindowsPath(Work / DefaultName));
    EXPECT_TRUE(SameBytes(ReadFile(Work / DefaultName), Installer));
}

TEST_F(WineE2ETest, WhatIsNotThePublishersProgramIsNeverOpened) {
    // Each is the marker program, which would leave its marker if it were opened. Only a
    // verified file may stay under the installer's name.
    struct Case {
        const char* Name;
        std::string Body;
        std::string Says = "";  // the line on standard error where the check itself refused it
    } Cases[] = {
        {"unsigned", Fixture("unsigned.exe")},
        {"tampered after signing", Fixture("tampered.exe"),
         "varkelo-updater: installer refused: image hash differs"},
        {"another publisher", Fixture("other.exe"),
         "varkelo-updater: installer refused: signer is not the publisher"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_GT(C.Body.size(), 1000u);
        TServer Server(Ok(C.Body));
        ASSERT_TRUE(Server.Listening());
        const fs::path Target = Work / (std::string(C.Name) + ".exe");
        TRun R = Run({WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Server.Connections(), 1);
        EXPECT_EQ(Marker(Target, NoMarkerWait), "");
        EXPECT_FALSE(fs::exists(Target));
        if (!C.Says.empty()) {
            EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
        }
    }
}

TEST_F(WineE2ETest, AProductWithAVersionOpensOnlyANewerInstallerAndSaysWhyNot) {
    // The marker with version information from the resource compiler, signed by the publisher.
    struct Case {
        const char* File;
        bool Opened;
        const char* Says;  // the line on standard error
    } Cases[] = {
        {"v1.2.3.6.exe", true, ""},
        {"v1.2.3.4.exe", false,
         "varkelo-updater: installer refused: the installer's version 1.2.3.4 is not newer than 1.2.3.5, "
         "this product's\n"},
        {"v1.2.3.5.exe", false,
         "varkelo-updater: installer refused: the installer's version 1.2.3.5 is not newer than 1.2.3.5, "
         "this product's\n"},
        {"signed.exe", false,
         "varkelo-updater: installer refused: the installer has no version (no resource directory): nothing "
         "shows it is newer than 1.2.3.5\n"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Installer = Fixture(C.File);
        TServer Server(Ok(Installer));
        ASSERT_TRUE(Server.Listening());
        const fs::path Target = Work / (std::string("for-") + C.File);
        WriteFile(Target, "the old version");
        TRun R = Run({WindowsPath(Target)}, E2E_UPDATER_VERSIONED);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Server.Connections(), 1);
        if (C.Opened) {
            EXPECT_EQ(Marker(Target, MarkerLimit), WindowsPath(Target));
            EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        } else {
            EXPECT_EQ(Marker(Target, NoMarkerWait), "");
            EXPECT_FALSE(fs::exists(Target));  // neither the old file nor the refused one
            EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
        }
    }
}

TEST_F(WineE2ETest, AFolderAboveThatEveryoneMayChangeOpensNothingAndSaysWhich) {
    // Wine shows a folder every Unix user may write as one that everyone may change.
    const fs::path Shared = Work / "shared";
    fs::create_directories(Shared / "mine");
    fs::permissions(Shared, fs::perms::all);
    TServer Server(Ok(Fixture("signed.exe")));
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Shared / "mine" / "new.exe";
    TRun R = Run({WindowsPath(Target)});
    fs::permissions(Shared, fs::perms::owner_all);
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Marker(Target, NoMarkerWait), "");
    EXPECT_FALSE(fs::exists(Target));
    EXPECT_NE(R.Output.find("varkelo-updater: installer refused: the folder " + WindowsPath(Shared) +
                            " lets S-1-1-0 delete or rename its entries or change its access"),
              std::string::npos)
        << R.Output;
}

TEST_F(WineE2ETest, FailedDownloadLeavesNoFileAndOpensNothing) {
    const std::string Installer = Fixture("signed.exe");
    // A reset after half the body: an abortive close, with no end of stream before it. The
    // connection is closed here by putting a fresh socket in its place, so that the server's
    // own shutdown and close afterwards send nothing.
    const auto Reset = [&](int Fd, const std::string&, int) {
        SendAll(Fd, Ok(Installer).substr(0, Ok(Installer).size() - Installer.size() / 2));
        linger L{1, 0};
        setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
        const int Spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Spare >= 0) {
            dup2(Spare, Fd);
            close(Spare);
        }
    };
    struct Case {
        const char* Name;
        bool Serve;  // false: nothing listens, the connection is refused
    } Cases[] = {{"refused", false}, {"reset mid-body", true}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::unique_ptr<TServer> Server;
        if (C.Serve) {
            Server = std::make_unique<TServer>(Reset);
            ASSERT_TRUE(Server->Listening());
        }
        // A file from before: the updater deletes it first, and what it wrote is deleted too.
        const fs::path Target = Work / (std::string(C.Name) + ".exe");
        WriteFile(Target, Installer);
        TRun R = Run({WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        if (Server) {
            // Each further request is reset too, unless the first reset took every byte with it.
            EXPECT_GE(Server->Connections(), 1);
            EXPECT_LE(Server->Connections(), 6);
        }
        EXPECT_EQ(Marker(Target, NoMarkerWait), "");
        EXPECT_FALSE(fs::exists(Target));
    }
}

TEST_F(WineE2ETest, ASignedInstallerOverALinkThatDropsThreeTimesIsResumedAndOpened) {
    const std::string Installer = Fixture("signed.exe");
    const size_t L = Installer.size();
    TServer Server(DroppingLink(Installer, {L / 4, L / 2, 3 * L / 4}));
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Work / "new.exe";
    TRun R = Run({WindowsPath(Target)});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(
        Has(R.Output, ResumeLine(L / 4, L, 1) + ResumeLine(L / 2, L, 2) + ResumeLine(3 * L / 4, L, 3)))
        << R.Output;
    EXPECT_EQ(Marker(Target, MarkerLimit), WindowsPath(Target));
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    const std::vector<std::string> Requests = Server.Requests();
    ASSERT_EQ(Requests.size(), 4u);
    EXPECT_EQ(Requests[0], DirectRequest);
    const std::string Plain = DirectRequest.substr(0, DirectRequest.size() - 2);
    EXPECT_EQ(Requests[2], Plain + "Range: bytes=" + std::to_string(L / 2) + "-\r\nIf-Range: \"v1\"\r\n\r\n");
}

TEST_F(WineE2ETest, ARestFromAnotherBuildIsRefusedByTheCheckWithNothingLeft) {
    const std::string Installer = Fixture("signed.exe");
    const size_t L = Installer.size();
    // The rest from another build of the same size: one byte of its image differs.
    std::string Other = Installer;
    Other[L / 2 + 16] = static_cast<char>(Other[L / 2 + 16] ^ 0x20);
    TServer Server(DroppingLink(Installer, {L / 2}, Other));
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Work / "new.exe";
    TRun R = Run({WindowsPath(Target)});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(Has(R.Output, ResumeLine(L / 2, L, 1))) << R.Output;
    EXPECT_EQ(Server.Connections(), 2);
    EXPECT_EQ(Marker(Target, NoMarkerWait), "");
    EXPECT_FALSE(fs::exists(Target));
    EXPECT_TRUE(fs::is_empty(Work));
}

// ---- over https, from nginx on the build machine ----------------------------------------------

TEST_F(WineE2ETest, SignedInstallerOverHttpsAndThroughARedirectToHttpsIsOpened) {
    auto Server = HttpsServer(Dir);
    ASSERT_TRUE(Server->Running()) << Server->Log();
    struct Case {
        const char* Name;
        const char* Program;
        const char* File;
    } Cases[] = {
        {"https", E2E_UPDATER_HTTPS, "direct.exe"},
        // nginx answers plain http on its TLS port with a redirect to https there.
        {"http redirected to https", E2E_UPDATER, "redirected.exe"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const fs::path Target = Work / C.File;
        TRun R = Run({WindowsPath(Target)}, C.Program);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Marker(Target, MarkerLimit), WindowsPath(Target));
        EXPECT_TRUE(SameBytes(ReadFile(Target), Fixture("signed.exe")));
    }
}

TEST_F(WineE2ETest, RefusedHttpsLeavesNoFileAndOpensNothing) {
    for (const TRefusedHttps& C : RefusedHttpsCases()) {
        SCOPED_TRACE(C.Name);
        fs::remove_all(Dir / "nginx");
        auto Server = HttpsServer(Dir, C.Cert, C.Directives);
        ASSERT_TRUE(Server->Running()) << Server->Log();
        const fs::path Target = Work / "new.exe";
        TRun R = Run({WindowsPath(Target)}, E2E_UPDATER_HTTPS);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Marker(Target, NoMarkerWait), "");
        EXPECT_FALSE(fs::exists(Target));
    }
}

}  // namespace

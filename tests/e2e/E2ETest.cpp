// The built updater as a process: a loopback server on its fixed port, a stub opener on PATH
// that records what it was given, and each case both headless and in a window on Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2EHttps.h"
#include "tests/e2e/E2ERun.h"
#include "tests/e2e/E2EServer.h"
#include "tests/platform/ui/XTestKit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varkelo::test;

namespace {

const std::string Caption = "Varkelo\xe5\x8d\x87\xe7\xba\xa7";                        // Varkelo升级
const std::string DefaultName = "Varkelo\xe6\x96\xb0.exe";                            // Varkelo新.exe
const std::string SpeedText = "\xe7\xbd\x91\xe9\x80\x9f";                             // 网速
const std::string SizeText = "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f";      // 文件大小
const std::string ProgressText = "\xe4\xb8\x8b\xe8\xbd\xbd\xe8\xbf\x9b\xe5\xba\xa6";  // 下载进度

// The value of the request's Host line ("" when it has none).
std::string HostOf(const std::string& Request) {
    const size_t At = Request.find("\r\nHost: ");
    if (At == std::string::npos) return "";
    const size_t From = At + 8;
    return Request.substr(From, Request.find("\r\n", From) - From);
}

const std::string ServedHost = "127.0.0.1:" + std::to_string(E2E_PORT);

class E2ETest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The port is fixed, so test runs of other build folders would meet on it.
        ASSERT_TRUE(LockE2EPort(E2E_PORT, PortLock, 240s)) << "port lock held too long";
        fs::create_directory(Dir / "work");
        // The opener records its argument and a copy of the file it was given.
        WriteOpenerStub(Dir / "bin");
        Record = Dir / "opened";
        if (GetParam()) {
            Xvfb = std::make_unique<TXvfb>();
            ASSERT_TRUE(Xvfb->Running()) << "Xvfb did not start";
        }
    }
    void TearDown() override {
        Child.Kill();
        Xvfb.reset();
        std::error_code Ec;
        // Back to the owner, so that the folder can be removed whatever a case changed.
        fs::permissions(Dir, fs::perms::owner_all, Ec);
        if (PortLock >= 0) close(PortLock);
    }

    // Starts the updater in Dir/work with the stub opener first on PATH. Its standard input is
    // the write end of a lineage pipe, which the updater's opener inherits too.
    void Start(std::vector<std::string> Args, const char* Program = E2E_UPDATER) {
        std::vector<std::string> Add;
        if (Xvfb) Add.push_back("DISPLAY=" + Xvfb->DisplayName());
        Args.insert(Args.begin(), Program);
        Lineage = std::make_unique<TLineage>();
        Started = std::chrono::steady_clock::now();
        const bool Spawned = Child.Spawn(Args, UpdaterEnvironment(Dir / "bin", Record, Add), Dir / "work",
                                         Dir / "output", Lineage->ChildEnd());
        Lineage->CloseChildEnd();
        ASSERT_TRUE(Spawned);
    }
    // Waits for the updater to end (at most Limit).
    TRun Wait(std::chrono::seconds Limit = 60s) { return Finish(Child, Limit, Dir / "output"); }
    // True once the updater has ended; it is left to Wait to collect.
    bool Exited() { return Child.Exited(); }
    TRun Run(std::vector<std::string> Args, const char* Program = E2E_UPDATER) {
        Start(std::move(Args), Program);
        return Wait();
    }
    // What the opener was handed; empty when it never ran. The updater does not wait for the
    // opener, so this waits (after the updater's end) until whatever it started has ended too.
    std::string Opened() {
        EXPECT_TRUE(Lineage && Lineage->Ended(60000)) << "something the updater started still runs";
        return fs::exists(Record) ? ReadFile(Record) : std::string();
    }
    // For cases that must open nothing.
    std::string NothingOpened() { return Opened(); }
    std::string OpenedBytes() { return ReadFile(Record.string() + ".file"); }

    TTempDir Tmp{"e2e_test"};
    fs::path Dir = Tmp.Path(), Record;
    TChildProcess Child;
    std::chrono::steady_clock::time_point Started;  // when the updater was spawned
    int PortLock = -1;
    std::unique_ptr<TLineage> Lineage;  // of the updater's standard input (see Start)
    std::unique_ptr<TXvfb> Xvfb;
};

INSTANTIATE_TEST_SUITE_P(Modes, E2ETest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Window" : "Headless"; });

TEST_P(E2ETest, SignedInstallerIsDownloadedVerifiedAndOpened) {
    const std::string Installer = Fixture("signed.exe");
    std::atomic<int64_t> RequestAfterMs{-1};
    TServer Server([&](int Fd, const std::string&, int) {
        RequestAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Started)
                .count();
        SendAll(Fd, Ok(Installer));
    });
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
    EXPECT_TRUE(SameBytes(OpenedBytes(), Installer));
    ASSERT_EQ(Server.Requests().size(), 1u);
    const std::string Request = Server.Requests()[0];
    EXPECT_EQ(Request.substr(0, Request.find("\r\n")), "GET " + RequestPath + " HTTP/1.0");
    // The window's timer starts the download about one second after start.
    EXPECT_GE(RequestAfterMs, 800);
    EXPECT_LE(RequestAfterMs, 3000);
}

TEST_P(E2ETest, ExistingTargetIsDeletedBeforeTheRequest) {
    const std::string Installer = Fixture("signed.exe");
    const fs::path Target = Dir / "work" / "new.exe";
    std::ofstream(Target) << "the old version";
    bool ExistedAtRequest = true;
    TServer Server([&](int Fd, const std::string&, int) {
        ExistedAtRequest = fs::exists(Target);
        SendAll(Fd, Ok(Installer));
    });
    ASSERT_TRUE(Server.Listening());
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_FALSE(ExistedAtRequest);
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
}

TEST_P(E2ETest, NoPathMeansTheDefaultNameInTheCurrentFolder) {
    const std::string Installer = Fixture("signed.exe");
    std::ofstream(Dir / "work" / DefaultName) << "the old version";
    bool ExistedAtRequest = true;
    TServer Server([&](int Fd, const std::string&, int) {
        ExistedAtRequest = fs::exists(Dir / "work" / DefaultName);
        SendAll(Fd, Ok(Installer));
    });
    ASSERT_TRUE(Server.Listening());
    TRun R = Run({});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_FALSE(ExistedAtRequest);
    EXPECT_TRUE(SameBytes(ReadFile(Dir / "work" / DefaultName), Installer));
    // Opened by its relative name, made unmistakable as a path.
    EXPECT_EQ(Opened(), "./" + DefaultName);
    EXPECT_TRUE(SameBytes(OpenedBytes(), Installer));
}

TEST_P(E2ETest, PathWithBlanksWhetherOneArgumentOrSeveral) {
    const std::string Installer = Fixture("signed.exe");
    fs::create_directory(Dir / "work" / "my folder");
    TServer Server(Ok(Installer));
    ASSERT_TRUE(Server.Listening());
    struct Case {
        std::vector<std::string> Args;
        std::string File;
    } Cases[] = {
        {{"my folder/new  file.exe"}, "my folder/new  file.exe"},
        {{"my", "folder/split", "name.exe"}, "my folder/split name.exe"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File);
        fs::remove(Record);
        TRun R = Run(C.Args);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_TRUE(SameBytes(ReadFile(Dir / "work" / C.File), Installer));
        EXPECT_EQ(Opened(), "./" + C.File);
    }
}

TEST_P(E2ETest, WhatIsNotThePublishersProgramIsNeverOpenedAndLeavesNoFile) {
    const std::string Signed = Fixture("signed.exe");
    const std::string Forged = [&] {
        std::string F = Signed;
        F[F.size() / 2] = static_cast<char>(F[F.size() / 2] ^ 1);  // one bit of the signed image
        return F;
    }();
    struct Case {
        const char* Name;
        std::string Answer;
        int Requests = 1;
        std::string Says = "";  // the line on standard error where the check itself refused it
    } Cases[] = {
        {"404 with a body", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
        {"unsigned", Ok(Fixture("unsigned.exe"))},
        {"another publisher", Ok(Fixture("other.exe")), 1,
         "varkelo-updater: installer refused: signer is not the publisher\n"},
        {"forged", Ok(Forged), 1, "varkelo-updater: installer refused: image hash differs\n"},
        // Every further request is cut the same way: one request and five more.
        {"cut short",
         "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Signed.size()) + "\r\n\r\n" +
             Signed.substr(0, Signed.size() / 2),
         6},
        {"signed, with bytes appended", Ok(Signed + "MZ")},
        {"empty", Ok("")},
        {"empty, without a length", "HTTP/1.0 200 OK\r\n\r\n"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TServer Server(C.Answer);
        ASSERT_TRUE(Server.Listening());
        fs::remove(Record);
        const fs::path Target = Dir / "work" / "new.exe";
        std::ofstream(Target) << "the old version";
        TRun R = Run({Target.string()});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Server.Connections(), C.Requests);
        EXPECT_EQ(NothingOpened(), "");
        // Nothing under the installer's name, nor anything else of the download's.
        EXPECT_TRUE(fs::is_empty(Dir / "work"));
        if (!C.Says.empty()) {
            EXPECT_TRUE(Has(R.Output, C.Says)) << R.Output;
        }
    }
}

TEST_P(E2ETest, AProductWithAVersionOpensOnlyANewerInstallerAndSaysWhyNot) {
    const struct {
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
        {"badversion.exe", false,
         "varkelo-updater: installer refused: the installer's version resource is malformed "
         "(VS_FIXEDFILEINFO has a wrong signature): nothing shows it is newer than 1.2.3.5\n"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.File);
        const std::string Installer = Fixture(C.File);
        TServer Server(Ok(Installer));
        ASSERT_TRUE(Server.Listening());
        fs::remove(Record);
        const fs::path Target = Dir / "work" / "new.exe";
        std::ofstream(Target) << "the old version";
        TRun R = Run({Target.string()}, E2E_UPDATER_VERSIONED);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Server.Connections(), 1);
        if (C.Opened) {
            EXPECT_EQ(Opened(), Target.string());
            EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
            fs::remove(Target);
        } else {
            EXPECT_EQ(NothingOpened(), "");
            EXPECT_TRUE(fs::is_empty(Dir / "work"));  // neither the old file nor the refused one
            // Its one line (a sanitizer's report may follow).
            EXPECT_EQ(R.Output.substr(0, R.Output.find('\n') + 1), C.Says) << R.Output;
            EXPECT_EQ(R.Output.find("varkelo-updater:", 1), std::string::npos) << R.Output;
        }
    }
}

TEST_P(E2ETest, ASignedInstallerOverALinkThatDropsThreeTimesIsResumedAndOpened) {
    const std::string Installer = Fixture("big.exe");
    const size_t L = Installer.size();
    TServer Server(DroppingLink(Installer, {L / 4, L / 2, 3 * L / 4}));
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    const std::string Lines = ResumeLine(L / 4, L, 1) + ResumeLine(L / 2, L, 2) + ResumeLine(3 * L / 4, L, 3);
    // These three lines and nothing more of ours (a sanitizer's report may follow).
    EXPECT_EQ(R.Output.substr(0, Lines.size()), Lines) << R.Output;
    EXPECT_EQ(R.Output.find("varkelo-updater:", Lines.size()), std::string::npos) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
    const std::vector<std::string> Requests = Server.Requests();
    ASSERT_EQ(Requests.size(), 4u);
    EXPECT_EQ(Requests[0], DirectRequest);
    const std::string Plain = DirectRequest.substr(0, DirectRequest.size() - 2);
    EXPECT_EQ(Requests[1], Plain + "Range: bytes=" + std::to_string(L / 4) + "-\r\nIf-Range: \"v1\"\r\n\r\n");
    EXPECT_EQ(Requests[3],
              Plain + "Range: bytes=" + std::to_string(3 * L / 4) + "-\r\nIf-Range: \"v1\"\r\n\r\n");
}

TEST_P(E2ETest, ARestFromAnotherBuildIsRefusedByTheCheckWithNothingLeft) {
    const std::string Installer = Fixture("big.exe");
    const size_t L = Installer.size();
    // The rest from another build of the same size: one byte of its code differs.
    std::string Other = Installer;
    Other[L / 2 + 4096] = static_cast<char>(Other[L / 2 + 4096] ^ 0x20);
    TServer Server(DroppingLink(Installer, {L / 2}, Other));
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    // The one resume, and then only what a refusal says.
    EXPECT_EQ(R.Output.rfind(ResumeLine(L / 2, L, 1), 0), 0u) << R.Output;
    EXPECT_EQ(R.Output.find("resuming", ResumeLine(L / 2, L, 1).size()), std::string::npos) << R.Output;
    EXPECT_EQ(Server.Connections(), 2);
    EXPECT_EQ(NothingOpened(), "");
    EXPECT_TRUE(fs::is_empty(Dir / "work"));
}

TEST_P(E2ETest, AKillWhileTheRestArrivesLeavesNothing) {
    const std::string Installer = Fixture("big.exe");
    const size_t L = Installer.size();
    std::promise<void> RestFlowing;
    const auto Drop = DroppingLink(Installer, {L / 2});
    TServer* Serving = nullptr;
    TServer Server([&](int Fd, const std::string& Request, int Index) {
        if (Index == 0) return Drop(Fd, Request, Index);
        // Half of the rest, then the test kills the updater; held until its end closes the connection.
        const size_t From = L / 2, Half = From + (L - From) / 2;
        SendAll(Fd, "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(From) + "-" +
                        std::to_string(L - 1) + "/" + std::to_string(L) + "\r\nContent-Length: " +
                        std::to_string(L - From) + "\r\n\r\n" + Installer.substr(From, Half - From));
        RestFlowing.set_value();
        char Byte;
        while (!Serving->Stopping()) {
            pollfd P{Fd, POLLIN, 0};
            if (poll(&P, 1, 50) > 0 && recv(Fd, &Byte, 1, 0) <= 0) return;
        }
    });
    Serving = &Server;
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Dir / "work" / "new.exe";
    Start({Target.string()});
    ASSERT_EQ(RestFlowing.get_future().wait_for(60s), std::future_status::ready);
    Child.Kill();
    Server.Stop();
    EXPECT_EQ(NothingOpened(), "");
    // Neither the installer's name nor a fresh file of the download's.
    EXPECT_TRUE(fs::is_empty(Dir / "work"));
}

TEST_P(E2ETest, AFolderOnTheWayThatOthersMayChangeOpensNothingAndSaysWhich) {
    // Every user may rename or replace what is in it: the name could lead elsewhere by the open.
    const fs::path Shared = Dir / "work" / "shared";
    fs::create_directories(Shared / "mine");
    fs::permissions(Shared, fs::perms::all);
    TServer Server(Ok(Fixture("signed.exe")));
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Shared / "mine" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(NothingOpened(), "");
    EXPECT_FALSE(fs::exists(Target));
    EXPECT_TRUE(Has(R.Output, "varkelo-updater: installer refused: the folder " + Shared.string() +
                                  " is writable by every user\n"))
        << R.Output;
}

TEST_P(E2ETest, ConnectionRefusedLeavesNoFileAndOpensNothing) {
    // Nothing listens on the port.
    const fs::path Target = Dir / "work" / "new.exe";
    std::ofstream(Target) << "the old version";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_FALSE(fs::exists(Target));
    EXPECT_EQ(NothingOpened(), "");
}

TEST_P(E2ETest, HostThatCannotBeResolvedLeavesNoFileAndOpensNothing) {
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()}, E2E_UPDATER_NOHOST);
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_FALSE(fs::exists(Target));
    EXPECT_EQ(NothingOpened(), "");
}

TEST_P(E2ETest, RedirectToASecondPathEndsWithItsBody) {
    const std::string Installer = Fixture("signed.exe");
    // The 307 comes from a server that builds an absolute Location from the Host line, as many
    // do: it leads back to this port only when the line names it.
    struct Case {
        const char* Status;
        bool Absolute;
    } Cases[] = {{"301 Moved Permanently", false}, {"302 Found", false}, {"307 Temporary Redirect", true}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Status);
        TServer Server([&](int Fd, const std::string& Request, int Index) {
            const std::string Location =
                (C.Absolute ? "http://" + HostOf(Request) : "") + "/mirror/Varkelo.exe";
            if (Index == 0)
                SendAll(Fd, std::string("HTTP/1.0 ") + C.Status + "\r\nLocation: " + Location +
                                "\r\nContent-Length: 5\r\n\r\nmoved");
            else
                SendAll(Fd, Ok(Installer));
        });
        ASSERT_TRUE(Server.Listening());
        fs::remove(Record);
        const fs::path Target = Dir / "work" / "new.exe";
        TRun R = Run({Target.string()});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        ASSERT_EQ(Server.Requests().size(), 2u);
        EXPECT_EQ(Server.Requests()[1].substr(0, Server.Requests()[1].find("\r\n")),
                  "GET /mirror/Varkelo.exe HTTP/1.0");
        EXPECT_EQ(HostOf(Server.Requests()[0]), ServedHost);
        EXPECT_EQ(HostOf(Server.Requests()[1]), ServedHost);
        EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        EXPECT_EQ(Opened(), Target.string());
    }
}

TEST_P(E2ETest, RedirectChainThrough303And307And308EndsWithTheSignedFileOpened) {
    const std::string Installer = Fixture("signed.exe");
    TServer Server([&](int Fd, const std::string& Request, int Index) {
        const std::string Here = "http://" + HostOf(Request);
        if (Index == 0)
            SendAll(Fd, "HTTP/1.0 303 See Other\r\nLocation: " + Here +
                            "/a/Varkelo.exe\r\nContent-Length: 0\r\n\r\n");
        else if (Index == 1)
            SendAll(Fd,
                    "HTTP/1.0 307 Temporary Redirect\r\nLocation: " + Here + "/b/Varkelo.exe\r\n\r\nmoved");
        else if (Index == 2)
            SendAll(Fd,
                    "HTTP/1.0 308 Permanent Redirect\r\nLocation: /c/Varkelo.exe\r\nContent-Length: "
                    "5\r\n\r\nmoved");
        else
            SendAll(Fd, Ok(Installer));
    });
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    const std::vector<std::string> Requests = Server.Requests();
    ASSERT_EQ(Requests.size(), 4u);
    const char* Paths[] = {"/downloads/products/Varkelo.exe", "/a/Varkelo.exe", "/b/Varkelo.exe",
                           "/c/Varkelo.exe"};
    for (size_t I = 0; I < Requests.size(); ++I) {
        EXPECT_EQ(Requests[I].substr(0, Requests[I].find("\r\n")),
                  std::string("GET ") + Paths[I] + " HTTP/1.0");
        EXPECT_EQ(HostOf(Requests[I]), ServedHost);
    }
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
    EXPECT_TRUE(SameBytes(OpenedBytes(), Installer));
}

// The whole signed file, then the server keeps the connection open until the test ends: the
// announced length ends the download, which is checked and opened long before the time-out.
TEST_P(E2ETest, ACompleteBodyOnAConnectionThatStaysOpenIsVerifiedAndOpened) {
    const std::string Installer = Fixture("signed.exe");
    TServer Server([&](int Fd, const std::string&, int) {
        SendAll(Fd, Ok(Installer));
        while (!Server.Stopping()) std::this_thread::sleep_for(20ms);
    });
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Server.Connections(), 1);
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
    EXPECT_TRUE(SameBytes(OpenedBytes(), Installer));
}

TEST_P(E2ETest, TargetThatIsAFolderIsLeftAloneAndNothingOpened) {
    const std::string Installer = Fixture("signed.exe");
    const fs::path Target = Dir / "work" / "folder.exe";
    fs::create_directory(Target);
    std::ofstream(Target / "keep.txt") << "kept";
    TServer Server(Ok(Installer));
    ASSERT_TRUE(Server.Listening());
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(fs::is_directory(Target));
    EXPECT_EQ(ReadFile(Target / "keep.txt"), "kept");
    EXPECT_EQ(NothingOpened(), "");
}

TEST_P(E2ETest, DanglingLinkAtTheTargetIsReplacedNotWrittenThrough) {
    const std::string Installer = Fixture("signed.exe");
    const fs::path Target = Dir / "work" / "new.exe", Elsewhere = Dir / "elsewhere.exe";
    fs::create_symlink(Elsewhere, Target);
    TServer Server(Ok(Installer));
    ASSERT_TRUE(Server.Listening());
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_FALSE(fs::exists(Elsewhere));
    EXPECT_FALSE(fs::is_symlink(Target));
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
}

TEST_P(E2ETest, QuotedPathIsTakenLiterallyAndFails) {
    const std::string Installer = Fixture("signed.exe");
    TServer Server(Ok(Installer));
    ASSERT_TRUE(Server.Listening());
    // The quotes are part of the name, whose folder does not exist.
    const std::string Quoted = "\"" + (Dir / "work" / "no such folder" / "new.exe").string() + "\"";
    TRun R = Run({Quoted});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(NothingOpened(), "");
}

// ---- headless only ------------------------------------------------------------------------

class E2EHeadlessTest : public E2ETest {};
INSTANTIATE_TEST_SUITE_P(Modes, E2EHeadlessTest, ::testing::Values(false),
                         [](const auto&) { return "Headless"; });

TEST_P(E2EHeadlessTest, OldInstallerThatCannotBeReplacedIsNotOpenedAfterAFailedDownload) {
    // The updater runs as nobody in a folder of root's, so it can neither delete nor overwrite
    // the old, validly signed installer there.
    if (getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    const std::string Old = Fixture("signed.exe");
    const fs::path Target = Dir / "work" / "new.exe";
    std::ofstream(Target, std::ios::binary) << Old;
    fs::permissions(Dir, fs::perms::all);  // the opener's record is written here
    fs::permissions(Dir / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(Dir / "bin" / "xdg-open", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
    TServer Server(Ok(Fixture("other.exe")));
    ASSERT_TRUE(Server.Listening());
    Start({"--reuid=65534", "--regid=65534", "--clear-groups", E2E_UPDATER, Target.string()},
          "/usr/bin/setpriv");
    TRun R = Wait();
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Server.Connections(), 1);
    EXPECT_TRUE(SameBytes(ReadFile(Target), Old));
    EXPECT_EQ(NothingOpened(), "");
}

// ---- in a window only ---------------------------------------------------------------------

class E2EWindowTest : public E2ETest {
protected:
    void TearDown() override {
        // Stopped before the pointer is cleared: its handler asks it whether it stops.
        if (SlowServer) SlowServer->Stop();
        SlowServer.reset();
        E2ETest::TearDown();
    }
    // Starts the updater (Program) on Target and returns (in Window) once its window is up.
    void StartShown(TXClient& X, unsigned long& Window, const char* Program = E2E_UPDATER) {
        Start({Target.string()}, Program);
        Window = X.WaitWindow(Caption, 10000);
        ASSERT_NE(Window, 0u);
    }
    // Serves big.exe, starts the updater on Target and returns (in Window) once its window is up
    // and the head and the first bytes of the body are sent. The rest waits for Release, so the
    // download is surely under way whatever the test does before.
    void StartSlowDownload(TXClient& X, unsigned long& Window) {
        Installer = Fixture("big.exe");
        SlowServer = std::make_unique<TServer>([this](int Fd, const std::string&, int) {
            const std::string Answer = Ok(Installer);
            const size_t First = Answer.size() - Installer.size() + 65536;
            Sending = SendAll(Fd, Answer.substr(0, First));
            while (!Released && !SlowServer->Stopping()) std::this_thread::sleep_for(10ms);
            SendSlowly(*SlowServer, Fd, Answer.substr(First), 65536, 40ms);
        });
        ASSERT_TRUE(SlowServer->Listening());
        ASSERT_NO_FATAL_FAILURE(StartShown(X, Window));
        for (int I = 0; I < 6000 && !Sending; ++I) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(Sending) << "the download never started";
    }

    // Does Action to the window mid-download, then lets the body go: the download goes on to
    // its end, the check and the hand-over as if nothing had happened.
    void ExpectTheDownloadToOutlast(const std::function<void(TXClient&, unsigned long)>& Action) {
        TXClient X;
        unsigned long W = 0;
        ASSERT_NO_FATAL_FAILURE(StartSlowDownload(X, W));
        Action(X, W);
        Released = true;
        TRun R = Wait();
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        EXPECT_EQ(Opened(), Target.string());
    }

    std::string Installer;
    std::atomic<bool> Sending{false};
    std::atomic<bool> Released{false};
    std::unique_ptr<TServer> SlowServer;
    const fs::path Target = Dir / "work" / "new.exe";
};
INSTANTIATE_TEST_SUITE_P(Modes, E2EWindowTest, ::testing::Values(true), [](const auto&) { return "Window"; });

std::string Control(TXClient& X, unsigned long W, const char* Name, bool* Visible = nullptr) {
    std::string Text;
    bool V = false;
    if (!ControlLine(X.Property(W, "_VKL_CONTROLS"), Name, Text, V)) return "?";
    if (Visible) *Visible = V;
    return Text;
}

TEST_P(E2EWindowTest, WindowShowsItsCaptionAndDesignedTexts) {
    // Only the answer changes the texts: it waits until they have been read.
    std::atomic<bool> Read{false};
    TServer Server([&](int Fd, const std::string&, int) {
        while (!Read && !Server.Stopping()) std::this_thread::sleep_for(10ms);
        SendAll(Fd, Ok(Fixture("signed.exe")));
    });
    ASSERT_TRUE(Server.Listening());
    TXClient X;
    unsigned long W = 0;
    ASSERT_NO_FATAL_FAILURE(StartShown(X, W));
    EXPECT_EQ(X.Title(W), Caption);
    TGeometry G = X.Geometry(W);
    EXPECT_EQ(G.Width, 554);
    EXPECT_EQ(G.Height, 117);
    // The window publishes its controls just after it appears under its caption.
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (Control(X, W, "ProgressBar1") == "?" && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(10ms);
    bool Visible = true;
    EXPECT_EQ(Control(X, W, "Label1", &Visible), SpeedText);
    EXPECT_FALSE(Visible);
    EXPECT_EQ(Control(X, W, "Label2", &Visible), SizeText);
    EXPECT_TRUE(Visible);
    EXPECT_EQ(Control(X, W, "Label3", &Visible), ProgressText);
    EXPECT_EQ(Control(X, W, "ProgressBar1"), "0");
    Read = true;
    EXPECT_EQ(Wait().ExitCode, 0);
    EXPECT_NE(Opened(), "");
}

// Filled pixels along the bar's middle row.
int BarFill(TXClient& X, unsigned long W) {
    TGeometry G;
    auto Px = X.Pixels(W, G);
    if (Px.empty() || G.Height < 24) return -1;
    int N = 0;
    for (int Col = 8; Col < 8 + 529 && Col < G.Width; ++Col) {
        uint32_t P = Px[static_cast<size_t>(23) * G.Width + Col];
        if (((P >> 8) & 0xFF) > 140 && (P >> 16) < 60 && (P & 0xFF) < 80) ++N;
    }
    return N;
}

TEST_P(E2EWindowTest, BarMovesDuringASlowDownload) {
    const std::string Installer = Fixture("big.exe");
    TServer Server(
        [&](int Fd, const std::string&, int) { SendSlowly(Server, Fd, Ok(Installer), 32768, 40ms); });
    ASSERT_TRUE(Server.Listening());
    TXClient X;
    unsigned long W = 0;
    ASSERT_NO_FATAL_FAILURE(StartShown(X, W));
    std::vector<int> Fills;
    std::vector<std::string> Percentages;
    std::string Size;
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    while (X.Exists(W) && std::chrono::steady_clock::now() < Deadline) {
        int F = BarFill(X, W);
        if (F >= 0 && (Fills.empty() || Fills.back() != F)) Fills.push_back(F);
        std::string P = Control(X, W, "Label3");
        if (P != "?" && (Percentages.empty() || Percentages.back() != P)) Percentages.push_back(P);
        if (std::string S = Control(X, W, "Label2"); S != "?") Size = S;
        std::this_thread::sleep_for(30ms);
        if (Exited()) break;
    }
    TRun R = Wait();
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
    // The bar grew in several steps, never back.
    ASSERT_GE(Fills.size(), 3u) << "bar never moved";
    EXPECT_TRUE(std::is_sorted(Fills.begin(), Fills.end()));
    EXPECT_GT(Fills.back(), 0);
    EXPECT_GE(Percentages.size(), 3u);
    EXPECT_EQ(Percentages.front(), ProgressText);
    EXPECT_EQ(Size, SizeText + ":" + "2.39M");  // about 2,501,600 bytes
}

TEST_P(E2EWindowTest, BodyWithoutALengthIsReadToTheCloseAndCountsAsOneMegabyte) {
    const std::string Installer = Fixture("big.exe");
    TServer Server([&](int Fd, const std::string&, int) {
        SendSlowly(Server, Fd,
                   "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + Installer, 65536,
                   40ms);
    });
    ASSERT_TRUE(Server.Listening());
    TXClient X;
    unsigned long W = 0;
    ASSERT_NO_FATAL_FAILURE(StartShown(X, W));
    std::string Size;
    int MostPercent = -1;
    const std::string Downloaded = "\xe5\xb7\xb2\xe4\xb8\x8b\xe8\xbd\xbd(";  // 已下载(
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    while (X.Exists(W) && std::chrono::steady_clock::now() < Deadline && !Exited()) {
        if (std::string S = Control(X, W, "Label2"); S != "?" && S != SizeText) Size = S;
        if (std::string P = Control(X, W, "Label3"); P.rfind(Downloaded, 0) == 0)
            MostPercent = std::max(MostPercent, std::atoi(P.c_str() + Downloaded.size()));
        std::this_thread::sleep_for(30ms);
    }
    TRun R = Wait();
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    EXPECT_EQ(Opened(), Target.string());
    // No total: one megabyte, so the percentage passes 100 after the first megabyte.
    EXPECT_EQ(Size, SizeText + ":1.00M");
    EXPECT_GT(MostPercent, 100);
}

// A build whose download never starts, so that the close comes first however slowly the window
// shows: the product's second would race with it.
TEST_P(E2EWindowTest, ClosingBeforeTheDownloadStartsEndsWithoutARequest) {
    TServer Server(Ok(Fixture("signed.exe")));
    ASSERT_TRUE(Server.Listening());
    TXClient X;
    unsigned long W = 0;
    ASSERT_NO_FATAL_FAILURE(StartShown(X, W, E2E_UPDATER_WAITING));
    X.SendDelete(W);
    TRun R = Wait(20s);
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Server.Connections(), 0);
    EXPECT_FALSE(fs::exists(Target));
    EXPECT_EQ(NothingOpened(), "");
}

TEST_P(E2EWindowTest, LosingTheDisplayMidDownloadStillEndsWithZero) {
    {
        TXClient X;
        unsigned long W = 0;
        ASSERT_NO_FATAL_FAILURE(StartSlowDownload(X, W));
    }
    Xvfb.reset();
    TRun R = Wait();
    Released = true;
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(NothingOpened(), "");
}

TEST_P(E2EWindowTest, WindowDestroyedByAnotherClientDoesNotStopTheDownload) {
    // Every later request on the window fails; none of that may end the updater.
    ExpectTheDownloadToOutlast([](TXClient& X, unsigned long W) { X.Destroy(W); });
}

TEST_P(E2EWindowTest, ClosingDuringTheDownloadChangesNothing) {
    ExpectTheDownloadToOutlast([](TXClient& X, unsigned long W) { X.SendDelete(W); });
}

// ---- over https, from nginx ----------------------------------------------------------------

TEST_P(E2ETest, SignedInstallerOverHttpsIsDownloadedVerifiedAndOpened) {
    auto Server = HttpsServer(Dir);
    ASSERT_TRUE(Server->Running()) << Server->Log();
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()}, E2E_UPDATER_HTTPS);
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Fixture("signed.exe")));
    EXPECT_EQ(Opened(), Target.string());
}

TEST_P(E2ETest, PlainHttpRedirectedToHttpsEndsWithTheInstaller) {
    // nginx answers plain http on its TLS port with a redirect to https there.
    auto Server = HttpsServer(Dir);
    ASSERT_TRUE(Server->Running()) << Server->Log();
    const fs::path Target = Dir / "work" / "new.exe";
    TRun R = Run({Target.string()});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Fixture("signed.exe")));
    EXPECT_EQ(Opened(), Target.string());
}

TEST_P(E2ETest, RefusedHttpsLeavesNoFileAndOpensNothing) {
    for (const TRefusedHttps& C : RefusedHttpsCases()) {
        SCOPED_TRACE(C.Name);
        fs::remove_all(Dir / "nginx");
        fs::remove(Record);
        auto Server = HttpsServer(Dir, C.Cert, C.Directives);
        ASSERT_TRUE(Server->Running()) << Server->Log();
        TRun R = Run({(Dir / "work" / "new.exe").string()}, E2E_UPDATER_HTTPS);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(NothingOpened(), "");
        EXPECT_TRUE(fs::is_empty(Dir / "work"));
    }
}

}  // namespace

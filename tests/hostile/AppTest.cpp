// The updater's own download step against hostile servers: every way the transfer fails leaves
// no file behind, nothing planted at the target is written through, and the process still ends
// with exit code 0. Each run forks before any thread exists, since DownloadAndRun ends its
// process. The end-to-end fixtures' test CA is the one trust anchor, so that the publisher's
// signed installer is the one body that stays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/BuildSettings.h"
#include "app/Unit1.h"
#include "tests/hostile/HostileTesting.h"
#include "tests/support/ChildProcess.h"

namespace {
std::string Fixture(const char* Name) {
    return varkelo::test::ReadFile(std::string(HOSTILE_FIXTURES) + "/" + Name);
}
// Set before each run; the child inherits it.
TBuildSettings Settings{"http://127.0.0.1:9/never.exe", "Varkelo Software", Fixture("testca.pem")};
}  // namespace

const TBuildSettings& BuildSettings() {
    return Settings;
}

namespace hostile {
namespace {

struct TOutcome {
    int ExitCode = -1;
    bool TargetExists = false;
    std::string Target;
    std::string Opened;  // the path the opener was handed, when the updater handed one on
};

// Runs DownloadAndRun in a child against the server Handler describes. The child learns the
// port through a pipe, once the server listens.
TOutcome RunUpdater(const std::string& TargetPath, const TPeer::THandler& Handler, const std::string& Path,
                    bool CloseMidway = false) {
    // The opener is a stub first on PATH that writes down what it was handed.
    varkelo::test::TTempDir Opener("varkelo-hostile-opener");
    const std::string Record = Opener.File("opened");
    {
        std::ofstream Stub(Opener.File("xdg-open"));
        Stub << "#!/bin/sh\nprintf '%s' \"$1\" > '" << Record << ".tmp' && mv '" << Record << ".tmp' '"
             << Record << "'\n";
    }
    chmod(Opener.File("xdg-open").c_str(), 0700);
    int Pipe[2];
    if (pipe(Pipe) != 0) return {};
    // The child's standard input, which the opener inherits.
    varkelo::test::TLineage Lineage;
    fflush(nullptr);
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[1]);
        dup2(Lineage.ChildEnd(), 0);
        uint16_t Port = 0;
        pollfd P{Pipe[0], POLLIN, 0};
        if (poll(&P, 1, 10000) <= 0 || read(Pipe[0], &Port, sizeof Port) != sizeof Port) _exit(90);
        alarm(60);  // a hung child ends by itself
        unsetenv("DISPLAY");
        setenv("PATH", (Opener.Path() + ":/usr/bin:/bin").c_str(), 1);
        InstallFormsHooks(*Application);
        Application->Initialize();
        ::TargetPath = TargetPath;
        Application->CreateForm(Form1);
        TForm1* Form = Form1;
        Form->Timer1->SetEnabled(false);
        if (CloseMidway) {
            // The close box mid-download: the first packet closes the main window.
            auto Shown = Form->HttpClient1->OnPacketRecvd;
            Form->HttpClient1->OnPacketRecvd = [Form, Shown, Closed = false](TObject* Sender) mutable {
                Shown(Sender);
                if (!Closed) {
                    Form->Close();
                    if (!Application->Terminated()) _exit(93);  // the close did not reach the application
                }
                Closed = true;
            };
        }
        Form->DownloadAndRun(varkelo::test::LoopbackUrl(Port, Path));  // exits
        _exit(91);
    }
    close(Pipe[0]);
    Lineage.CloseChildEnd();
    varkelo::test::TChildProcess Process;
    Process.Adopt(Child);
    TOutcome Out;
    {
        TPeer Peer(Handler);
        const uint16_t Port = Peer.Port();
        if (write(Pipe[1], &Port, sizeof Port) != sizeof Port) Process.Kill();
        close(Pipe[1]);
        Out.ExitCode = Process.Wait(std::chrono::seconds(60));
    }
    std::error_code Ec;
    Out.TargetExists = std::filesystem::is_regular_file(std::filesystem::symlink_status(TargetPath, Ec));
    // The updater does not wait for the opener: wait until a started one has ended.
    EXPECT_TRUE(Lineage.Ended(60000)) << "something the updater started still runs";
    if (Out.TargetExists) {
        Out.Target = ReadFile(TargetPath);
        Out.Opened = ReadFile(Record);
    }
    return Out;
}

class HostileUpdaterTest : public ::testing::Test {
protected:
    varkelo::test::TTempDir Temp{"varkelo-hostile-app"};
};

TEST_F(HostileUpdaterTest, NoFailureLeavesAFileBehind) {
    const std::string Body = PseudoRandomBytes(2 << 20, 21);
    const std::string Installer = Fixture("big.exe");
    const varkelo::test::TRefusingPort Refused;
    const std::string RefusedUrl = varkelo::test::LoopbackUrl(Refused.Port(), "/gone");
    struct TCase {
        const char* Name;
        TPeer::THandler Handler;
        bool Left;  // the publisher's installer stays and is opened
    } Cases[] = {
        {"the signed installer, as the control",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Installer));
         },
         true},
        {"a whole answer that is no signed program",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body));
         },
         false},
        {"a reset mid-body",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body).substr(0, 1 << 20));
             P.Pause(100);
             P.Reset(Fd);
         },
         false},
        {"a close before the announced length",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body).substr(0, 1 << 20));
         },
         false},
        {"a redirect whose body was stored, then a refused connection",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 302 Found\r\nLocation: " + RefusedUrl + "\r\n\r\n" + Body);
         },
         false},
        {"a redirect cycle",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n" + Body.substr(0, 1000));
         },
         false},
        {"a Location that would inject a header line",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 302 Found\r\nLocation: /x\rHost: evil\r\n\r\n" + Body);
         },
         false},
        {"a length with a sign",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd,
                    "HTTP/1.0 200 OK\r\nContent-Length: +" + std::to_string(Body.size()) + "\r\n\r\n" + Body);
         },
         false},
        {"two lengths that disagree",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) +
                            "\r\nContent-Length: 1000\r\n\r\n" + Body);
         },
         false},
        {"a length beyond the 32-bit counter",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string((1ull << 32) + Body.size()) +
                            "\r\n\r\n" + Body);
         },
         false},
        {"the signed installer on a connection that then stays open",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Installer));
             P.Pause(120000);  // until the peer stops
         },
         true},
        {"a head that never ends",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\n");
             while (P.Send(Fd, "X: y\r\n")) {
             }
         },
         false},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Target = Temp.File("new.exe");
        std::ofstream(Target) << "the old version";
        TOutcome R = RunUpdater(Target, Case.Handler, "/downloads/products/Varkelo.exe");
        EXPECT_EQ(R.ExitCode, 0);
        EXPECT_EQ(R.TargetExists, Case.Left);
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(Target)), Case.Left);
        if (Case.Left) {
            EXPECT_EQ(Fnv1a(R.Target), Fnv1a(Installer));
            EXPECT_EQ(R.Opened, Target);
        }
        // Nothing else is left in the folder either: no fresh file of an ended capture.
        EXPECT_EQ(varkelo::test::EntriesIn(Temp.Path()).size(), Case.Left ? 1u : 0u);
    }
}

TEST_F(HostileUpdaterTest, TrustAnchorsThatCannotBeReadLeaveNoFile) {
    // The check cannot run as configured: the installer fails it and goes, like any other.
    const std::string Installer = Fixture("signed.exe");
    const TBuildSettings Saved = Settings;
    Settings.TrustAnchorsPem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    const std::string Target = Temp.File("new.exe");
    TOutcome R = RunUpdater(Target, Answer(Ok(Installer)), "/downloads/products/Varkelo.exe");
    Settings = Saved;
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Target)));
}

TEST_F(HostileUpdaterTest, ALinkPlantedWhileTheAnswerIsDelayedIsNeverWrittenThrough) {
    // Planted after the request arrived, so after the old target was deleted and before the
    // capture begins: the gap a server can stretch to the time-out. Even the publisher's own
    // installer must not go through it.
    const std::string Installer = Fixture("signed.exe");
    namespace fs = std::filesystem;
    struct TCase {
        const char* Name;
        std::function<void(const std::string& Target, const std::string& Victim)> Plant;
        bool Replaced;  // a plain file at the path is replaced by the download; a link refused
    } Cases[] = {
        {"a link to a file", [](auto& T, auto& V) { fs::create_symlink(V, T); }, false},
        {"a link to nothing yet", [](auto& T, auto& V) { fs::create_symlink(V + ".new", T); }, false},
        {"a link to a folder", [](auto& T, auto& V) { fs::create_symlink(fs::path(V).parent_path(), T); },
         false},
        {"a hard link to a file", [](auto& T, auto& V) { fs::create_hard_link(V, T); }, true},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        varkelo::test::TTempDir Work("varkelo-hostile-link"), Elsewhere("varkelo-hostile-victim");
        const std::string Target = Work.File("new.exe"), Victim = Elsewhere.File("victim.exe");
        std::ofstream(Target) << "the old version";
        std::ofstream(Victim) << "victim";
        TOutcome R = RunUpdater(
            Target,
            [&](TPeer& P, TSocket Fd, int I) {
                P.ReadHead(Fd, I);
                Case.Plant(Target, Victim);
                P.Pause(100);
                P.Send(Fd, Ok(Installer));
            },
            "/downloads/products/Varkelo.exe");
        EXPECT_EQ(R.ExitCode, 0);
        EXPECT_EQ(ReadFile(Victim), "victim");
        EXPECT_EQ(varkelo::test::EntriesIn(Elsewhere.Path()), std::vector<std::string>{"victim.exe"});
        if (Case.Replaced) {
            // Replaced, not written through: the verified installer, opened.
            EXPECT_TRUE(R.TargetExists);
            EXPECT_EQ(Fnv1a(R.Target), Fnv1a(Installer));
            EXPECT_EQ(R.Opened, Target);
            EXPECT_EQ(varkelo::test::EntriesIn(Work.Path()), std::vector<std::string>{"new.exe"});
        } else {
            // The download failed; a link to a file is removed, never what it points to, and a
            // link to a folder is left, as a folder is never deleted.
            EXPECT_FALSE(R.TargetExists);
            const bool LinkLeft = fs::is_symlink(Target);
            EXPECT_EQ(LinkLeft, fs::is_directory(Target));
            EXPECT_EQ(varkelo::test::EntriesIn(Work.Path()).size(), LinkLeft ? 1u : 0u);
        }
    }
}

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

TEST_F(HostileUpdaterTest, ClosingTheWindowMidDownloadChangesNothing) {
    const std::string Body = Fixture("big.exe");
    const std::string Target = Temp.File("new.exe");
    TOutcome R = RunUpdater(
        Target,
        [&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            const std::string All = Ok(Body);
            // Pieces, so that the close lands while most of the body is still to come.
            for (size_t At = 0; At < All.size(); At += 256 << 10) {
                if (!P.Send(Fd, All.substr(At, 256 << 10))) return;
                P.Pause(5);
            }
        },
        "/downloads/products/Varkelo.exe", true);
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_TRUE(R.TargetExists);
    EXPECT_EQ(Fnv1a(R.Target), Fnv1a(Body));
    EXPECT_EQ(R.Opened, Target);
}

}  // namespace
}  // namespace hostile

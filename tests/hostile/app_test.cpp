// The updater's own download step against hostile servers: every way the transfer fails leaves
// no partial file behind, and the process still ends with exit code 0. Each run forks before
// any thread exists, since DownloadAndRun ends its process.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/BuildSettings.h"
#include "app/Unit1.h"
#include "tests/hostile/HostileTesting.h"

// The settings the updater's code asks for in this test program. The static local is built on the
// first call and lives until the process ends, so the returned reference stays valid.
const TBuildSettings& BuildSettings() {
    static const TBuildSettings Settings{"http://127.0.0.1:9/never.exe", "Varkelo Software", ""};
    return Settings;
}

namespace hostile {
namespace {

// ExitCode stays -1 when the pipe could not be made or the child was ended by a signal, so neither
// can pass for the expected 0.
struct TOutcome {
    int ExitCode = -1;
    bool TargetExists = false;
    std::string Target;
};

// Runs DownloadAndRun in a child against the server Handler describes. The child learns the
// port through a pipe, once the server listens.
TOutcome RunUpdater(const std::string& TargetPath, const TPeer::THandler& Handler, const std::string& Path,
                    bool CloseMidway = false) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return {};
    // Output still buffered here would be copied into the child and could be written twice.
    fflush(nullptr);
    const pid_t Child = fork();
    if (Child == 0) {
        // With its own copy of the write end closed, the child sees the end of the pipe if the
        // parent goes away: read then returns 0 and the child leaves with 90 instead of waiting
        // on.
        close(Pipe[1]);
        uint16_t Port = 0;
        pollfd P{Pipe[0], POLLIN, 0};
        // The codes tell the failures apart: 90 for no port within 10 seconds, 91 for a
        // DownloadAndRun that returned, 93 for a close that had no effect. _exit skips the exit
        // handlers inherited from the test program.
        if (poll(&P, 1, 10000) <= 0 || read(Pipe[0], &Port, sizeof Port) != sizeof Port) _exit(90);
        alarm(60);  // a hung child ends by itself
        unsetenv("DISPLAY");
        InstallFormsHooks(*Application);
        Application->Initialize();
        ::TargetPath = TargetPath;
        Application->CreateForm(Form1);
        TForm1* Form = Form1;
        // Keeps the form's timer from acting beside the explicit call below.
        Form->Timer1->SetEnabled(false);
        if (CloseMidway) {
            // The close box mid-download: the first packet closes the main window.
            auto Shown = Form->HttpClient1->OnPacketRecvd;
            // Wraps the form's own packet handler, which still runs first on each packet. Closed
            // belongs to the lambda, hence mutable, and limits the close to the first packet.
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
    TOutcome Out;
    {
        // Created only after the fork, so the peer's thread exists in the parent alone. The
        // block's end stops it, before the target file is examined.
        TPeer Peer(Handler);
        const uint16_t Port = Peer.Port();
        if (write(Pipe[1], &Port, sizeof Port) != sizeof Port) kill(Child, SIGKILL);
        close(Pipe[1]);
        int Status = 0;
        // Polls 600 times at 100 ms, about 60 seconds. On the last round the child is killed and
        // then waited for, so no process is left over and the status reads as a signal, giving -1.
        for (int I = 0; I < 600; ++I) {
            if (waitpid(Child, &Status, WNOHANG) == Child) break;
            if (I == 599) {
                kill(Child, SIGKILL);
                waitpid(Child, &Status, 0);
            }
            usleep(100000);
        }
        Out.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    }
    std::ifstream In(TargetPath, std::ios::binary);
    Out.TargetExists = static_cast<bool>(In);
    Out.Target = ReadFile(TargetPath);
    return Out;
}

class HostileUpdaterTest : public ::testing::Test {
protected:
    // Only a folder and no client, unlike HostileTest: the component under test is created in the
    // child, inside the form.
    varkelo::test::TTempDir Temp{"varkelo-hostile-app"};
};

TEST_F(HostileUpdaterTest, NoFailureLeavesAPartialFileBehind) {
    const std::string Body = PseudoRandomBytes(2 << 20, 21);
    // A peer is started just to obtain a port and is gone at the end of the block, so connections
    // to that port are refused.
    uint16_t Refused = 0;
    {
        TPeer Gone([](TPeer&, TSocket, int) {});
        Refused = Gone.Port();
    }
    const std::string RefusedUrl = varkelo::test::LoopbackUrl(Refused, "/gone");
    struct TCase {
        const char* Name;
        TPeer::THandler Handler;
        bool Left;  // the whole body stays (unverified, so never opened)
    } Cases[] = {
        {"a whole answer, as the control",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body));
         },
         true},
        {"a reset mid-body",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body).substr(0, 1 << 20));
             // A reset may discard data the client has not read yet; the pause gives it time to
             // store part of the body first.
             P.Pause(100);
             P.Reset(Fd);
         },
         false},
        {"a close before the announced length",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             // Returning closes the connection in an orderly way after 1048576 bytes, head
             // included, though the head announced 2097152 for the body alone.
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
        {"a head that never ends",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\n");
             // Ends when Send returns false, which happens once the client gives up and closes, or
             // when the peer is stopped.
             while (P.Send(Fd, "X: y\r\n")) {
             }
         },
         false},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Target = Temp.File("new.exe");
        // An older file stands at the target beforehand, so in the failing cases TargetExists must
        // turn false: that file may not survive either. The temporary stream closes at the end of
        // the statement, before the fork.
        std::ofstream(Target) << "the old version";
        TOutcome R = RunUpdater(Target, Case.Handler, "/downloads/products/Varkelo.exe");
        EXPECT_EQ(R.ExitCode, 0);
        EXPECT_EQ(R.TargetExists, Case.Left);
        if (Case.Left) {
            EXPECT_EQ(Fnv1a(R.Target), Fnv1a(Body));
        }
    }
}

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

TEST_F(HostileUpdaterTest, ClosingTheWindowMidDownloadChangesNothing) {
    const std::string Body = PseudoRandomBytes(4 << 20, 22);
    const std::string Target = Temp.File("new.exe");
    TOutcome R = RunUpdater(
        Target,
        [&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            const std::string All = Ok(Body);
            // Pieces, so that the close lands while most of the body is still to come.
            for (size_t At = 0; At < All.size(); At += 256 << 10) {
                // 4 MiB in pieces of 262144 bytes makes 16, and the head pushes the rest into a
                // 17th, so the close on the first packet comes early. substr shortens the last
                // piece by itself.
                if (!P.Send(Fd, All.substr(At, 256 << 10))) return;
                P.Pause(5);
            }
        },
        "/downloads/products/Varkelo.exe", true);
    // The close must not cut the transfer short: the file has to be complete and the exit code the
    // usual one.
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_TRUE(R.TargetExists);
    EXPECT_EQ(Fnv1a(R.Target), Fnv1a(Body));
}

}  // namespace
}  // namespace hostile

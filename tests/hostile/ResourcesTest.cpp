// Every way out of a request gives back what it took: the socket and the body file are closed,
// nothing is left listening, and every descriptor opened on the way is close-on-exec, so a
// program the updater opens inherits none of them.
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/hostile/HostileTesting.h"

namespace hostile {
namespace {

TEST_F(HostileTest, EveryWayOutOfGetClosesTheSocketAndTheFile) {
    const std::string Body = PseudoRandomBytes(1 << 20, 11);
    const varkelo::test::TRefusingPort Closed;
    struct TCase {
        const char* Name;
        TPeer::THandler Handler;
        std::function<void()> Setup;
        std::string Url;  // "" for the peer's
        std::string Message;
    };
    std::vector<TCase> Cases = {
        {"a whole answer",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body));
         },
         nullptr, "", ""},
        {"a reset mid-body",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body).substr(0, 300000));
             P.Pause(100);
             P.Reset(Fd);
         },
         nullptr, "",
#ifdef _WIN32
         // Wine's Winsock reports the reset as the end of the data.
         "Connection closed after 299956 of 1048576 announced body bytes"},
#else
         "10054:Connection reset by peer"},
#endif
        {"silence mid-body",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body).substr(0, 300000));
             P.Pause(5000);
         },
         [&] { C->TimeOut = 1000; }, "", "Socket send aborted"},
        {"a body cut short",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body).substr(0, 300000));
         },
         nullptr, "", "Connection closed after 299956 of 1048576 announced body bytes"},
        {"a head that never ends",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\n");
             while (P.Send(Fd, "X: y\r\n")) {
             }
         },
         // Ended by its size, never by the clock (under Wine each line's socket and timer calls
         // are trips to its server: tens of seconds for the whole bound).
         [&] { C->TimeOut = 600000; }, "", "Response head exceeds 307200 bytes"},
        // Without a length: an announced one ends the capture within the counter's reach.
        {"a counter past 32 bits",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             const std::string All = "HTTP/1.0 200 OK\r\n\r\n" + Body;
             P.Send(Fd, All.substr(0, 1000));
             P.Pause(100);
             P.Send(Fd, All.substr(1000));
         },
         [&] {
             C->OnPacketRecvd = [&](TObject*) {
                 if (C->ReceivedBytes < 1 << 20) C->ReceivedBytes = 2147483647 - 10;
             };
         },
         "", "Transfer exceeds 2147483647 bytes"},
        {"a packet handler that throws",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body));
         },
         [&] { C->OnPacketRecvd = [](TObject*) { throw std::runtime_error("handler gave up"); }; }, "",
         "handler gave up"},
        {"an abort from the packet handler",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body));
         },
         [&] { C->OnPacketRecvd = [&](TObject*) { C->Abort(); }; }, "", "Socket send aborted"},
        {"a redirect cycle",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n" + Body.substr(0, 1000));
         },
         nullptr, "", "Too many redirects: gave up after 20 exchanges"},
        {"a refused connection", [](TPeer&, TSocket, int) {}, nullptr,
         varkelo::test::LoopbackUrl(Closed.Port()), "Connection Failed"},
        {"a name that cannot be looked up", [](TPeer&, TSocket, int) {}, nullptr,
         "http://download.varkelo.invalid/", "Null Remote Address"},
    };
#ifndef _WIN32
    // Windows has no file size limits.
    std::unique_ptr<varkelo::test::TFullDisk> Full;  // for the one case, during its request
    Cases.push_back({"a full disk", Answer(Ok(Body)),
                     [&] { Full = std::make_unique<varkelo::test::TFullDisk>(); }, "", "Stream write error"});
#endif
    // A first request makes what the component keeps for its life (its fresh socket, the
    // queue's wake-up descriptor); what follows is measured against that.
    {
        TPeer Warm(Answer(Ok("warm")));
        C->Get(Warm.Url());
    }
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        C->TimeOut = 5000;
        C->Body = File("Varkelo.exe");
        C->OnPacketRecvd = nullptr;
#ifdef _WIN32
        const int Before = OpenDescriptorCount();
#else
        const std::set<int> Before = Descriptors();
#endif
        {
            TPeer Peer(Case.Handler);
            if (Case.Setup) Case.Setup();
            EXPECT_EQ(Thrown([&] { C->Get(Case.Url.empty() ? Peer.Url() : Case.Url); }), Case.Message);
#ifndef _WIN32
            Full.reset();
#endif
        }
        EXPECT_FALSE(C->Connected);
        EXPECT_EQ(DescriptorsOn(C->Body), 0);
#ifdef _WIN32
        // Handles of every kind are counted there; who listens cannot be told per process.
        EXPECT_EQ(OpenDescriptorCount(), Before);
#else
        EXPECT_EQ(Descriptors().size(), Before.size());
        EXPECT_EQ(Listening({}), "");
#endif
    }
}

TEST_F(HostileTest, DescriptorsOpenedDuringADownloadAreCloseOnExecAndNoneListens) {
#ifdef _WIN32
    GTEST_SKIP() << "lists this process's descriptors, their targets and listeners through /proc";
#else
    // A client made after the snapshot, so that its own first socket is checked too.
    C.reset();
    const std::set<int> Before = Descriptors();
    C = std::make_unique<TClient>(nullptr);
    C->TimeOut = 5000;
    C->InputFileMode = true;
    C->Body = File("Varkelo.exe");
    TPeer Peer(Answer(Ok(PseudoRandomBytes(1 << 20, 12))));
    std::set<int> WithPeer = Descriptors();
    int Checked = 0;
    std::string Inherited, Listeners;
    C->OnPacketRecvd = [&](TObject*) {
        if (Checked++ > 0) return;
        // The body's file is open now (the capture's own, beside the target), and so is the
        // connection.
        const std::vector<std::string> Entries = varkelo::test::EntriesIn(Temp.Path());
        ASSERT_EQ(Entries.size(), 1u);
        EXPECT_EQ(DescriptorsOn(File(Entries[0])), 1);
        Inherited = Inheritable(Before);
        Listeners = Listening(WithPeer);
    };
    C->Get(Peer.Url());
    Peer.Stop();
    EXPECT_GT(Checked, 0);
    EXPECT_EQ(Inherited, "");
    EXPECT_EQ(Listeners, "");
#endif
}

TEST_F(HostileTest, APeerThatNeverReadsARequestBodyCannotHoldTheSenderPastItsTimeOut) {
    // A request body from a file, far beyond what the socket buffers hold, to a server that
    // takes the head and then never reads again.
    const std::string Upload = File("upload.bin");
    {
        std::ofstream Out(Upload, std::ios::binary);
        const std::string Block = PseudoRandomBytes(1 << 20, 13);
        for (int I = 0; I < 48; ++I) Out << Block;
    }
    TPeer Peer([](TPeer& P, TSocket Fd, int) {
        TPeer::SmallReceiveBuffer(Fd);
        P.Pause(8000);
        P.Reset(Fd);
    });
    C->OutputFileMode = true;
    C->InputFileMode = false;
    C->URLEncodePost = false;
    C->TimeOut = 1000;
    const auto T0 = std::chrono::steady_clock::now();
    const double Cpu0 = ThreadCpuSeconds();
    EXPECT_EQ(Thrown([&] { C->Post(Peer.Url("/upload"), Upload); }), "Socket send aborted");
    const double Took = SecondsSince(T0);
    EXPECT_GE(Took, 0.8);
    EXPECT_LE(Took, 3.0);
    EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.5 * Took);
    Peer.Stop();
    EXPECT_FALSE(C->Connected);
    EXPECT_EQ(DescriptorsOn(Upload), 0);
}

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

TEST_F(HostileTest, AConnectionThatNeverCompletesTimesOutWithoutSpinning) {
    TStuckListener Stuck;
    C->TimeOut = 1000;
    const auto T0 = std::chrono::steady_clock::now();
    const double Cpu0 = ThreadCpuSeconds();
    EXPECT_EQ(Thrown([&] { C->Get(varkelo::test::LoopbackUrl(Stuck.Port())); }), "Connection Timed out");
    const double Took = SecondsSince(T0);
    EXPECT_GE(Took, 0.8);
    EXPECT_LE(Took, 3.0);
    EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.5 * Took);
    EXPECT_FALSE(C->Connected);
    // The component's next request goes out on a fresh socket, untouched by the stuck one.
    TPeer Peer(Answer(Ok("after")));
    C->Get(Peer.Url());
    EXPECT_EQ(ReadFile(C->Body), "after");
}

}  // namespace
}  // namespace hostile

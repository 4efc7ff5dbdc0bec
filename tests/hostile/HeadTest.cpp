// Response heads from a hostile server: heads that never end, endless or overlong lines, NUL
// and lone CR bytes, heads sent one byte at a time, lengths that are huge, negative or overflow.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostile/HostileTesting.h"

namespace hostile {
namespace {

using namespace std::string_literals;

TEST_F(HostileTest, HeadsThatNeverEndFailInBoundedTime) {
    struct TCase {
        const char* Name;
        TPeer::THandler Handler;
        std::string Message;
        // A flood is ended by a size bound, as fast as it comes, never by the clock: its time-out
        // is out of reach, and reading it keeps the processor busy.
        bool Flood = false;
    } Cases[] = {
        {"endless short lines",
         [](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\n");
             while (P.Send(Fd, "X-Again: and again\r\n")) {
             }
         },
         "Response head exceeds 307200 bytes", true},
        {"one endless line",
         [](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             const std::string Block(65536, 'a');
             P.Send(Fd, "HTTP/1.0 200 OK\r\nX-Long: ");
             while (P.Send(Fd, Block)) {
             }
         },
         "Line too long", true},
        {"an endless status line",
         [](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             const std::string Block(4096, '2');
             P.Send(Fd, "HTTP/1.0 ");
             while (P.Send(Fd, Block)) {
             }
         },
         "Line too long", true},
        {"one byte every 20 ms, never a blank line",
         [](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             const std::string Head = "HTTP/1.0 200 OK\r\n";
             for (char Ch : Head) {
                 if (!P.Send(Fd, &Ch, 1)) return;
                 P.Pause(20);
             }
             while (P.Send(Fd, "X")) P.Pause(20);
         },
         "Socket readln aborted"},
        {"accepts and never answers", [](TPeer& P, int, int) { P.Pause(10000); }, "Socket readln aborted"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer(Case.Handler);
#ifdef _WIN32
        // Under Wine each line's socket and timer calls are trips to its server: a flood takes
        // tens of seconds there, so its time-out is put further out of reach.
        const int32_t TimeOut = Case.Flood ? 600000 : 1000;
#else
        const int32_t TimeOut = Case.Flood ? 60000 : 1000;
#endif
        C->TimeOut = TimeOut;
        const auto T0 = std::chrono::steady_clock::now();
        const double Cpu0 = ThreadCpuSeconds();
        EXPECT_EQ(Thrown([&] { C->Get(Peer.Url()); }), Case.Message);
        const double Took = SecondsSince(T0);
#ifdef _WIN32
        // There the message alone tells that a flood ended by its size bound, not by the clock.
        if (!Case.Flood) {
            EXPECT_LE(Took, 3.0);
        }
#else
        EXPECT_LE(Took, 3.0);
#endif
        // Waiting on a slow head is no reason to burn the processor.
        if (!Case.Flood && Took > 0.5) {
            EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.5 * Took);
        }
        EXPECT_FALSE(C->Connected);
        EXPECT_EQ(C->TimeOut, TimeOut);  // the head's budget is put back
        Peer.Stop();
    }
}

TEST_F(HostileTest, HeadBytesAreTakenLiterallyAndTheBodyStartsRightAfterTheBlankLine) {
    const std::string Body = PseudoRandomBytes(100000, 1);
    struct TCase {
        const char* Name;
        std::string Head;
        int16_t Code;
        int32_t Total;
    } Cases[] = {
        {"NUL inside a header line", "HTTP/1.0 200 OK\r\nX-Odd: a\0b\r\n\r\n"s, 200, 0},
        {"NUL inside the status code",
         "HTTP/1.0 2\0"
         "00 OK\r\n\r\n"s,
         0, 0},
        // A lone CR ends no line: what follows it is part of the same line, never a header of
        // its own.
        {"lone CR before a length", "HTTP/1.0 200 OK\rContent-Length: 5\r\n\r\n", 200, 0},
        {"lone CR line", "HTTP/1.0 200 OK\r\n\r\r\nContent-Length: 7\r\n\r\n", 200, 7},
        {"status beyond 16 bits", "HTTP/1.0 99999 OK\r\n\r\n", 0, 0},
        {"negative status", "HTTP/1.0 -200 OK\r\n\r\n", 0, 0},
        {"control bytes everywhere", "HTTP/1.0 200 \x01\x02\x7f\r\n\x1b[2J: x\r\n\r\n", 200, 0},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer(Answer(Case.Head + Body));
        C->Get(Peer.Url());
        Peer.Stop();
        EXPECT_EQ(C->ReplyCode, Case.Code);
        EXPECT_EQ(C->TotalBytes, Case.Total);
        EXPECT_EQ(C->Header, Case.Head);
        // An announced length ends the body; without one it runs to the close.
        const std::string Want = Case.Total > 0 ? Body.substr(0, Case.Total) : Body;
        const std::string Stored = ReadFile(C->Body);
        EXPECT_EQ(Stored.size(), Want.size());
        EXPECT_EQ(Fnv1a(Stored), Fnv1a(Want));
        EXPECT_FALSE(C->Connected);
    }
}

TEST_F(HostileTest, AHeadSentOneByteAtATimeLosesNothingAndDoesNotSpin) {
    const std::string Body = PseudoRandomBytes(300000, 2);
    const std::string Head = "HTTP/1.0 200 OK\r\nServer: drip\r\nContent-Length: 300000\r\n\r\n";
    TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
        P.ReadHead(Fd, I);
        for (char Ch : Head) {
            if (!P.Send(Fd, &Ch, 1)) return;
            P.Pause(15);
        }
        P.Send(Fd, Body);
    });
    const auto T0 = std::chrono::steady_clock::now();
    const double Cpu0 = ThreadCpuSeconds();
    C->Get(Peer.Url());
    const double Took = SecondsSince(T0);
    Peer.Stop();
    EXPECT_EQ(C->Header, Head);
    EXPECT_EQ(C->TotalBytes, 300000);
    EXPECT_EQ(Fnv1a(ReadFile(C->Body)), Fnv1a(Body));
    EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.5 * Took);
}

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

// Breaks the connection at the first receive that would take peeked bytes of the head: from
// then on every receive sees what a broken connection gives.
class TBreakingClient : public TClient {
public:
    using TClient::TClient;
    int BreakWith = 0;  // 0: a close; else the error of a failed receive
    bool Broken = false;

protected:
    int ReceiveFromSocket(char* Buf, int Len, int Flags) override {
        if (!Broken && !(Flags & MSG_PEEK) && ReceivedBytes == 0 && TotalBytes == 0 && Header.empty())
            Broken = true;
        if (!Broken) return TClient::ReceiveFromSocket(Buf, Len, Flags);
        if (BreakWith == 0) return 0;
        WSASetLastError(BreakWith);
        return SOCKET_ERROR;
    }
};

TEST_F(HostileTest, AConnectionThatBreaksBetweenPeekAndReceiveEndsInOrder) {
    struct TCase {
        const char* Name;
        int BreakWith;
        std::string Message;
    } Cases[] = {
        {"a reset", WSAECONNRESET, "10054:Connection reset by peer"},
        {"a close", 0, ""},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBreakingClient B(nullptr);
        B.TimeOut = 5000;
        B.InputFileMode = true;
        B.Body = File("broken.bin");
        B.BreakWith = Case.BreakWith;
        TPeer Peer(Answer(Ok("the body")));
        EXPECT_EQ(Thrown([&] { B.Get(Peer.Url()); }), Case.Message);
        Peer.Stop();
        EXPECT_TRUE(B.Broken);
        // Nothing of the cut line counts as head or body.
        EXPECT_EQ(B.Header, "");
        EXPECT_EQ(B.ReplyCode, 0);
        EXPECT_EQ(ReadFile(B.Body), "");
        EXPECT_FALSE(B.Connected);
    }
}

}  // namespace
}  // namespace hostile

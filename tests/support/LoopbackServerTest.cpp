// The scripted peer itself, driven by plain blocking sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/LoopbackServer.h"
#include "tests/support/PeerSocket.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;

namespace {

// The receive limit turns a server that never answers into a failed test instead of a hanging one.
sock::TSocket ConnectTo(uint16_t Port) {
    sock::TSocket Fd = sock::Connect(Port);
    EXPECT_NE(Fd, sock::NoSocket);
    sock::SetReceiveTimeout(Fd, 10000);
    return Fd;
}

// Expects one send to take the whole text, which suits short texts. A failed ASSERT leaves only
// this function, not the calling test.
void SendText(sock::TSocket Fd, const std::string& S) {
    ASSERT_EQ(sock::Send(Fd, S.data(), S.size()), long(S.size()));
}

// Everything until the peer closes; Reset tells whether the receive ended in a reset (false
// for a clean close).
std::string ReadAll(sock::TSocket Fd, bool* Reset = nullptr) {
    std::string R;
    char Buf[4096];
    for (;;) {
        const long N = sock::Receive(Fd, Buf, sizeof Buf);
        if (N > 0) {
            R.append(Buf, size_t(N));
            continue;
        }
        // A receive that timed out also ends here, with Reset false, so callers compare the text
        // too.
        if (Reset) *Reset = N < 0 && sock::WasReset();
        return R;
    }
}

}  // namespace

TEST(LoopbackServer, ReadsRequestWithBodyAnswersAndRecords) {
    TLoopbackServer S({{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\n\r\n"), TStep::Pause(50),
                        TStep::Send("body"), TStep::Close()}});
    sock::TSocket Fd = ConnectTo(S.Port());
    SendText(Fd, "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n");
    // Sent apart from the head, so ReadRequest has to wait for the 3 announced bytes.
    SendText(Fd, "a=b");
    bool Reset = true;
    EXPECT_EQ(ReadAll(Fd, &Reset), "HTTP/1.0 200 OK\r\n\r\nbody");
    EXPECT_FALSE(Reset);
    sock::Close(Fd);
    S.Stop();
    EXPECT_EQ(S.Connections(), 1);
    EXPECT_EQ(S.Received(0), "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b");
    EXPECT_TRUE(S.Finished(0));
    EXPECT_EQ(S.Received(1), "");
}

TEST(LoopbackServer, LastScriptRepeatsAndResetIsSeen) {
    TLoopbackServer S({{TStep::ReadUntil("\n"), TStep::Send("first"), TStep::Close()},
                       {TStep::ReadUntil("\n"), TStep::Reset()}});
    const char* Expect[] = {"first", "", ""};
    for (int I = 0; I < 3; ++I) {
        sock::TSocket Fd = ConnectTo(S.Port());
        SendText(Fd, "line " + std::to_string(I) + "\n");
        bool Reset = I == 0;
        EXPECT_EQ(ReadAll(Fd, &Reset), Expect[I]);
        if (I == 0) {
            EXPECT_FALSE(Reset) << "a clean close read as a reset";
        } else {
#ifdef _WIN32
            // Under Wine a reset may end the receive as a clean close, or as a reset, depending on
            // whether its server took the socket's error before the receive asked: all it
            // guarantees is the end of the stream with nothing in it, checked above.
#else
            EXPECT_TRUE(Reset) << I;
#endif
        }
        sock::Close(Fd);
        ASSERT_TRUE(S.WaitFinished(I, 5000));
        EXPECT_EQ(S.Received(I), "line " + std::to_string(I) + "\n");
    }
    EXPECT_EQ(S.Connections(), 3);
}

TEST(LoopbackServer, HoldNeverAnswersUntilStopped) {
    TLoopbackServer S({{TStep::Hold()}});
    sock::TSocket Fd = ConnectTo(S.Port());
    sock::SetReceiveTimeout(Fd, 300);
    SendText(Fd, "anyone?");
    char C;
    EXPECT_EQ(sock::Receive(Fd, &C, 1), -1);  // nothing within 0.3 s
    EXPECT_TRUE(sock::WouldBlock());
    // A connect can succeed before the server accepts, so this makes sure that there is a hold to
    // end.
    ASSERT_TRUE(S.WaitConnections(1, 5000));
    auto T0 = std::chrono::steady_clock::now();
    S.Stop();  // ends the hold at once
    // 4 s is below both the 120 s limit of Hold and the 5 s drain after it, so sitting out either
    // one would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(4));
    EXPECT_EQ(S.Received(0), "anyone?");
    sock::Close(Fd);
}

TEST(LoopbackServer, ARefusingPortRefuses) {
    // Stays alive during the connect, since the port is its own.
    const varkelo::test::TRefusingPort Refusing;
    EXPECT_EQ(sock::Connect(Refusing.Port()), sock::NoSocket);
}

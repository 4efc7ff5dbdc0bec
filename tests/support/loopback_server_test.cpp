// The scripted peer itself, driven by plain blocking POSIX sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/support/LoopbackServer.h"

using namespace varkelo::test;

namespace {

// Exercises the scripted loopback peer from the client's side: a test gives the server a list of
// steps for a connection, plays a real client against it, and compares both ends. The client's
// view is the text received and how the stream ended; the server's view is what it recorded and
// whether its script finished. Recorded text is checked after Stop, WaitFinished or
// WaitConnections. A ten-second receive timeout on the client socket turns a silent peer into a
// failed test.
int ConnectTo(uint16_t Port) {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval Tv = {10, 0};
    setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    return Fd;
}

// ASSERT_EQ leaves just this helper, so the calling test goes on after a failed send. MSG_NOSIGNAL
// reports a closed peer as an error instead of raising SIGPIPE.
void SendText(int Fd, const std::string& S) {
    ASSERT_EQ(send(Fd, S.data(), S.size(), MSG_NOSIGNAL), ssize_t(S.size()));
}

// Everything until the peer closes; Err receives errno of a failed receive (0 for a clean close).
std::string ReadAll(int Fd, int* Err = nullptr) {
    std::string R;
    char Buf[4096];
    for (;;) {
        ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
        if (N > 0) {
            R.append(Buf, size_t(N));
            continue;
        }
        // A receive timeout also lands here, with EAGAIN, so it can't pass for a clean close.
        if (Err) *Err = N < 0 ? errno : 0;
        return R;
    }
}

}  // namespace

TEST(LoopbackServer, ReadsRequestWithBodyAnswersAndRecords) {
    TLoopbackServer S({{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\n\r\n"), TStep::Pause(50),
                        TStep::Send("body"), TStep::Close()}});
    int Fd = ConnectTo(S.Port());
    SendText(Fd, "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n");
    // Sent apart from the head, so the server has to use Content-Length to know that three more
    // bytes belong to the request.
    SendText(Fd, "a=b");
    int Err = -1;
    EXPECT_EQ(ReadAll(Fd, &Err), "HTTP/1.0 200 OK\r\n\r\nbody");
    EXPECT_EQ(Err, 0);
    close(Fd);
    S.Stop();
    EXPECT_EQ(S.Connections(), 1);
    EXPECT_EQ(S.Received(0), "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b");
    EXPECT_TRUE(S.Finished(0));
    EXPECT_EQ(S.Received(1), "");
}

TEST(LoopbackServer, LastScriptRepeatsAndResetIsSeen) {
    TLoopbackServer S({{TStep::ReadUntil("\n"), TStep::Send("first"), TStep::Close()},
                       {TStep::ReadUntil("\n"), TStep::Reset()}});
    // Two scripts serve three connections: number 0 takes the first, numbers 1 and 2 both take the
    // second and end in a reset.
    const char* Expect[] = {"first", "", ""};
    for (int I = 0; I < 3; ++I) {
        int Fd = ConnectTo(S.Port());
        SendText(Fd, "line " + std::to_string(I) + "\n");
        int Err = -1;
        EXPECT_EQ(ReadAll(Fd, &Err), Expect[I]);
        EXPECT_EQ(Err, I == 0 ? 0 : ECONNRESET) << I;
        close(Fd);
        ASSERT_TRUE(S.WaitFinished(I, 5000));
        EXPECT_EQ(S.Received(I), "line " + std::to_string(I) + "\n");
    }
    EXPECT_EQ(S.Connections(), 3);
}

TEST(LoopbackServer, HoldNeverAnswersUntilStopped) {
    TLoopbackServer S({{TStep::Hold()}});
    int Fd = ConnectTo(S.Port());
    timeval Tv = {0, 300000};
    setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    SendText(Fd, "anyone?");
    char C;
    EXPECT_EQ(recv(Fd, &C, 1, 0), -1);  // nothing within 0.3 s
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_TRUE(S.WaitConnections(1, 5000));
    auto T0 = std::chrono::steady_clock::now();
    S.Stop();  // ends the hold at once
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(4));
    EXPECT_EQ(S.Received(0), "anyone?");
    close(Fd);
}

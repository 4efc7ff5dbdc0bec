// The socket component's transfer primitives against raw loopback peers: a send to a peer that
// stops taking data, and accepting incoming connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/net/socket/AsyncSocketTesting.h"
#include "tests/support/SocketPeer.h"

using namespace sockettest;

namespace {

// A peer that connects, takes nothing and never reads: sends to it stall once the buffers fill.
struct TStalledPeer {
    sockpeer::TListener Listener;
    sockpeer::TFd Fd = sockpeer::NoFd;
    void Accept() {
        Fd = Listener.Accept();
        sockpeer::SetReceiveBuffer(Fd, 4096);
    }
    ~TStalledPeer() { sockpeer::CloseGraceful(Fd); }
};

}  // namespace

// ---- a stalled send ----------------------------------------------------------------------

TEST(AsyncSocketWrite, APeerThatTakesNothingIsEndedByTheTimeOutOrACancel) {
    for (bool ByTimeOut : {true, false}) {
        TStalledPeer Peer;
        TTestSocket S(nullptr);
        ConnectTo(S, Peer.Listener.Port());
        Peer.Accept();
        TThreadTimer Button(nullptr);
        if (ByTimeOut) {
            S.TimeOut = 500;
        } else {
            S.TimeOut = 0;
            Button.SetInterval(500);
            Button.SetOnTimer([&](TObject*) {
                Button.SetEnabled(false);
                S.Cancel();
            });
        }
        std::string Block(60000, 'z');
        bool Aborted = false;
        std::string Other;
        auto Start = std::chrono::steady_clock::now();
        double Cpu = sockpeer::ThreadCpuSeconds();
        for (int I = 0; I < 2000 && !Aborted && Other.empty(); ++I) {
            try {
                S.Write(Block);
            } catch (const EAbortError& E) {
                Aborted = E.Message() == "Socket send aborted";
            } catch (const Exception& E) {
                Other = E.Message();
            }
        }
        EXPECT_TRUE(Aborted) << ByTimeOut << " " << Other;
        EXPECT_FALSE(S.FCanceled);
        EXPECT_LE(SecondsSince(Start), 3.0);
        // Waiting for room, not trying again at once.
        EXPECT_LT(sockpeer::ThreadCpuSeconds() - Cpu, 0.5 * SecondsSince(Start) + 0.1);
    }
}

TEST(AsyncSocketWrite, AStalledSendGoesOnOnceThePeerReadsAgain) {
    // No FD_WRITE is selected, so no message says that room came back: the wait watches the
    // socket itself, and each block must go out within its time-out once the reader takes data.
    sockpeer::TListener Listener;
    TTestSocket S(nullptr);
    ConnectTo(S, Listener.Port());
    struct TPeer {
        sockpeer::TFd Fd;
        ~TPeer() { sockpeer::CloseGraceful(Fd); }
    } Peer{Listener.Accept()};
    ASSERT_NE(Peer.Fd, sockpeer::NoFd);
    sockpeer::SetReceiveBuffer(Peer.Fd, 65536);
    // Far above the reader's late start, so that only a wait that misses the room coming back
    // (and sleeps out the whole time-out) fails, not a busy machine's slow reader.
    S.TimeOut = 5000;
    const std::string Block(60000, 'r');
    constexpr int Blocks = 200;
    std::atomic<size_t> Got{0};
    std::thread Reader([&] {
        // Starts late, so the first sends may stall; then takes everything.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Got = sockpeer::ReadCount(Peer.Fd, Block.size() * Blocks).size();
    });
    std::string Error;
    for (int I = 0; I < Blocks && Error.empty(); ++I) Error = ErrorOf([&] { S.Write(Block); });
    EXPECT_EQ(Error, "");
    Reader.join();  // before the close, whose reset would drop what is still on the way
    EXPECT_EQ(Got, Block.size() * Blocks);
}

// ---- AcceptDataConnection ----------------------------------------------------------------------

class TListeningSocket : public TTestSocket {
public:
    using TTestSocket::TTestSocket;
    // Makes the component's socket listen on 127.0.0.1; the port it got.
    uint16_t Listen() {
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int Len = sizeof A;
        bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A);
        listen(FSocket, 4);
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &Len);
        return ntohs(A.sin_port);
    }
};

TEST(AsyncSocketAccept, TakesTheIncomingConnectionOrEndsOnCancel) {
    {
        TListeningSocket S(nullptr);
        uint16_t Port = S.Listen();
        int Requests = 0;
        S.OnConnectionRequest = [&](TObject*) { ++Requests; };
        sockpeer::TFd Client = sockpeer::ConnectNonBlocking(Port);
        ASSERT_GE(Client, 0);
        uint16_t Accepted = S.AcceptDataConnection();
        EXPECT_NE(Accepted, TAsyncSocket::NoSocket);
        EXPECT_NE(Accepted, S.FSocket);
        EXPECT_EQ(Requests, 1);
        EXPECT_TRUE(S.Connected);
        EXPECT_EQ(S.FRemoteAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(send(Accepted, "hi", 2, 0), 2);
        EXPECT_EQ(sockpeer::ReadUntilClose(Client, 300), "hi");
        closesocket(Accepted);
        sockpeer::CloseGraceful(Client);
    }
    {
        TListeningSocket S(nullptr);
        S.Listen();
        TThreadTimer Button(nullptr);
        Button.SetInterval(200);
        Button.SetOnTimer([&](TObject*) {
            Button.SetEnabled(false);
            S.Cancel();
        });
        EXPECT_EQ(ErrorOf([&] { S.AcceptDataConnection(); }), "Accepting Canceled");
        EXPECT_TRUE(S.FCanceled);  // left set for the next operation
        std::string Text;
        EXPECT_TRUE(IsAbort([&] { S.CaptureString(Text, -1); }));
    }
}

TEST(AsyncSocketAccept, ASecondCallWaitsForTheNextConnection) {
    TListeningSocket S(nullptr);
    uint16_t Port = S.Listen();
    sockpeer::TFd First = sockpeer::ConnectNonBlocking(Port);
    ASSERT_GE(First, 0);
    uint16_t A = S.AcceptDataConnection();
    EXPECT_NE(A, TAsyncSocket::NoSocket);
    // The second client comes only while the second call is waiting.
    sockpeer::TFd Second = sockpeer::NoFd;
    TThreadTimer Later(nullptr);
    Later.SetInterval(200);
    Later.SetOnTimer([&](TObject*) {
        Later.SetEnabled(false);
        Second = sockpeer::ConnectNonBlocking(Port);
    });
    uint16_t B = TAsyncSocket::NoSocket;
    EXPECT_EQ(ErrorOf([&] { B = S.AcceptDataConnection(); }), "");
    EXPECT_GE(Second, 0);
    EXPECT_NE(B, TAsyncSocket::NoSocket);
    EXPECT_NE(B, A);
    EXPECT_EQ(send(B, "two", 3, 0), 3);
    EXPECT_EQ(sockpeer::ReadUntilClose(Second, 300), "two");
    closesocket(A);
    closesocket(B);
    sockpeer::CloseGraceful(First);
    sockpeer::CloseGraceful(Second);
}

// Notifications of selected sockets against real loopback peers.
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <string>
#include <thread>

#include "tests/platform/sock/SockTest.h"

using namespace socktest;

namespace {

// Arrival order is kept and error words are left out, so a test can compare the whole sequence
// with a literal list: a repeated, missing or swapped notification all fail it.
std::vector<int> Events(SOCKET S) {
    std::vector<int> R;
    for (const TNote& N : NotesFor(S)) R.push_back(N.Event);
    return R;
}

// Reads until the stream ends or fails and returns what came. LastErr becomes 0 for an orderly
// end, otherwise the error of the failing recv. WSAEWOULDBLOCK is not an end, only a pause, and
// the 1000 rounds bound the loop if the end never comes.
std::string ReceiveAll(SOCKET S, int* LastErr) {
    std::string R;
    char Buf[256];
    for (int I = 0; I < 1000; ++I) {
        int N = recv(S, Buf, sizeof Buf, 0);
        if (N > 0) {
            R.append(Buf, size_t(N));
            continue;
        }
        *LastErr = N == 0 ? 0 : WSAGetLastError();
        if (*LastErr != WSAEWOULDBLOCK) break;
        // The result is ignored on purpose: the wait may also end on a message or a time-out, and
        // the next recv finds out what is really there.
        WaitForSocket(S, false, 1000);
    }
    return R;
}

class SockNotify : public TSockTest {};

}  // namespace

TEST_F(SockNotify, ConnectReadCloseInOrderWhetherTheEndIsAFinOrAReset) {
    // One row for each way the peer can end the connection. The constants from SockTest.h make the
    // same rows fit both platforms: the graceful row takes the waiting branch only where
    // FinAfterTheData is true, the reset row never does.
    struct TCase {
        bool Reset;
        bool CloseAfterTheData;
        int CloseError;
        int AfterData;  // what recv answers once the data is taken
    } Cases[] = {{false, FinAfterTheData, 0, 0}, {true, false, ResetCloseError, RecvAfterReset}};
    const std::vector<int> All{int(FD_CONNECT), int(FD_READ), int(FD_CLOSE)};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Reset ? "reset" : "graceful close");
        // Notes are looked up by handle alone, and the second round's socket can get the handle of
        // the first. Old notes would then count as its own.
        Notes().clear();
        TPeer P;
        SOCKET S = INVALID_SOCKET;
        ASSERT_NO_FATAL_FAILURE(ConnectedToPeer(P, S));
        ASSERT_EQ(send(S, "go", 2, 0), 2);
        char Go[2];
        // The peer must take these two bytes before it closes: closing with unread data can turn a
        // graceful close into a reset and spoil the first row.
        ASSERT_EQ(recv(P.Conn, Go, 2, 0), 2);
        ASSERT_NO_FATAL_FAILURE(SendAll(P.Conn, "hello"));
        if (C.Reset)
            CloseReset(P.Conn);
        else
            closesocket(P.Conn);
        // ClosePeer skips an invalid handle. Left as it was, the handle would be closed twice, and
        // by then it could belong to another socket.
        P.Conn = INVALID_SOCKET;
        // Neither 0 nor a Winsock error, so the check against AfterData fails if ReceiveAll never
        // stored a result.
        int Err = -1;
        if (C.CloseAfterTheData) {
            // The close waits behind the unread data.
            ASSERT_TRUE(WaitEvent(S, FD_READ));
            // Gives an FD_CLOSE that comes too early time to show up before the sequence is
            // compared.
            PumpFor(100);
            EXPECT_EQ(Events(S), (std::vector<int>{int(FD_CONNECT), int(FD_READ)}));
            EXPECT_EQ(ReceiveAll(S, &Err), "hello");
            ASSERT_TRUE(WaitEvent(S, FD_CLOSE));
        } else {
            // The data stays unread throughout, and FD_CLOSE still came.
            ASSERT_TRUE(WaitEvent(S, FD_CLOSE));
            PumpFor(100);
            EXPECT_EQ(Events(S), All);
            EXPECT_EQ(ReceiveAll(S, &Err), "hello");
        }
        // Exactly once each, FD_CLOSE after FD_READ.
        EXPECT_EQ(Events(S), All);
        // Only FD_CLOSE may carry an error, and only in the row that names one. A graceful close
        // has 0 in all three notes.
        for (const TNote& N : NotesFor(S)) EXPECT_EQ(N.Error, N.Event == FD_CLOSE ? C.CloseError : 0);
        EXPECT_EQ(Err, C.AfterData);
        PumpFor(100);
        EXPECT_EQ(NotesFor(S).size(), 3u) << "no notification after the end";
        EXPECT_EQ(closesocket(S), 0);
        ClosePeer(P);
    }
}

// FD_READ is announced once and then held back until recv is called. Three bytes are taken in
// steps, one, a peek at two, then both, and after each step the test checks whether the loop
// wakes.
TEST_F(SockNotify, ReadIsReEnabledByRecvAndNotRepeatedOtherwise) {
    TPeer P;
    SOCKET S = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(ConnectedToPeer(P, S));
    ASSERT_NO_FATAL_FAILURE(SendAll(P.Conn, "abc"));
    ASSERT_TRUE(WaitEvent(S, FD_READ));
    PumpFor(50);
    EXPECT_EQ(Events(S), (std::vector<int>{int(FD_CONNECT), int(FD_READ)}));
    // Data is waiting but FD_READ is pending: the socket is not watched, so the loop sleeps.
    EXPECT_FALSE(WaitMessage(200));
    char C;
    ASSERT_EQ(recv(S, &C, 1, 0), 1);
    EXPECT_EQ(C, 'a');
    // recv re-enabled it and two bytes remain: one more FD_READ, and again no more.
    EXPECT_TRUE(WaitMessage(2000));
    ProcessMessages();
    EXPECT_EQ(Events(S), (std::vector<int>{int(FD_CONNECT), int(FD_READ), int(FD_READ)}));
    EXPECT_FALSE(WaitMessage(200));
    char Buf[8];
    // The peek answers 2 and leaves both bytes in place, so there is still something to announce
    // and a further FD_READ must follow.
    ASSERT_EQ(recv(S, Buf, sizeof Buf, MSG_PEEK), 2);
    EXPECT_TRUE(WaitMessage(2000)) << "a peek re-enables too";
    ProcessMessages();
    ASSERT_EQ(recv(S, Buf, sizeof Buf, 0), 2);
    EXPECT_EQ(std::string(Buf, 2), "bc");
    PumpFor(100);
    // FD_CONNECT and three FD_READs: the first, one after the single-byte recv and one after the
    // peek. The recv that took "bc" left nothing behind and so adds none.
    EXPECT_EQ(Events(S).size(), 4u);
    // Nothing to read, the peer silent: recv would block, and the loop still sleeps.
    EXPECT_EQ(recv(S, Buf, sizeof Buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_FALSE(WaitMessage(200));
    closesocket(S);
    ClosePeer(P);
}

// ConnectTo sees only a connect under way. The refusal arrives later as the error word of
// FD_CONNECT, and no FD_CLOSE follows it. What recv and send then answer differs by platform and
// comes from the constants in SockTest.h.
TEST_F(SockNotify, RefusedConnectGivesConnectWithTheErrorAndNothingElse) {
    const varkelo::test::TRefusingPort Refusing;
    SOCKET S = ConnectTo(Refusing.Port());
    ASSERT_TRUE(WaitEvent(S, FD_CONNECT));
    PumpFor(100);
    ASSERT_EQ(NotesFor(S).size(), 1u);
    EXPECT_EQ(NotesFor(S)[0].Error, WSAECONNREFUSED);
    EXPECT_FALSE(WaitMessage(200)) << "a failed socket is not watched";
    char C;
    const int Received = recv(S, &C, 1, 0);
    EXPECT_EQ(Received, RecvWhenRefused);
    // The last error means something only after a failed call. Where recv answers 0 on a refused
    // socket there is none to check.
    if (Received == SOCKET_ERROR) {
        EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    }
    EXPECT_EQ(send(S, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), SendErrorWhenRefused);
    closesocket(S);
}

// Two sockets each have an FD_READ due. While the first is being handled, the callback closes the
// other socket and opens a fresh one that takes over its handle. The count of notes then shows
// whether the closed socket's FD_READ was still delivered, now seemingly for the fresh one.
TEST_F(SockNotify, ClosesocketDropsWhatIsQueuedEvenForTheHandleReused) {
    // Without and with the extension that drops them.
    for (bool Drop : {false, true}) {
        SCOPED_TRACE(Drop ? "dropped" : "closesocket alone");
        TPeer PA, PB;
        ASSERT_NO_FATAL_FAILURE(MakePeer(PA));
        ASSERT_NO_FATAL_FAILURE(MakePeer(PB));
        SOCKET A = ConnectTo(PA.Port());
        SOCKET B = ConnectTo(PB.Port());
        ASSERT_NO_FATAL_FAILURE(AcceptPeer(PA));
        ASSERT_NO_FATAL_FAILURE(AcceptPeer(PB));
        // Both FD_CONNECTs are taken out of the way before any data is sent, so that the pass
        // under test has only FD_READs to deliver.
        ASSERT_TRUE(WaitEvent(A, FD_CONNECT) && WaitEvent(B, FD_CONNECT));
        ASSERT_NO_FATAL_FAILURE(SendAll(PA.Conn, "data"));
        ASSERT_NO_FATAL_FAILURE(SendAll(PB.Conn, "data"));
        // Both readable before the next pass, so that pass queues an FD_READ for each. Sleep
        // between looks: a readable socket's source would end every wait at once.
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(WaitForSocket(A, false, 0) && WaitForSocket(B, false, 0)) &&
               std::chrono::steady_clock::now() < Deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above also ends at its deadline, so readiness is checked once more before the
        // test relies on it.
        ASSERT_TRUE(WaitForSocket(A, false, 0) && WaitForSocket(B, false, 0));
        Notes().clear();
        // Also the callback's flag: once it holds a socket, later notes are recorded but close
        // nothing more.
        SOCKET Fresh = INVALID_SOCKET;
        OnNote() = [&](const TNote& N) {
            if (N.Event != FD_READ || Fresh != INVALID_SOCKET) return;
            // Which socket is announced first is not fixed, so the one to close is whichever is
            // not being reported.
            SOCKET Other = N.W == WPARAM(A) ? B : A;
            closesocket(Other);
            if (Drop) DropQueuedNotifications(Window, WmSocket, Other);
            // Opened straight after the close, with no other socket made in between, so that it
            // gets the handle just freed. The check below fails if it does not, since the test
            // would then prove nothing.
            Fresh = socket(AF_INET, SOCK_STREAM, 0);
            WSAAsyncSelect(Fresh, Window, WmSocket, Mask);
            EXPECT_EQ(Fresh, Other) << "the closed socket's handle comes back";
        };
        ProcessMessages();
        PumpFor(200);
        // The callback refers to locals of this round by reference and must be gone before they
        // are.
        OnNote() = nullptr;
        if (Drop || ClosesocketDropsQueued) {
            ASSERT_EQ(Notes().size(), 1u)
                << "the closed socket's FD_READ never arrived, at the new socket neither";
        } else {
            // Windows: the closed socket's FD_READ still comes, under the handle the fresh one has now.
            ASSERT_EQ(Notes().size(), 2u);
            EXPECT_EQ(Notes()[1].W, WPARAM(Fresh));
            EXPECT_EQ(Notes()[1].Event, FD_READ);
        }
        EXPECT_EQ(Notes()[0].Event, FD_READ);
        // Fresh has the handle of the closed socket, so the survivor is the other one. If B was
        // closed, Fresh equals B and A is closed here; Fresh follows on the next line.
        closesocket(A == Fresh ? B : A);
        closesocket(Fresh);
        ClosePeer(PA);
        ClosePeer(PB);
    }
}

#ifdef _WIN32
TEST_F(SockNotify, DroppingTakesEveryQueuedNotificationOfTheSocketHoweverMany) {
    // Each recv that leaves data posts FD_READ, so a long head can queue thousands of them; one
    // FD_CLOSE left behind would close the fresh socket that gets the same handle.
    const SOCKET Gone = 4000, Other = 4004;
    // The list expected at the end has one entry for each full thousand below Many, so it holds
    // only while Many is from 3001 to 4000. A change of MaxPostedDuringPass may need a change
    // there.
    const int Many = 3 * MaxPostedDuringPass;
    for (int I = 0; I < Many; ++I) {
        ASSERT_TRUE(PostMessageW(Window, WmSocket, WPARAM(Gone), WSAMAKESELECTREPLY(FD_READ, 0)));
        if (I % 1000 == 0) {
            // The error word serves as a sequence number: the kept messages show by it both that
            // none was lost and that their order stayed.
            ASSERT_TRUE(PostMessageW(Window, WmSocket, WPARAM(Other), WSAMAKESELECTREPLY(FD_READ, I)));
        }
    }
    ASSERT_TRUE(PostMessageW(Window, WmSocket, WPARAM(Gone), WSAMAKESELECTREPLY(FD_CLOSE, 0)));
    Notes().clear();
    DropQueuedNotifications(Window, WmSocket, Gone);
    // Several passes, so that a message wrongly left in the queue has the chance to arrive before
    // the test checks for none.
    for (int Pass = 0; Pass < 4; ++Pass) ProcessMessages();
    EXPECT_TRUE(NotesFor(Gone).empty());
    std::vector<int> Kept;
    for (const TNote& N : NotesFor(Other)) Kept.push_back(N.Error);
    EXPECT_EQ(Kept, (std::vector<int>{0, 1000, 2000, 3000})) << "the other socket's, in order";
}
#endif

// Two clients connect to one selected listener. The second is announced only once the first has
// been accepted, and the accepted sockets report to the window without a WSAAsyncSelect of their
// own.
TEST_F(SockNotify, AcceptIsReEnabledByAcceptAndTheNewSocketInheritsTheSelection) {
    SOCKET L = INVALID_SOCKET;
    sockaddr_in A{};
    ASSERT_NO_FATAL_FAILURE(Listen(SOMAXCONN, L, A, IPPROTO_TCP));
    ASSERT_EQ(WSAAsyncSelect(L, Window, WmSocket, Mask), 0);
    SOCKET C1 = ConnectTo(ntohs(A.sin_port));
    SOCKET C2 = ConnectTo(ntohs(A.sin_port));
    ASSERT_TRUE(WaitEvent(L, FD_ACCEPT));
    ASSERT_TRUE(WaitEvent(C1, FD_CONNECT) && WaitEvent(C2, FD_CONNECT));
    PumpFor(100);
    EXPECT_EQ(NotesFor(L).size(), 1u) << "one FD_ACCEPT until accept is called";

    sockaddr_in Peer{};
    int PeerLen = sizeof Peer;
    SOCKET N1 = accept(L, reinterpret_cast<sockaddr*>(&Peer), &PeerLen);
    ASSERT_NE(N1, INVALID_SOCKET);
    EXPECT_EQ(PeerLen, int(sizeof Peer));
    EXPECT_EQ(Peer.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_LT(N1, 0xFFFFu);
    // Counts the notes instead of using WaitEvent, which would be satisfied at once by the first
    // FD_ACCEPT, still on record.
    PumpUntil([&] { return NotesFor(L).size() == 2; }, 2000);
    EXPECT_EQ(NotesFor(L).size(), 2u) << "the second connection is announced after accept";
    SOCKET N2 = accept(L, nullptr, nullptr);
    ASSERT_NE(N2, INVALID_SOCKET);
    // Both connections are taken. Being selected made the listener non-blocking, so a third accept
    // fails instead of hanging the test.
    EXPECT_EQ(accept(L, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // Which accepted socket belongs to which client does not matter: send on both.
    ASSERT_EQ(send(C1, "x", 1, 0), 1);
    ASSERT_EQ(send(C2, "y", 1, 0), 1);
    // Nothing here ever selected N1 or N2, so their FD_READs can come only from the listener's
    // selection.
    EXPECT_TRUE(WaitEvent(N1, FD_READ));
    EXPECT_TRUE(WaitEvent(N2, FD_READ));
    for (SOCKET S : {C1, C2, N1, N2, L}) closesocket(S);
}

TEST_F(SockNotify, SendAfterResetFailsWithoutSigpipe) {
    TPeer P;
    SOCKET S = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(ConnectedToPeer(P, S));
    CloseReset(P.Conn);
    P.Conn = INVALID_SOCKET;
    // The reset has to be known on this side before the sends start, otherwise the first blocks
    // could still be accepted.
    ASSERT_TRUE(WaitEvent(S, FD_CLOSE));
    EXPECT_EQ(NotesFor(S).back().Error, ResetCloseError);
    std::string Block(4096, 'x');
    int Result = 0;
    // Allows for sends that still succeed, up to 50 blocks of 4096 bytes, and stops at the first
    // failure so that the last error belongs to it.
    for (int I = 0; I < 50 && Result != SOCKET_ERROR; ++I)
        Result = send(S, Block.data(), int(Block.size()), 0);
    EXPECT_EQ(Result, SOCKET_ERROR);  // still alive: no SIGPIPE
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(S);
    ClosePeer(P);
}

TEST_F(SockNotify, WaitForSocketSleepsUntilDataOrAMessage) {
    TPeer P;
    ASSERT_NO_FATAL_FAILURE(MakePeer(P));
    SOCKET S = socket(AF_INET, SOCK_STREAM, 0);
    auto A = Loopback(P.Port());
    ASSERT_EQ(connect(S, AsAddr(A), sizeof A), 0);  // not selected: a blocking connect
    ASSERT_NO_FATAL_FAILURE(AcceptPeer(P));
    const auto T0 = std::chrono::steady_clock::now();
    // The data comes later, from another thread, while the wait sleeps.
    std::thread Late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        send(P.Conn, "late", 4, 0);
    });
    EXPECT_TRUE(WaitForSocket(S, false, 5000));
    // Joined before P and S are used further or closed; a thread object destroyed while joinable
    // would end the process.
    Late.join();
    char Buf[8];
    EXPECT_EQ(recv(S, Buf, sizeof Buf, 0), 4);
    EXPECT_FALSE(WaitForSocket(S, false, 100)) << "times out";
    EXPECT_TRUE(WaitForSocket(S, true, 100)) << "writable";

    // A message posted from another thread ends the wait; the socket is still not readable.
    std::thread Poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PostMessageA(Window, WM_USER + 200, 0, 0);
    });
    const auto T1 = std::chrono::steady_clock::now();
    // False means only that the socket is not readable, not why the wait ended. The time shows
    // that: under 3 seconds of the 10 allowed means the message ended it.
    EXPECT_FALSE(WaitForSocket(S, false, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - T1, std::chrono::seconds(3));
    Poster.join();
    EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(100));
    closesocket(S);
    ClosePeer(P);
}

TEST_F(SockNotify, HandlesFitIn16BitsAndAreCloseOnExec) {
    SOCKET S = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(S, INVALID_SOCKET);
    EXPECT_LT(S, 0xFFFFu);
#ifndef _WIN32
    EXPECT_TRUE(::fcntl(int(S), F_GETFD) & FD_CLOEXEC);  // Windows handles are not inherited unless asked
#endif
    linger L{1, 0};
    EXPECT_EQ(setsockopt(S, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L), 0);
    // A length of 1 is too short for a linger structure and must be refused rather than read past.
    EXPECT_EQ(setsockopt(S, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(closesocket(S), 0);
    // The handle is already free and no socket was made since, so the second close must find
    // nothing to close.
    EXPECT_EQ(closesocket(S), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(0), SOCKET_ERROR) << "standard input is no socket of ours";
#ifdef _WIN32
    // Windows has datagram sockets too.
    SOCKET D = socket(AF_INET, 2 /* datagram */, 0);
    EXPECT_NE(D, INVALID_SOCKET);
    EXPECT_EQ(closesocket(D), 0);
#else
    // The stand-in makes stream sockets only.
    EXPECT_EQ(socket(AF_INET, 2 /* datagram */, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
#endif
}

TEST_F(SockNotify, PendingConnectIsQuietAndClosingItPostsNothing) {
    // A listener with a backlog of 0 that never accepts: the first connect completes, the
    // second stays pending.
    SOCKET L = INVALID_SOCKET;
    sockaddr_in A{};
    ASSERT_NO_FATAL_FAILURE(Listen(0, L, A));
    SOCKET First = ConnectTo(ntohs(A.sin_port));
    ASSERT_TRUE(WaitEvent(First, FD_CONNECT));
    // With the only place in the backlog taken by First, this connect gets no answer, neither
    // success nor refusal.
    SOCKET Pending = ConnectTo(ntohs(A.sin_port));
    PumpFor(300);
    EXPECT_TRUE(NotesFor(Pending).empty());
    EXPECT_FALSE(WaitMessage(300)) << "a pending connect does not wake the loop";
    char C;
    EXPECT_EQ(recv(Pending, &C, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(closesocket(Pending), 0);
    // Time for a late FD_CONNECT or FD_CLOSE of the closed socket to arrive, if one had been
    // posted.
    PumpFor(100);
    EXPECT_TRUE(NotesFor(Pending).empty());
    closesocket(First);
    closesocket(L);
}

// FD_WRITE comes once after the connect, then stays away until a send has failed with
// WSAEWOULDBLOCK and room has appeared again. The test fills the connection, checks the silence,
// drains it and expects exactly one more.
TEST_F(SockNotify, WriteComesAfterConnectAndAgainOnlyOnceASendWouldBlock) {
    SOCKET L = INVALID_SOCKET;
    sockaddr_in A{};
    ASSERT_NO_FATAL_FAILURE(Listen(1, L, A));
    SOCKET C = socket(AF_INET, SOCK_STREAM, 0);
    // Selected by hand because ConnectTo uses Mask, which leaves FD_WRITE out.
    ASSERT_EQ(WSAAsyncSelect(C, Window, WmSocket, FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    connect(C, AsAddr(A), sizeof A);
    SOCKET Server = accept(L, nullptr, nullptr);  // not selected: blocking
    ASSERT_NE(Server, INVALID_SOCKET);
    ASSERT_TRUE(WaitEvent(C, FD_WRITE));
    PumpFor(100);
    EXPECT_EQ(Events(C), (std::vector<int>{int(FD_CONNECT), int(FD_WRITE)}));

    std::string Block(65536, 'w');
    long Sent = 0;
    int R = 0;
    // Fills the buffers of both ends until a send would block. A send may take only part of a
    // block, so Sent adds what was really taken.
    for (int I = 0; I < 10000 && R != SOCKET_ERROR; ++I)
        if ((R = send(C, Block.data(), int(Block.size()), 0)) > 0) Sent += R;
    ASSERT_EQ(R, SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    PumpFor(100);
    EXPECT_EQ(Events(C).size(), 2u) << "no FD_WRITE while the peer takes nothing";

    std::string Buf(65536, '\0');
    // Stops at exactly Sent bytes: Server is blocking, and one recv more would wait forever.
    for (long Got = 0; Got < Sent;) {
        int N = recv(Server, Buf.data(), int(Buf.size()), 0);
        ASSERT_GT(N, 0);
        Got += N;
    }
    ASSERT_TRUE(PumpUntil([&] { return Events(C).size() == 3; }));
    EXPECT_EQ(Events(C).back(), FD_WRITE);
    PumpFor(100);
    EXPECT_EQ(Events(C).size(), 3u);
    for (SOCKET S : {C, Server, L}) closesocket(S);
}

// Shared by the socket tests: the library started, one hidden window that records every
// notification it gets, and a bounded pump.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/msg/HiddenWindow.h"
#include "platform/msg/Messages.h"
#include "platform/sock/Winsock.h"
#include "tests/support/TestKit.h"

namespace socktest {

// Where the two platforms' Winsock differ, the tests state each one's behaviour.
// Windows: as measured under Wine 8.
#ifdef _WIN32
// A graceful close's FD_CLOSE comes only once the unread data has been read; a reset's comes at
// once but carries no error, and after the data recv answers 0 (the end), not the reset.
constexpr bool FinAfterTheData = true;
constexpr int ResetCloseError = 0;
constexpr int RecvAfterReset = 0;
// A refused socket: recv answers 0, send fails with a reset.
constexpr int RecvWhenRefused = 0;
constexpr int SendErrorWhenRefused = WSAECONNRESET;
// closesocket leaves what was posted for the socket queued, and the next socket may get its handle.
constexpr bool ClosesocketDropsQueued = false;
#else
// The stand-in: FD_CLOSE as soon as the peer closes, even while data is unread; its error word
// and recv after the data tell a reset.
constexpr bool FinAfterTheData = false;
constexpr int ResetCloseError = WSAECONNRESET;
constexpr int RecvAfterReset = WSAECONNRESET;
constexpr int RecvWhenRefused = SOCKET_ERROR;  // WSAENOTCONN
constexpr int SendErrorWhenRefused = WSAENOTCONN;
constexpr bool ClosesocketDropsQueued = true;
#endif

constexpr UINT WmSocket = WM_USER + 101;
constexpr UINT WmHost = WM_USER + 102;
constexpr long Mask =
    FD_READ | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;  // what the socket component selects

struct TNote {
    UINT Msg;
    WPARAM W;
    int Event;  // or the buffer length of a look-up
    int Error;
    bool operator==(const TNote&) const = default;
};

inline std::vector<TNote>& Notes() {
    static std::vector<TNote> N;
    return N;
}

// Runs inside the window procedure; may close sockets (the tests of dropped notifications).
inline std::function<void(const TNote&)>& OnNote() {
    static std::function<void(const TNote&)> F;
    return F;
}

inline LRESULT RecordingProc(HWND Window, UINT Msg, WPARAM W, LPARAM L) {
    if (Msg < WmSocket) return DefWindowProcA(Window, Msg, W, L);
    TNote N{Msg, W, WSAGETSELECTEVENT(L), WSAGETSELECTERROR(L)};
    Notes().push_back(N);
    if (OnNote()) OnNote()(N);
    return 0;
}

using varkelo::test::PumpFor;
using varkelo::test::PumpUntil;

inline std::vector<TNote> NotesFor(SOCKET S) {
    std::vector<TNote> R;
    for (const TNote& N : Notes())
        if (N.Msg == WmSocket && N.W == WPARAM(S)) R.push_back(N);
    return R;
}

inline sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = inet_addr("127.0.0.1");
    return A;
}

inline const sockaddr* AsAddr(const sockaddr_in& A) {
    return reinterpret_cast<const sockaddr*>(&A);
}

class TSockTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(WSAStartup(0x0101, &Data), 0);
        static WNDCLASSA Class = HiddenWindowClass(RecordingProc, "SockTestWindow");
        Window = CreateHiddenWindow(Class, 0);
        ASSERT_NE(Window, nullptr);
        Notes().clear();
        OnNote() = nullptr;
    }
    void TearDown() override {
        OnNote() = nullptr;
        if (Window) DestroyWindow(Window);
        WSACleanup();
    }

    // A selected client socket with a connect under way to 127.0.0.1:Port.
    SOCKET ConnectTo(uint16_t Port) {
        SOCKET S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(S, INVALID_SOCKET);
        EXPECT_EQ(WSAAsyncSelect(S, Window, WmSocket, Mask), 0);
        auto A = Loopback(Port);
        int R = connect(S, AsAddr(A), sizeof A);
        if (R != 0) {
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        return S;
    }

    // A socket listening on 127.0.0.1 with the given backlog; A gets its address.
    void Listen(int Backlog, SOCKET& L, sockaddr_in& A, int Protocol = 0) {
        L = socket(AF_INET, SOCK_STREAM, Protocol);
        A = Loopback(0);
        ASSERT_EQ(bind(L, AsAddr(A), sizeof A), 0);
        ASSERT_EQ(listen(L, Backlog), 0);
        int Len = sizeof A;
        ASSERT_EQ(getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
    }

    // The peer's end: a listener of the test's and the connection it accepted, both blocking
    // (never selected), served on the test's own thread.
    struct TPeer {
        SOCKET Listener = INVALID_SOCKET;
        SOCKET Conn = INVALID_SOCKET;
        sockaddr_in Address{};
        uint16_t Port() const { return ntohs(Address.sin_port); }
    };
    void MakePeer(TPeer& P) { ASSERT_NO_FATAL_FAILURE(Listen(SOMAXCONN, P.Listener, P.Address)); }
    // Accepts the connection a selected client has under way.
    void AcceptPeer(TPeer& P) {
        P.Conn = accept(P.Listener, nullptr, nullptr);
        ASSERT_NE(P.Conn, INVALID_SOCKET);
    }
    // A new peer and a selected client S whose connection to it is made (FD_CONNECT has come).
    void ConnectedToPeer(TPeer& P, SOCKET& S) {
        ASSERT_NO_FATAL_FAILURE(MakePeer(P));
        S = ConnectTo(P.Port());
        ASSERT_NO_FATAL_FAILURE(AcceptPeer(P));
        ASSERT_TRUE(WaitEvent(S, FD_CONNECT));
    }
    static void SendAll(SOCKET S, const std::string& Bytes) {
        for (size_t Off = 0; Off < Bytes.size();) {
            int N = send(S, Bytes.data() + Off, int(Bytes.size() - Off), 0);
            ASSERT_GT(N, 0);
            Off += size_t(N);
        }
    }
    // Closes with SO_LINGER 0: the other end sees a reset.
    static void CloseReset(SOCKET S) {
        linger L{1, 0};
        setsockopt(S, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L);
        closesocket(S);
    }
    static void ClosePeer(TPeer& P) {
        if (P.Conn != INVALID_SOCKET) closesocket(P.Conn);
        if (P.Listener != INVALID_SOCKET) closesocket(P.Listener);
        P.Conn = P.Listener = INVALID_SOCKET;
    }

    bool WaitEvent(SOCKET S, int Event, int TimeoutMs = 5000) {
        return PumpUntil(
            [&] {
                for (const TNote& N : NotesFor(S))
                    if (N.Event == Event) return true;
                return false;
            },
            TimeoutMs);
    }

    WSADATA Data{};
    HWND Window = nullptr;
};

}  // namespace socktest

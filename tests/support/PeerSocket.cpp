#include "tests/support/PeerSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace varkelo::test::sock {

namespace {

#ifdef _WIN32
// Winsock takes a call's length as an int: a larger buffer goes in several calls.
constexpr size_t LargestCall = size_t(1) << 30;
#endif

// Address and port go in network byte order. Port 0 lets bind pick a free port, which LocalPort
// then reads back.
sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    return A;
}

#ifdef _WIN32
using TLength = int;
TSocket NewSocket() {
    // WSASocket without WSA_FLAG_NO_HANDLE_INHERIT cannot keep it from children: clear the flag.
    SOCKET S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (S != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(S), HANDLE_FLAG_INHERIT, 0);
    return S;
}
#else
using TLength = socklen_t;
TSocket NewSocket() {
    // SOCK_CLOEXEC sets the flag as the socket is made, leaving no moment in which another
    // thread's fork and exec could pass it to a child.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif

}  // namespace

void Start() {
#ifdef _WIN32
    static std::once_flag Once;
    // If the lambda throws, the once flag stays unset, so the next Start tries again instead of
    // going on without Winsock.
    std::call_once(Once, [] {
        WSADATA D;
        if (WSAStartup(MAKEWORD(2, 2), &D) != 0) throw std::runtime_error("test peer: no Winsock 2.2");
    });
#endif
}

TSocket ListenOn(int Backlog, uint16_t Port) {
    Start();
    TSocket S = NewSocket();
#ifndef _WIN32
    // On Windows the same option would let a second listener share the port.
    const int One = 1;
    // Must come before bind, which is where the option counts. With port 0 the system picks a free
    // port, so it is not needed.
    if (Port != 0 && S != NoSocket) setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
#endif
    sockaddr_in A = Loopback(Port);
    if (S == NoSocket || bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(S, Backlog) != 0) {
        // Read before Close, which may overwrite the thread's last error.
        const int E = LastError();
        if (S != NoSocket) Close(S);
        throw std::runtime_error("test peer: cannot listen on 127.0.0.1 (" + std::to_string(E) + ")");
    }
    return S;
}

TSocket Listen(int Backlog, uint16_t& Port) {
    TSocket S = ListenOn(Backlog, 0);
    Port = LocalPort(S);
    return S;
}

TSocket Bound(uint16_t& Port) {
    Start();
    TSocket S = NewSocket();
    sockaddr_in A = Loopback(0);
    // Without a listen call the port is taken but has no accept queue, so the system itself turns
    // connections away.
    if (S == NoSocket || bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        const int E = LastError();
        if (S != NoSocket) Close(S);
        throw std::runtime_error("test peer: cannot bind on 127.0.0.1 (" + std::to_string(E) + ")");
    }
    Port = LocalPort(S);
    return S;
}

TSocket Accept(TSocket Listener) {
#ifdef _WIN32
    SOCKET S = accept(Listener, nullptr, nullptr);
    // An accepted socket is a handle of its own, so its inherit flag is cleared here as NewSocket
    // does for the ones it makes.
    if (S != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(S), HANDLE_FLAG_INHERIT, 0);
    return S;
#else
    // On Linux an accepted socket does not take over the listener's close-on-exec flag, so it is
    // asked for again.
    return accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

TSocket Connect(uint16_t Port) {
    Start();
    TSocket S = NewSocket();
    sockaddr_in A = Loopback(Port);
    if (S != NoSocket && connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        Close(S);
        return NoSocket;
    }
    return S;
}

TSocket ConnectStarted(uint16_t Port) {
    Start();
    TSocket S = NewSocket();
    if (S == NoSocket) return NoSocket;
    // Has to precede connect, which would otherwise block until the connection is made or fails.
    SetNonBlocking(S);
    sockaddr_in A = Loopback(Port);
#ifdef _WIN32
    const bool Started =
        connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 || WSAGetLastError() == WSAEWOULDBLOCK;
#else
    const bool Started = connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 || errno == EINPROGRESS;
#endif
    if (!Started) {
        Close(S);
        return NoSocket;
    }
    return S;
}

void Close(TSocket S) {
#ifdef _WIN32
    closesocket(S);
#else
    close(S);
#endif
}

void CloseWithReset(TSocket S) {
    // Linger switched on with a time of zero makes the close drop unsent data and send a reset
    // instead of the normal ending.
    linger L{};
    L.l_onoff = 1;
    L.l_linger = 0;
    setsockopt(S, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L);
    Close(S);
}

void ShutdownSend(TSocket S) {
#ifdef _WIN32
    shutdown(S, SD_SEND);
#else
    shutdown(S, SHUT_WR);
#endif
}

void SetNonBlocking(TSocket S) {
#ifdef _WIN32
    u_long On = 1;
    ioctlsocket(S, FIONBIO, &On);
#else
    // The current flags are read first so that only O_NONBLOCK is added and the others stay.
    fcntl(S, F_SETFL, fcntl(S, F_GETFL) | O_NONBLOCK);
#endif
}

void SetReceiveBuffer(TSocket S, int Bytes) {
    setsockopt(S, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&Bytes), sizeof Bytes);
}

void SetReceiveTimeout(TSocket S, int Ms) {
#ifdef _WIN32
    DWORD T = static_cast<DWORD>(Ms);
#else
    // Splits into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    timeval T{Ms / 1000, (Ms % 1000) * 1000};
#endif
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&T), sizeof T);
}

uint16_t LocalPort(TSocket S) {
    sockaddr_in A{};
    TLength Len = sizeof A;
    if (getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) != 0) return 0;
    return ntohs(A.sin_port);
}

long Receive(TSocket S, char* Buffer, size_t Size) {
#ifdef _WIN32
    const int N = static_cast<int>(Size > LargestCall ? LargestCall : Size);
    return recv(S, Buffer, N, 0);
#else
    return static_cast<long>(recv(S, Buffer, Size, 0));
#endif
}

long Send(TSocket S, const char* Data, size_t Size) {
#ifdef _WIN32
    const int N = static_cast<int>(Size > LargestCall ? LargestCall : Size);
    return send(S, Data, N, 0);
#else
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
    // that would end the test program.
    return static_cast<long>(send(S, Data, Size, MSG_NOSIGNAL));
#endif
}

// Only meaningful straight after the failed call, as a later system call on the thread can replace
// the value.
int LastError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

bool WouldBlock() {
#ifdef _WIN32
    // A receive time-out is WSAETIMEDOUT there, EAGAIN here.
    const int E = WSAGetLastError();
    return E == WSAEWOULDBLOCK || E == WSAETIMEDOUT;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

bool WasInterrupted() {
#ifdef _WIN32
    return WSAGetLastError() == WSAEINTR;
#else
    return errno == EINTR;
#endif
}

bool WasReset() {
#ifdef _WIN32
    return WSAGetLastError() == WSAECONNRESET;
#else
    return errno == ECONNRESET;
#endif
}

int Wait(TWait* Items, size_t Count, int Ms) {
#ifdef _WIN32
    // select: a few sockets per wait, and the call Wine maps most directly. Never with a time-out
    // of its own: Wine 8.0's server aborts when one falls due after the select completed but
    // before its thread took the result (platform/sock/win/Extensions.cpp), and every test
    // program of the session loses its server. A wait with a limit looks at once and then in
    // slices of a few milliseconds, with the thread asleep between the looks.
    fd_set Read, Write, Error;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms < 0 ? 0 : Ms);
    int R;
    for (;;) {
        // select overwrites the sets with its results, so they are filled again for each look.
        FD_ZERO(&Read);
        FD_ZERO(&Write);
        FD_ZERO(&Error);
        for (size_t I = 0; I < Count; ++I) {
            FD_SET(Items[I].Socket, Items[I].Write ? &Write : &Read);
            // Winsock reports a failed non-blocking connect in the error set, not the write set.
            FD_SET(Items[I].Socket, &Error);
        }
        timeval Now{0, 0};
        R = select(0, &Read, &Write, &Error, Ms < 0 ? nullptr : &Now);
        // A negative Ms has blocked inside select and zero wants a single look, so neither goes
        // round again.
        if (R != 0 || Ms <= 0) break;
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              Deadline - std::chrono::steady_clock::now())
                              .count();
        if (Left <= 0) break;
        // Sleeps 2 ms at most and never past the deadline: with 5 ms left it sleeps 2, with 1 left
        // it sleeps 1.
        Sleep(static_cast<DWORD>(Left < 2 ? Left : 2));
    }
    int Ready = 0;
    for (size_t I = 0; I < Count; ++I) {
        Items[I].Broken = R > 0 && FD_ISSET(Items[I].Socket, &Error);
        // A broken socket counts as ready so that the caller goes on to use it and meets the
        // error.
        Items[I].Ready =
            R > 0 && (Items[I].Broken || FD_ISSET(Items[I].Socket, Items[I].Write ? &Write : &Read));
        Ready += Items[I].Ready;
    }
    return R < 0 ? -1 : Ready;
#else
    std::vector<pollfd> P(Count);
    for (size_t I = 0; I < Count; ++I)
        P[I] = {Items[I].Socket, static_cast<short>(Items[I].Write ? POLLOUT : POLLIN), 0};
    int R;
    do R = poll(P.data(), P.size(), Ms);
    while (R < 0 && errno == EINTR);
    int Ready = 0;
    for (size_t I = 0; I < Count; ++I) {
        // poll reports these three without being asked. A peer that merely finished sending shows
        // as readable only, so Ready is set and Broken is not.
        Items[I].Broken = (P[I].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        Items[I].Ready = P[I].revents != 0;
        Ready += Items[I].Ready;
    }
    return R < 0 ? -1 : Ready;
#endif
}

TWakeUp::TWakeUp() {
    Start();
#ifdef _WIN32
    // No socketpair: a loopback connection to a listener of its own.
    uint16_t Port = 0;
    TSocket L = Listen(1, Port);
    FWrite = Connect(Port);
    // The listener's backlog completes the connection before Accept is called, so one thread can
    // do both ends in turn.
    FRead = FWrite == NoSocket ? NoSocket : Accept(L);
    // The accepted pair lives on without its listener.
    Close(L);
#else
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) == 0) {
        FRead = Pair[0];
        FWrite = Pair[1];
    }
#endif
    if (FRead == NoSocket || FWrite == NoSocket) throw std::runtime_error("test peer: no wake-up pair");
}

TWakeUp::~TWakeUp() {
    Close(FRead);
    Close(FWrite);
}

void TWakeUp::Signal() {
    // Never read: the reading end stays readable for every waiter.
    Send(FWrite, "x", 1);
}

// The stop socket always sits at index 0 and A at 1; B takes index 2 only when given, hence the
// check on N before W[2] is read. The flags are independent: a stop can be reported together with
// data on A or B.
bool StoppedOr(const TWakeUp& Stop, TSocket A, TSocket B, bool& ReadyA, bool& ReadyB) {
    TWait W[3];
    size_t N = 0;
    W[N++].Socket = Stop.Socket();
    W[N++].Socket = A;
    if (B != NoSocket) W[N++].Socket = B;
    Wait(W, N, -1);
    ReadyA = W[1].Ready;
    ReadyB = N > 2 && W[2].Ready;
    return W[0].Ready;
}

}  // namespace varkelo::test::sock

/*
 * Gives tests plain IPv4 loopback TCP sockets, with Winsock and POSIX hidden behind one set of
 * small helpers so that the code after them is written once. A listener binds port 0 and reads
 * back the port the system chose; a test connects to that port and moves bytes with the free
 * functions. Reads wait for readability under a time limit first, so a silent peer ends a step
 * where a bare recv would hang. The listeners close only their own sockets: an accepted or
 * connected one belongs to the caller, who must close it.
 */
#include "tests/net/socket/SocketPeer.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace sockpeer {

namespace {

#ifdef _WIN32
using TLength = int;
constexpr int NoSignal = 0;  // Windows raises no signal on a broken connection
int LastError() {
    return WSAGetLastError();
}
bool Interrupted() {
    return false;
}
bool IsReset(int E) {
    return E == WSAECONNRESET;
}
void CloseFd(TFd Fd) {
    closesocket(static_cast<SOCKET>(Fd));
}
TFd NewSocket(bool NonBlocking) {
    SOCKET S = ::socket(AF_INET, SOCK_STREAM, 0);
    if (S == INVALID_SOCKET) return NoFd;
    u_long On = NonBlocking ? 1 : 0;
    ioctlsocket(S, FIONBIO, &On);
    return static_cast<TFd>(S);
}
// Winsock reports a pending non-blocking connect as would-block, where POSIX has a code of its own
// for it.
bool InProgress(int E) {
    return E == WSAEWOULDBLOCK;
}
// Readable (or closed) within TimeoutMs.
bool Readable(TFd Fd, int TimeoutMs) {
    fd_set Set;
    FD_ZERO(&Set);
    FD_SET(static_cast<SOCKET>(Fd), &Set);
    // select takes seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval T{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    return ::select(0, &Set, nullptr, nullptr, &T) > 0;
}
TFd AcceptOne(TFd Fd) {
    SOCKET S = ::accept(static_cast<SOCKET>(Fd), nullptr, nullptr);
    return S == INVALID_SOCKET ? NoFd : static_cast<TFd>(S);
}
#else
using TLength = socklen_t;
// Without this flag, a send on a broken connection raises SIGPIPE, which by default ends the whole
// test process.
constexpr int NoSignal = MSG_NOSIGNAL;
int LastError() {
    return errno;
}
// Reads errno itself, so it has to follow the failed call directly, before another call can
// overwrite it.
bool Interrupted() {
    return errno == EINTR;
}
bool IsReset(int E) {
    return E == ECONNRESET;
}
void CloseFd(TFd Fd) {
    ::close(static_cast<int>(Fd));
}
TFd NewSocket(bool NonBlocking) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (NonBlocking ? SOCK_NONBLOCK : 0), 0);
}
bool InProgress(int E) {
    return E == EINPROGRESS;
}
bool Readable(TFd Fd, int TimeoutMs) {
    pollfd P{static_cast<int>(Fd), POLLIN, 0};
    // poll reports hang-ups and errors unasked, so a closed or reset connection counts as
    // readable. It skips a negative descriptor, so NoFd just waits out the time and gives false.
    return ::poll(&P, 1, TimeoutMs) > 0;
}
TFd AcceptOne(TFd Fd) {
    return ::accept4(static_cast<int>(Fd), nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

// The socket as the calls of either platform take it.
auto Raw(TFd Fd) {
#ifdef _WIN32
    return static_cast<SOCKET>(Fd);
#else
    return static_cast<int>(Fd);
#endif
}

sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
}

// Port is written only on success; on failure the socket is closed here and the caller's value
// stays as it was.
TFd BoundSocket(uint16_t& Port) {
    TFd Fd = NewSocket(false);
    if (Fd == NoFd) return NoFd;
    sockaddr_in A = Loopback(0);
    TLength Len = sizeof A;
    // Port 0 lets the system pick a free one, and getsockname then overwrites A with the real
    // address, still in network byte order.
    if (::bind(Raw(Fd), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::getsockname(Raw(Fd), reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        CloseFd(Fd);
        return NoFd;
    }
    Port = ntohs(A.sin_port);
    return Fd;
}

}  // namespace

TLibrary::TLibrary() {
#ifdef _WIN32
    WSADATA Data;
    WSAStartup(MAKEWORD(2, 2), &Data);
#endif
}

TLibrary::~TLibrary() {
#ifdef _WIN32
    WSACleanup();
#endif
}

TListener::TListener(int Backlog) {
    FFd = BoundSocket(FPort);
    if (FFd != NoFd) ::listen(Raw(FFd), Backlog);
}

TListener::~TListener() {
    if (FFd != NoFd) CloseFd(FFd);
}

TFd TListener::Accept(int TimeoutMs) {
    // The listening socket is blocking, so accept is called only once a connection is waiting;
    // otherwise it could outlast TimeoutMs.
    if (!Readable(FFd, TimeoutMs)) return NoFd;
    return AcceptOne(FFd);
}

TStuckListener::TStuckListener() {
    FListen = BoundSocket(FPort);
    if (FListen == NoFd) return;
    ::listen(Raw(FListen), 0);
    // A blocking connect: it completes into the backlog, which it then fills.
    FFirst = NewSocket(false);
    sockaddr_in A = Loopback(FPort);
    if (FFirst != NoFd) ::connect(Raw(FFirst), reinterpret_cast<sockaddr*>(&A), sizeof A);
}

TStuckListener::~TStuckListener() {
    if (FFirst != NoFd) CloseFd(FFirst);
    if (FListen != NoFd) CloseFd(FListen);
}

TFd ConnectNonBlocking(uint16_t Port) {
    TFd Fd = NewSocket(true);
    if (Fd == NoFd) return NoFd;
    sockaddr_in A = Loopback(Port);
    // A connect still under way counts as success, so the caller gets a socket that may not be
    // connected yet. The error is read before CloseFd can change it.
    if (::connect(Raw(Fd), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 && !InProgress(LastError())) {
        CloseFd(Fd);
        return NoFd;
    }
    return Fd;
}

bool SendAll(TFd Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        // send may take only a part: if 60 of 100 bytes go out, the next round sends 40 from
        // offset 60. An empty string succeeds without a call.
        auto N = ::send(Raw(Fd), Bytes.data() + Done, static_cast<int>(Bytes.size() - Done), NoSignal);
        if (N < 0 && Interrupted()) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

std::string ReadUntilClose(TFd Fd, int TimeoutMs) {
    std::string Out;
    std::string Buf(65536, '\0');
    for (;;) {
        // The limit starts anew for each chunk, so it bounds the silence and not the total time. A
        // time-out, a close and an error all end the loop alike, with the bytes so far returned.
        if (!Readable(Fd, TimeoutMs)) break;
        auto N = ::recv(Raw(Fd), Buf.data(), static_cast<int>(Buf.size()), 0);
        if (N < 0 && Interrupted()) continue;
        if (N <= 0) break;
        Out.append(Buf.data(), static_cast<size_t>(N));
    }
    return Out;
}

std::string ReadCount(TFd Fd, size_t Count, int TimeoutMs) {
    std::string Out;
    std::string Buf(65536, '\0');
    while (Out.size() < Count) {
        if (!Readable(Fd, TimeoutMs)) break;
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // read. For a Count of 70000, a full first chunk of 65536 leaves 4464 to ask for.
        const int Want = static_cast<int>(std::min(Buf.size(), Count - Out.size()));
        auto N = ::recv(Raw(Fd), Buf.data(), Want, 0);
        if (N < 0 && Interrupted()) continue;
        if (N <= 0) break;
        Out.append(Buf.data(), static_cast<size_t>(N));
    }
    return Out;
}

void SetReceiveBuffer(TFd Fd, int Bytes) {
    ::setsockopt(Raw(Fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&Bytes), sizeof Bytes);
}

void CloseGraceful(TFd Fd) {
    if (Fd != NoFd) CloseFd(Fd);
}

void CloseReset(TFd Fd) {
    if (Fd == NoFd) return;
    // Lingering switched on with zero seconds makes the close drop unsent data and send a reset in
    // place of the normal shutdown.
    linger L{1, 0};
    ::setsockopt(Raw(Fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L);
    CloseFd(Fd);
}

bool SeesReset(TFd Fd, int TimeoutMs) {
    if (!Readable(Fd, TimeoutMs)) return false;
    char Byte;
    const auto N = ::recv(Raw(Fd), &Byte, 1, 0);
    if (N < 0) return IsReset(LastError());
    // Data still waiting means no reset has been seen; the byte read here is lost to later reads.
    if (N > 0) return false;
    // Wine's recv answers a reset as the end of the data; a send tells the two apart, since
    // after a graceful close the first send still goes out.
    return ::send(Raw(Fd), "x", 1, NoSignal) < 0 && IsReset(LastError());
}

}  // namespace sockpeer

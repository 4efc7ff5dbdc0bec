#include "tests/net/socket/SocketPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace sockpeer {

namespace {

sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
}

int BoundSocket(uint16_t& Port) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return -1;
    sockaddr_in A = Loopback(0);
    socklen_t Len = sizeof A;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        ::close(Fd);
        return -1;
    }
    Port = ntohs(A.sin_port);
    return Fd;
}

}  // namespace

TListener::TListener(int Backlog) {
    FFd = BoundSocket(FPort);
    if (FFd >= 0) ::listen(FFd, Backlog);
}

TListener::~TListener() {
    if (FFd >= 0) ::close(FFd);
}

int TListener::Accept(int TimeoutMs) {
    pollfd P{FFd, POLLIN, 0};
    if (::poll(&P, 1, TimeoutMs) <= 0) return -1;
    return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectNonBlocking(uint16_t Port) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) return -1;
    sockaddr_in A = Loopback(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 && errno != EINPROGRESS) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

bool SendAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

std::string ReadUntilClose(int Fd, int TimeoutMs) {
    std::string Out;
    char Buf[65536];
    for (;;) {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0) break;
        ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        Out.append(Buf, static_cast<size_t>(N));
    }
    return Out;
}

void SetReceiveBuffer(int Fd, int Bytes) {
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Bytes, sizeof Bytes);
}

void CloseGraceful(int Fd) {
    if (Fd >= 0) ::close(Fd);
}

void CloseReset(int Fd) {
    if (Fd < 0) return;
    linger L{1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
    ::close(Fd);
}

bool SeesReset(int Fd, int TimeoutMs) {
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, TimeoutMs) <= 0) return false;
    char Byte;
    return ::recv(Fd, &Byte, 1, 0) < 0 && errno == ECONNRESET;
}

}  // namespace sockpeer

/*
 * Plays the sending side of a transfer in a child process: the caller first obtains a listening
 * loopback socket and its port, then forks a peer that inherits the socket and serves one
 * connection.
 */
#include "bench/capture/CapturePeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int Listen(uint16_t& Port) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    // The zeroed address asks for port 0; getsockname then overwrites A with the port chosen.
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, 1) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        perror("listen");
        std::exit(1);
    }
    Port = ntohs(A.sin_port);
    return Fd;
}

pid_t StartPeer(int ListenFd, int64_t Total, int Block, int64_t IntervalUs, int LimitS) {
    pid_t Pid = fork();
    if (Pid != 0) return Pid;
    alarm(static_cast<unsigned>(LimitS));
    pollfd P{ListenFd, POLLIN, 0};
    if (::poll(&P, 1, 10000) <= 0) _exit(2);
    int Fd = ::accept(ListenFd, nullptr, nullptr);
    if (Fd < 0) _exit(2);
    std::vector<char> Buf(static_cast<size_t>(Block));
    for (size_t I = 0; I < Buf.size(); ++I) Buf[I] = static_cast<char>(I * 131 + 7);
    auto Start = std::chrono::steady_clock::now();
    int64_t Sent = 0;
    for (int64_t N = 0; Sent < Total; ++N) {
        // Deadlines count from Start, so a late block does not push back the rest: at 3906 us
        // apart, block 256 is due at 999936 us.
        if (IntervalUs > 0) std::this_thread::sleep_until(Start + std::chrono::microseconds(N * IntervalUs));
        size_t Want = static_cast<size_t>(std::min<int64_t>(Block, Total - Sent));
        size_t Done = 0;
        while (Done < Want) {
            ssize_t R = ::send(Fd, Buf.data() + Done, Want - Done, MSG_NOSIGNAL);
            if (R <= 0) _exit(3);
            Done += static_cast<size_t>(R);
        }
        Sent += static_cast<int64_t>(Want);
    }
    ::close(Fd);
    // _exit skips the stdio flush, so text the parent had buffered before the fork is not printed
    // twice.
    _exit(0);
}

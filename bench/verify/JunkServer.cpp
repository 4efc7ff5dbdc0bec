/*
 * Binds a loopback port in the constructor, so the port is known before a client starts, and
 * serves one connection on a background thread. That thread reads the request head, answers, and
 * sends until a send fails; stopping joins it and returns its atomic byte count.
 */
#include "bench/verify/JunkServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TJunkServer::TJunkServer(const std::string& Prefix, char Fill) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(FListener, 1) != 0 || getsockname(FListener, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        throw std::runtime_error("cannot listen on the loopback");
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this, Prefix, Fill] {
        const int Fd = accept(FListener, nullptr, nullptr);
        if (Fd < 0) return;
        char Head[4096];
        std::string Got;
        while (Got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t N = recv(Fd, Head, sizeof Head, 0);
            if (N <= 0) break;
            Got.append(Head, size_t(N));
        }
        const std::string Answer =
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + Prefix;
        // The headers stay out of the count, and a prefix sent only in part adds nothing.
        if (send(Fd, Answer.data(), Answer.size(), MSG_NOSIGNAL) == ssize_t(Answer.size()))
            FSent += Prefix.size();
        const std::string Block(64 << 10, Fill);
        for (;;) {
            const ssize_t N = send(Fd, Block.data(), Block.size(), MSG_NOSIGNAL);
            if (N <= 0) break;
            FSent += static_cast<unsigned long long>(N);
        }
        close(Fd);
    });
}

unsigned long long TJunkServer::Stop() {
    // Wakes a thread still waiting in accept; one already sending ends only when its send fails,
    // so join waits for the client to drop the connection.
    if (FListener >= 0) shutdown(FListener, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) close(FListener);
    // Makes the destructor's repeated call skip the closed descriptor.
    FListener = -1;
    return FSent.load();
}

TJunkServer::~TJunkServer() {
    Stop();
}

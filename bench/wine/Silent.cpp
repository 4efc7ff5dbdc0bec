// varkelo-bench-silent SECONDS [PORT]: listens on loopback (PORT, or a free one), prints the
// port, then accepts every connection and reads what comes without ever answering, so that a
// client sits in its wait for the response. Prints "request" once the first request head has
// arrived; ends after SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int Seconds = argc >= 2 ? std::atoi(argv[1]) : 0;
    const int Port = argc == 3 ? std::atoi(argv[2]) : 0;
    if (argc > 3 || Seconds <= 0 || Seconds > 3600 || Port < 0 || Port > 65535) {
        std::fprintf(stderr, "usage: varkelo-bench-silent SECONDS (1 to 3600) [PORT]\n");
        return 2;
    }
    const int Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    int One = 1;
    setsockopt(Listen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    socklen_t Len = sizeof A;
    if (Listen < 0 || bind(Listen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(Listen, 8) != 0 || getsockname(Listen, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        std::perror("varkelo-bench-silent");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(A.sin_port)));
    std::fflush(stdout);

    std::vector<pollfd> Fds{{Listen, POLLIN, 0}};
    std::string Head;
    bool Told = false;
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < End) {
        if (poll(Fds.data(), Fds.size(), 100) <= 0) continue;
        for (size_t I = 0; I < Fds.size(); ++I) {
            if (!(Fds[I].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (I == 0) {
                const int Fd = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (Fd >= 0) Fds.push_back({Fd, POLLIN, 0});
                continue;
            }
            char Buf[4096];
            const ssize_t N = recv(Fds[I].fd, Buf, sizeof Buf, 0);
            if (N <= 0) {
                close(Fds[I].fd);
                Fds.erase(Fds.begin() + static_cast<long>(I));
                break;
            }
            Head.append(Buf, static_cast<size_t>(N));
            if (!Told && Head.find("\r\n\r\n") != std::string::npos) {
                std::printf("request\n");
                std::fflush(stdout);
                Told = true;
            }
        }
    }
    return 0;
}

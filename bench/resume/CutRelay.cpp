// A relay for the resume bench: listens on 127.0.0.1:PORT (0: one the system picks), prints its
// port, and relays each
// connection to 127.0.0.1:TARGET one after the other, closing both sides once CUT bytes of the
// answer have gone back on that connection (0: never). After each connection it writes the
// bytes sent back so far, in total, to COUNT_FILE. Runs until killed.
//
//   varkelo-bench-cut PORT TARGET CUT COUNT_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int ConnectTo(unsigned Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    if (Fd >= 0 && connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) return Fd;
    if (Fd >= 0) close(Fd);
    return -1;
}

bool SendAll(int Fd, const char* P, size_t N) {
    while (N > 0) {
        const ssize_t W = send(Fd, P, N, MSG_NOSIGNAL);
        if (W <= 0) return false;
        P += W;
        N -= static_cast<size_t>(W);
    }
    return true;
}

}  // namespace

int main(int Argc, char** Argv) {
    if (Argc != 5) {
        std::fprintf(stderr, "usage: %s PORT TARGET CUT COUNT_FILE\n", Argv[0]);
        return 2;
    }
    const unsigned Port = static_cast<unsigned>(std::strtoul(Argv[1], nullptr, 10));
    const unsigned Target = static_cast<unsigned>(std::strtoul(Argv[2], nullptr, 10));
    const unsigned long long Cut = std::strtoull(Argv[3], nullptr, 10);
    const std::string CountFile = Argv[4];
    const int Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int One = 1;
    if (Listener >= 0) setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    socklen_t Len = sizeof A;
    if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(Listener, 8) != 0 || getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(A.sin_port)));
    std::fflush(stdout);
    unsigned long long Total = 0;
    static char Block[1 << 16];
    for (;;) {
        const int Client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (Client < 0) continue;
        const int Server = ConnectTo(Target);
        unsigned long long Back = 0;
        while (Server >= 0 && (Cut == 0 || Back < Cut)) {
            pollfd P[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
            if (poll(P, 2, -1) <= 0) break;
            if (P[0].revents) {
                const ssize_t N = recv(Client, Block, sizeof Block, 0);
                if (N <= 0 || !SendAll(Server, Block, static_cast<size_t>(N))) break;
            }
            if (P[1].revents) {
                size_t Want = sizeof Block;
                if (Cut != 0) Want = static_cast<size_t>(std::min<unsigned long long>(Want, Cut - Back));
                const ssize_t N = recv(Server, Block, Want, 0);
                if (N <= 0 || !SendAll(Client, Block, static_cast<size_t>(N))) break;
                Back += static_cast<unsigned long long>(N);
            }
        }
        Total += Back;
        if (Server >= 0) close(Server);
        close(Client);
        if (FILE* F = std::fopen(CountFile.c_str(), "w")) {
            std::fprintf(F, "%llu\n", Total);
            std::fclose(F);
        }
    }
}

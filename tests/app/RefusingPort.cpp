// A loopback port nobody listens on: bound by the kernel's choice, then closed. Apart from the
// tests of the window, whose headers bring the Winsock names.
#ifdef _WIN32
#include <winsock2.h>

int RefusingPort() {
    WSADATA Data;
    if (WSAStartup(MAKEWORD(2, 2), &Data) != 0) return -1;
    SOCKET S = socket(AF_INET, SOCK_STREAM, 0);
    int Port = -1;
    if (S != INVALID_SOCKET) {
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int Len = sizeof A;
        if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
            getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
            Port = ntohs(A.sin_port);
        closesocket(S);
    }
    WSACleanup();
    return Port;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int RefusingPort() {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return -1;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    const bool Ok = bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
                    getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) == 0;
    close(Fd);
    return Ok ? ntohs(A.sin_port) : -1;
}
#endif

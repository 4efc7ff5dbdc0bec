// A loopback port held bound and never listened on. Apart from the tests that see the Winsock
// names, since it uses the POSIX ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/TestKit.h"

namespace varkelo::test {

TRefusingPort::TRefusingPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        if (FFd >= 0) ::close(FFd);
        throw std::runtime_error("no loopback port to hold");
    }
    FPort = ntohs(A.sin_port);
}

TRefusingPort::~TRefusingPort() {
    ::close(FFd);
}

}  // namespace varkelo::test

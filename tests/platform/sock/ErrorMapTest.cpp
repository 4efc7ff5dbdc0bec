// The one errno table and the look-up error table.
// clang-format off
#include "platform/sock/posix/Winsock2.h"  // before the POSIX headers, whose macros share its names
// clang-format on

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <utility>

#include "platform/sock/posix/WinsockPosix.h"

namespace ws = winsock;

// Checks two number translations row by row: errno values to WSA socket errors, and getaddrinfo
// results to the look-up errors. Each test hands the left of a pair to the converter and compares
// the answer with the right. They differ on zero: errno 0 must still give WSAEINVAL, while a
// look-up result of 0 is success and stays 0.
TEST(SockErrorMap, ErrnoMapsToTheWsaNumbers) {
    // Several errno values share one answer: EINPROGRESS, which a non-blocking connect sets on
    // POSIX, must become WSAEWOULDBLOCK, as Winsock reports there. EAGAIN and EWOULDBLOCK are one
    // number on Linux, which pairs allow and switch labels would not.
    const std::pair<int, int> Table[] = {
        {EWOULDBLOCK, ws::WSAEWOULDBLOCK},
        {EAGAIN, ws::WSAEWOULDBLOCK},
        {EINPROGRESS, ws::WSAEWOULDBLOCK},
        {EALREADY, ws::WSAEALREADY},
        {ECONNREFUSED, ws::WSAECONNREFUSED},
        {ENOTCONN, ws::WSAENOTCONN},
        {ECONNRESET, ws::WSAECONNRESET},
        {EPIPE, ws::WSAECONNRESET},
        {ECONNABORTED, ws::WSAECONNABORTED},
        {ETIMEDOUT, ws::WSAETIMEDOUT},
        {EISCONN, ws::WSAEISCONN},
        {ENETUNREACH, ws::WSAENETUNREACH},
        {EHOSTUNREACH, ws::WSAEHOSTUNREACH},
        {EADDRINUSE, ws::WSAEADDRINUSE},
        {EADDRNOTAVAIL, ws::WSAEADDRNOTAVAIL},
        {EMFILE, ws::WSAEMFILE},
        {ENFILE, ws::WSAEMFILE},
        {ENOBUFS, ws::WSAENOBUFS},
        {ENOMEM, ws::WSAENOBUFS},
        {EINTR, ws::WSAEINTR},
        {EBADF, ws::WSAEBADF},
        {EACCES, ws::WSAEACCES},
        {EFAULT, ws::WSAEFAULT},
        {EINVAL, ws::WSAEINVAL},
        {ENOTSOCK, ws::WSAENOTSOCK},
        {EMSGSIZE, ws::WSAEMSGSIZE},
        {ENOPROTOOPT, ws::WSAENOPROTOOPT},
        {EOPNOTSUPP, ws::WSAEOPNOTSUPP},
        {EAFNOSUPPORT, ws::WSAEAFNOSUPPORT},
        {ENETDOWN, ws::WSAENETDOWN},
        {ENETRESET, ws::WSAENETRESET},
        {ESHUTDOWN, ws::WSAESHUTDOWN},
        {EHOSTDOWN, ws::WSAEHOSTDOWN},
        {ELOOP, ws::WSAELOOP},
        {ENAMETOOLONG, ws::WSAENAMETOOLONG},
        // Never 0 and never at or below 10000, so an unknown failure is never taken for success.
        {EIO, ws::WSAEINVAL},
        {12345, ws::WSAEINVAL},
        {0, ws::WSAEINVAL},
    };
    // A failing row does not end the loop; the printed errno tells which it was.
    for (const auto& [Errno, Wsa] : Table) EXPECT_EQ(ws::posix::ErrorFromErrno(Errno), Wsa) << Errno;
}

TEST(SockErrorMap, AddrInfoErrorsMapToTheLookUpNumbers) {
    // EAI_SYSTEM means the cause is in errno, yet its row expects plain WSANO_RECOVERY and sets no
    // errno first.
    const std::pair<int, int> Table[] = {
        {EAI_NONAME, ws::WSAHOST_NOT_FOUND},
        {EAI_AGAIN, ws::WSATRY_AGAIN},
        {EAI_FAIL, ws::WSANO_RECOVERY},
        {EAI_NODATA, ws::WSANO_DATA},
        {EAI_ADDRFAMILY, ws::WSANO_DATA},
        {EAI_MEMORY, ws::WSANO_RECOVERY},
        {EAI_SYSTEM, ws::WSANO_RECOVERY},
        {EAI_FAMILY, ws::WSANO_RECOVERY},
        {0, 0},
    };
    for (const auto& [Eai, Wsa] : Table) EXPECT_EQ(ws::posix::ErrorFromAddrInfo(Eai), Wsa) << Eai;
}

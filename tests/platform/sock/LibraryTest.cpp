// Start-up, address text and byte order: the parts without a peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sock/Winsock.h"

namespace {
#ifdef _WIN32
constexpr WORD HighVersion = 0x0202;  // ws2_32 offers 2.2 and gives each caller what it asks for, up to that
#else
constexpr WORD HighVersion = 0x0101;  // the stand-in offers 1.1 only
#endif
}  // namespace

TEST(SockLibrary, StartupReportsVersionOneOneAndCallsNeedIt) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);

    WSADATA D;
    ASSERT_EQ(WSAStartup(0x0101, &D), 0);
    EXPECT_EQ(D.wVersion, 0x0101);
    EXPECT_EQ(D.wHighVersion, HighVersion);
    EXPECT_GT(std::strlen(D.szDescription), 0u);
    EXPECT_LE(std::strlen(D.szDescription), size_t(WSADESCRIPTION_LEN));
    EXPECT_GT(std::strlen(D.szSystemStatus), 0u);
    EXPECT_GT(D.iMaxSockets, 0);
    EXPECT_GT(D.iMaxUdpDg, 0);
    EXPECT_EQ(WSAStartup(0x0000, &D), WSAVERNOTSUPPORTED);

    // Started twice, cleaned up twice; the last clean-up closes what is left.
    ASSERT_EQ(WSAStartup(0x0202, &D), 0);
    EXPECT_EQ(D.wVersion, HighVersion);
    SOCKET S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(S, INVALID_SOCKET);
    EXPECT_EQ(WSACleanup(), 0);
    SOCKET T = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(T, INVALID_SOCKET);
    EXPECT_EQ(closesocket(T), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(closesocket(S), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    ASSERT_EQ(WSAStartup(0x0101, &D), 0);
    EXPECT_EQ(closesocket(S), SOCKET_ERROR) << "closed by the last clean-up";
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(SockLibrary, LastErrorIsPerThread) {
    // Both threads alive throughout, taking turns: on Windows the last error is the thread's
    // GetLastError, which making or joining a thread may change.
    std::atomic<int> Turn{0};
    auto WaitTurn = [&](int N) {
        while (Turn != N) std::this_thread::yield();
    };
    int Other = -1;
    std::thread T([&] {
        WaitTurn(1);
        Other = WSAGetLastError();
        WSASetLastError(WSAEINVAL);
        Turn = 2;
        WaitTurn(3);
    });
    WSASetLastError(WSAECONNRESET);
    Turn = 1;
    WaitTurn(2);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    Turn = 3;
    T.join();
    EXPECT_EQ(Other, 0);
}

TEST(SockLibrary, InetAddrTakesTheWindowsFormsAndNothingElse) {
    const std::pair<const char*, uint32_t> Table[] = {
        {"127.0.0.1", 0x7F000001u},
        {"0.0.0.0", 0},
        {"10.1.2.3", 0x0A010203u},
        {"1.2.3", 0x01020003u},
        {"1.65535", 0x0100FFFFu},
        {"16909060", 0x01020304u},
        {"0x7f.1", 0x7F000001u},
        {"010.0.0.1", 0x08000001u},
        {"0xFF.0xff.0.1", 0xFFFF0001u},
        {"255.255.255.255", INADDR_NONE},  // the address itself reads as "none"
        {"256.1.1.1", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
#ifdef _WIN32
        {"1.2.3.4 ", 0x01020304u},  // Windows stops at the first blank
#else
        {"1.2.3.4 ", INADDR_NONE},
#endif
        {"1..2.3", INADDR_NONE},
        {"1.2.3.", INADDR_NONE},
        {"09.1.1.1", INADDR_NONE},
        {"0x", INADDR_NONE},
        {"4294967296", INADDR_NONE},
        {"localhost", INADDR_NONE},
        {"", INADDR_NONE},
    };
    for (const auto& [Text, Host] : Table)
        EXPECT_EQ(inet_addr(Text), Host == INADDR_NONE ? INADDR_NONE : htonl(Host)) << Text;
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(SockLibrary, ByteOrderAndReplyWords) {
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohs(htons(80)), 80);
    EXPECT_EQ(htonl(0x01020304u), 0x04030201u);
    LPARAM L = WSAMAKESELECTREPLY(FD_CLOSE, WSAECONNRESET);
    EXPECT_EQ(WSAGETSELECTEVENT(L), FD_CLOSE);
    EXPECT_EQ(WSAGETSELECTERROR(L), WSAECONNRESET);
    EXPECT_EQ(WSAGETASYNCBUFLEN(WSAMAKEASYNCREPLY(1024, WSAENOBUFS)), 1024);
}

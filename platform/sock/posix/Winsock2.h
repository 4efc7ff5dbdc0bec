// The stand-in's Windows Sockets 1.1: the Windows names, numbers and shapes, inside namespace
// winsock so that they never meet the POSIX names of the same spelling in the posix sources,
// which include this file directly. Everyone else includes platform/sock/Winsock.h, which makes
// the names visible as Windows code sees them.
// Include this header before any POSIX socket header in a file that needs both: several
// POSIX names here (AF_INET, SOL_SOCKET, htons, ...) are macros there.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/msg/Messages.h"

namespace winsock {

using u_char = unsigned char;
using u_short = uint16_t;
using u_int = unsigned int;
using u_long = uint32_t;

// Handles fit in 16 bits; 0xFFFF is never a valid handle.
using SOCKET = u_int;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr WORD MAKEWORD(BYTE Low, BYTE High) {
    return WORD(Low | (WORD(High) << 8));
}
constexpr BYTE LOBYTE(WORD W) {
    return BYTE(W & 0xFF);
}
constexpr BYTE HIBYTE(WORD W) {
    return BYTE(W >> 8);
}

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
    WORD wVersion = 0;
    WORD wHighVersion = 0;
    char szDescription[WSADESCRIPTION_LEN + 1] = {};
    char szSystemStatus[WSASYS_STATUS_LEN + 1] = {};
    unsigned short iMaxSockets = 0;
    unsigned short iMaxUdpDg = 0;
    char* lpVendorInfo = nullptr;
};

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_LINGER = 0x0080;
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int SOMAXCONN = 5;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

constexpr int MAXGETHOSTSTRUCT = 1024;

// Host byte order, as Windows defines them.
constexpr u_long INADDR_ANY = 0x00000000u;
constexpr u_long INADDR_LOOPBACK = 0x7F000001u;
constexpr u_long INADDR_NONE = 0xFFFFFFFFu;

struct in_addr {
    u_long s_addr;  // network byte order
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;      // 4
    char** h_addr_list;  // each entry points at 4 bytes in network byte order; ends with null
};

struct linger {
    u_short l_onoff;
    u_short l_linger;  // seconds
};

// ---- error numbers ------------------------------------------------------------
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
// Host look-ups.
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
constexpr int WSANO_ADDRESS = WSANO_DATA;

// ---- notification words: low half event (or buffer length), high half error ----
constexpr LPARAM WSAMAKESELECTREPLY(WORD Event, WORD Error) {
    return LPARAM(uint32_t(Event) | (uint32_t(Error) << 16));
}
constexpr LPARAM WSAMAKEASYNCREPLY(WORD BufLen, WORD Error) {
    return WSAMAKESELECTREPLY(BufLen, Error);
}
constexpr WORD WSAGETSELECTEVENT(LPARAM L) {
    return WORD(uintptr_t(L) & 0xFFFF);
}
constexpr WORD WSAGETSELECTERROR(LPARAM L) {
    return WORD((uintptr_t(L) >> 16) & 0xFFFF);
}
constexpr WORD WSAGETASYNCBUFLEN(LPARAM L) {
    return WSAGETSELECTEVENT(L);
}
constexpr WORD WSAGETASYNCERROR(LPARAM L) {
    return WSAGETSELECTERROR(L);
}

// ---- calls ------------------------------------------------------------------
// Every call but the byte-order and address helpers needs a successful WSAStartup first
// (else WSANOTINITIALISED). The last WSACleanup closes the sockets still open and cancels
// the look-ups still pending.
int WSAStartup(WORD VersionRequested, WSADATA* Data);
int WSACleanup();
int WSAGetLastError();  // per thread
void WSASetLastError(int Error);

SOCKET socket(int Af, int Type, int Protocol);
int setsockopt(SOCKET S, int Level, int OptName, const char* OptVal, int OptLen);
int bind(SOCKET S, const sockaddr* Name, int NameLen);
int listen(SOCKET S, int Backlog);
int getsockname(SOCKET S, sockaddr* Name, int* NameLen);
int connect(SOCKET S, const sockaddr* Name, int NameLen);
SOCKET accept(SOCKET S, sockaddr* Addr, int* AddrLen);
int send(SOCKET S, const char* Buf, int Len, int Flags);
int recv(SOCKET S, char* Buf, int Len, int Flags);
int closesocket(SOCKET S);  // drops the notifications still queued for S

// Makes S non-blocking and posts Msg to Window (wParam = S, lParam = WSAMAKESELECTREPLY)
// for the events in Events. Call it, and closesocket, on the thread that owns Window.
// FD_READ, FD_ACCEPT and FD_WRITE come once and again only after recv, accept or a send
// that would block; FD_CONNECT and FD_CLOSE come once. Out-of-band data is not reported.
int WSAAsyncSelect(SOCKET S, HWND Window, UINT Msg, long Events);

// Resolves Name (IPv4) off the thread; Msg reaches Window with wParam = the returned handle
// and lParam = WSAMAKEASYNCREPLY(length, error). The host entry is written into Buf just
// before that message is dispatched, never after WSACancelAsyncRequest. Too small a Buf:
// WSAENOBUFS with the needed length. Returns 0 on failure.
HANDLE WSAAsyncGetHostByName(HWND Window, UINT Msg, const char* Name, char* Buf, int BufLen);
int WSACancelAsyncRequest(HANDLE AsyncTaskHandle);

u_long inet_addr(const char* Cp);  // network byte order; INADDR_NONE when not an address

constexpr u_short htons(u_short V) {
    return std::endian::native == std::endian::little ? u_short((V >> 8) | (V << 8)) : V;
}
constexpr u_short ntohs(u_short V) {
    return htons(V);
}
constexpr u_long htonl(u_long V) {
    return std::endian::native == std::endian::little
               ? ((V >> 24) | ((V >> 8) & 0xFF00u) | ((V << 8) & 0xFF0000u) | (V << 24))
               : V;
}
constexpr u_long ntohl(u_long V) {
    return htonl(V);
}

}  // namespace winsock

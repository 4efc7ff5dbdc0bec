// POSIX-only pieces of the socket layer, shared by its source files and visible to tests.
// Include after posix/Winsock2.h when both are needed.
#pragma once

#include <cstdint>

namespace winsock::posix {

// The one errno -> WSA error table. Unknown values give WSAEINVAL, never 0, so that no
// failure passes as success.
int ErrorFromErrno(int Errno);
// getaddrinfo's EAI_* results -> 11001..11004.
int ErrorFromAddrInfo(int EaiCode);

// True between a successful WSAStartup and the last WSACleanup.
bool IsStarted();
// Called by the last WSACleanup: pending look-ups never land.
void CancelPendingLookups();

// The descriptor of S, for the extensions of platform/sock/Winsock.h; false, with the call's
// error set, when S is no open socket or the library is not started.
bool DescriptorOf(SOCKET S, int& Fd);

}  // namespace winsock::posix

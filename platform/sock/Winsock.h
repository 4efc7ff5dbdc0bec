// The Windows Sockets 1.1 calls the socket component uses, and two extensions declared below.
//   Windows: ws2_32 itself, from <winsock2.h> (through platform/rtl/WinApi.h). Start it with
//            WSAStartup(MAKEWORD(1, 1), ...).
//   POSIX:   the stand-in declares the same names (platform/sock/posix/Winsock2.h) over
//            non-blocking POSIX sockets (platform/sock/posix/). They live in namespace winsock,
//            so that the posix sources, which include Winsock2.h directly, can use the POSIX
//            names of the same spelling beside them; the using-directive below makes them visible
//            everywhere else, unqualified, as Windows code sees them. A file that needs POSIX
//            sockets too (a test's peer) keeps them in a unit of its own.
// Portable code names everything unqualified: FD_READ, SOCKET_ERROR, INVALID_SOCKET, WSAE*,
// MAKEWORD, INADDR_NONE and s_addr are macros in the real headers. A member of the same name
// hides the extension: call it as ::WaitForSocket.
#pragma once

#include "platform/msg/Messages.h"

#ifdef _WIN32
#include "platform/rtl/WinApi.h"
#else
#include "platform/sock/posix/Winsock2.h"
using namespace winsock;
#endif

// ---- extensions, both platforms --------------------------------------------
// Windows: platform/sock/win/Extensions.cpp. POSIX: platform/sock/posix/Extensions.cpp.

// Blocks without using the processor until S is readable (Write: writable), its connection
// ends, something is queued for this thread (a message, a due timer; POSIX: a ready source),
// or TimeoutMs passes (negative: no limit). Dispatches nothing. True when S is ready.
// Windows: a read looks at S with a zero-time select(), then sleeps on the queue in 1 s
// slices, since whatever makes the component's socket readable (FD_READ, FD_CLOSE) also wakes
// the queue; a write looks at S the same way and sleeps on the queue in 5 ms slices, since
// FD_WRITE is not among the events the component selects. No select() of it ever waits
// (Extensions.cpp says why). POSIX: S is a source of the queue for the wait.
bool WaitForSocket(SOCKET S, bool Write, int TimeoutMs);
// Removes the notifications (message Msg at Window) still queued for the socket S, which has
// just been closed, so that none reaches a fresh socket given the same handle.
// Windows: closesocket leaves what was posted in the queue, and handles are reused at once.
// POSIX: closesocket has dropped them already; nothing is left to do.
void DropQueuedNotifications(HWND Window, UINT Msg, SOCKET S);

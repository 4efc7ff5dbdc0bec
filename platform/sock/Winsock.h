// The Windows Sockets 1.1 calls the socket component uses, and one extension to wait with.
//   Windows: ws2_32 itself, from <winsock2.h> (through platform/rtl/WinApi.h); the extension is
//            in platform/sock/win/. Start it with WSAStartup(MAKEWORD(1, 1), ...).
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

// ---- extension, both platforms ---------------------------------------------

// Blocks without using the processor until S is readable (Write: writable), its connection
// ends, something is queued for this thread (a message, a due timer; POSIX: a ready source),
// or TimeoutMs passes (negative: no limit). Dispatches nothing. True when S is ready.
// Windows: select() on S with a short time-out between checks of the queue, since FD_WRITE is
// not among the events the component selects.
// Removes the notifications (message Msg at Window) still queued for the socket S, which has
// just been closed, so that none reaches a fresh socket given the same handle.
// Windows: closesocket leaves what was posted in the queue, and handles are reused at once.
// POSIX: closesocket has dropped them already; nothing is left to do.
#ifdef _WIN32
bool WaitForSocket(SOCKET S, bool Write, int TimeoutMs);
void DropQueuedNotifications(HWND Window, UINT Msg, SOCKET S);
#endif  // POSIX: declared with the stand-in's names in posix/Winsock2.h

// The extensions over the stand-in: a wait for one socket that still lets the thread's queue
// in, and the removal of a closed socket's notifications, which closesocket has done already.
#include <poll.h>

#include "platform/msg/posix/Queue.h"
#include "platform/sock/Winsock.h"
#include "platform/sock/posix/WinsockPosix.h"

bool WaitForSocket(SOCKET S, bool Write, int TimeoutMs) {
    int Fd;
    if (!winsock::posix::DescriptorOf(S, Fd)) return false;
    const short Want = Write ? POLLOUT : (POLLIN | POLLRDHUP);
    pollfd P{Fd, Want, 0};
    if (::poll(&P, 1, 0) > 0) return true;
    // The descriptor as a source of the queue: WaitMessage then wakes for it as for a message.
    TSourceId Id = AddSource(Fd, Want, [](short) {});
    WaitMessage(TimeoutMs);
    if (Id > 0) RemoveSource(Id);
    P.revents = 0;
    return ::poll(&P, 1, 0) > 0;
}

void DropQueuedNotifications(HWND, UINT, SOCKET) {
    // closesocket dropped them when it closed the socket.
}

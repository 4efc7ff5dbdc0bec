// The extensions over ws2_32: a wait for one socket that still lets the thread's queue in, and
// the removal of a closed socket's notifications. The component selects no FD_WRITE, so a stalled
// send gets no message when room comes back: the socket itself is watched with select() in short
// slices, and the queue between them.
#include <chrono>
#include <vector>

#include "platform/sock/Winsock.h"

namespace {

// Longest a message (a notification, the time-out tick, a cancel) waits to be noticed.
constexpr int kWaitSliceMs = 5;

}  // namespace

bool WaitForSocket(SOCKET S, bool Write, int TimeoutMs) {
    using TClock = std::chrono::steady_clock;
    const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    for (;;) {
        int SliceMs = kWaitSliceMs;
        if (TimeoutMs >= 0) {
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            if (Left < SliceMs) SliceMs = Left < 0 ? 0 : static_cast<int>(Left);
        }
        fd_set Ready;
        fd_set Failed;
        FD_ZERO(&Ready);
        FD_ZERO(&Failed);
        FD_SET(S, &Ready);
        FD_SET(S, &Failed);  // a failed connect shows here, not as writable
        timeval Slice{0, SliceMs * 1000};
        const int R = select(0, Write ? nullptr : &Ready, Write ? &Ready : nullptr, &Failed, &Slice);
        if (R > 0) return true;
        if (R == SOCKET_ERROR) return false;  // no socket of ours: nothing to wait for
        if (WaitMessage(0)) return false;     // something is queued: the caller dispatches it
        if (TimeoutMs >= 0 && TClock::now() >= Deadline) return false;
    }
}

void DropQueuedNotifications(HWND Window, UINT Msg, SOCKET S) {
    // Taken out in queue order; those of other sockets go back, behind what is queued now.
    std::vector<MSG> Others;
    MSG M;
    for (int N = 0; N < kMaxPostedDuringPass && PeekMessageW(&M, Window, Msg, Msg, PM_REMOVE | PM_NOYIELD);
         ++N)
        if (M.wParam != static_cast<WPARAM>(S)) Others.push_back(M);
    for (const MSG& O : Others) PostMessageW(O.hwnd, O.message, O.wParam, O.lParam);
}

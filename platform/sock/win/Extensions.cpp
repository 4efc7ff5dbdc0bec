// The extensions over ws2_32: a wait for one socket that still lets the thread's queue in, and
// the removal of a closed socket's notifications. The socket is looked at with a zero-time
// select() between waits on the queue. A read sleeps on the queue in one-second slices: for the
// component's own socket FD_READ and FD_CLOSE are selected, so whatever makes it readable also
// wakes the queue, and the slice only bounds how late an unselected socket is noticed. Each look
// is a system round trip, under Wine a trip to its server: a slow download waits thousands of
// times. The component selects no FD_WRITE, so a stalled send gets no message when room comes
// back: a write sleeps on the queue in short slices. The sleep is never select()'s own: Wine
// 8.0's server aborts (an assertion in complete_async_poll) when a poll's time-out falls due
// after the poll has completed but before the thread took its result, and every Windows process
// of the session loses its server with it.
#include <chrono>
#include <vector>

#include "platform/sock/Winsock.h"

namespace {

// Longest a write's room, or an unselected socket's data, waits to be noticed.
constexpr int WriteSliceMs = 5;
constexpr int ReadSliceMs = 1000;

// 1: ready, 0: not yet, -1: no socket of ours. Looks, never waits.
int Ready(SOCKET S, bool Write) {
    fd_set Ready;
    fd_set Failed;
    FD_ZERO(&Ready);
    FD_ZERO(&Failed);
    FD_SET(S, &Ready);
    FD_SET(S, &Failed);  // a failed connect shows here, not as writable
    timeval Now{0, 0};
    const int R = select(0, Write ? nullptr : &Ready, Write ? &Ready : nullptr, &Failed, &Now);
    return R == SOCKET_ERROR ? -1 : R > 0 ? 1 : 0;
}

}  // namespace

bool WaitForSocket(SOCKET S, bool Write, int TimeoutMs) {
    using TClock = std::chrono::steady_clock;
    const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    const int Slice = Write ? WriteSliceMs : ReadSliceMs;
    for (;;) {
        int SliceMs = Slice;
        if (TimeoutMs >= 0) {
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            if (Left < SliceMs) SliceMs = Left < 0 ? 0 : static_cast<int>(Left);
        }
        const int R = Ready(S, Write);
        if (R == 0 && WaitMessage(SliceMs)) {
            // Something is queued: the caller dispatches it. A read woken by its own socket's
            // notification is ready now.
            return Write ? false : Ready(S, false) > 0;
        }
        if (R > 0) return true;
        if (R < 0) return false;  // no socket of ours: nothing to wait for
        if (TimeoutMs >= 0 && TClock::now() >= Deadline) return false;
    }
}

void DropQueuedNotifications(HWND Window, UINT Msg, SOCKET S) {
    // Every notification of S, however many: each recv that leaves data posts FD_READ, so
    // thousands can be queued after a long head, and a stale FD_CLOSE among those left would
    // close the fresh socket that got the same handle. Nothing is posted for S once it is
    // closed, so the queue is read up to a marker posted now; what comes after it is newer.
    // Those of other sockets go back, behind what is queued now.
    // A full queue takes no marker: then it is read until empty.
    const WPARAM Marker = static_cast<WPARAM>(INVALID_SOCKET);
    const bool Marked = PostMessageW(Window, Msg, Marker, 0) != 0;
    std::vector<MSG> Others;
    MSG M;
    while (PeekMessageW(&M, Window, Msg, Msg, PM_REMOVE | PM_NOYIELD)) {
        if (Marked && M.wParam == Marker) break;
        if (M.wParam != static_cast<WPARAM>(S)) Others.push_back(M);
    }
    for (const MSG& O : Others) PostMessageW(O.hwnd, O.message, O.wParam, O.lParam);
}

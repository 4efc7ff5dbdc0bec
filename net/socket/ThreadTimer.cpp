/*
 * Ties a timer to its own hidden window: the constructor hands itself over as owner, and the
 * window procedure reads that owner back to pass WM_TIMER on to Tick.
 */
#include "net/socket/ThreadTimer.h"

#include "platform/msg/HiddenWindow.h"

namespace {
constinit WNDCLASSA TimerWindowClass = HiddenWindowClass(TimerWindowProc, "TmrWindowClass");
}  // namespace

TThreadTimer::TThreadTimer(TComponent* AOwner) : TWindowTimer(AOwner, "No Timer") {
    AttachWindow(CreateTimerWindow(this));
}

HWND CreateTimerWindow(TThreadTimer* Owner) {
    return CreateHiddenWindow(TimerWindowClass, reinterpret_cast<LONG_PTR>(Owner));
}

LRESULT CALLBACK TimerWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* Owner = HiddenWindowOwner<TThreadTimer>(Window);
    // CreateWindowExA sends messages before it returns, when no owner is stored yet; they must get
    // default processing.
    if (!Owner) return DefWindowProcA(Window, Msg, wParam, lParam);
    switch (Msg) {
        case WM_ACTIVATEAPP:
            return 0;
        case WM_TIMER:
            return TWindowTimer::Tick(Owner);
        default:
            return DefWindowProcA(Window, Msg, wParam, lParam);
    }
}

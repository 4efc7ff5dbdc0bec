// A timer component with a hidden window of its own, so it needs no form and ticks on the
// thread that made it, whenever that thread pumps its queue. Its window is of the class
// "TmrWindowClass", whose procedure is TimerWindowProc.
#pragma once

#include "platform/msg/Messages.h"
#include "platform/msg/WindowTimer.h"

class TThreadTimer : public TWindowTimer {
public:
    // Enabled, an Interval of 1000 and no OnTimer, so no system timer yet; the setters and
    // UpdateTimer fail with Exception "No Timer" (platform/msg/WindowTimer.h).
    explicit TThreadTimer(TComponent* AOwner);
};

// 0 when the class cannot be registered or the window cannot be made. The owner (may be none)
// is kept in the window's extra bytes.
HWND CreateTimerWindow(TThreadTimer* Owner);

// Without an owner: default processing. WM_ACTIVATEAPP is answered 0; WM_TIMER fires the
// owner's timer, whose exception goes to Application->HandleException; the rest gets default
// processing.
LRESULT CALLBACK TimerWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);

// A timer component with a hidden window of its own, so it needs no form and ticks on the
// thread that made it, whenever that thread pumps its queue. Its window is of the class
// "TmrWindowClass", whose procedure is TimerWindowProc (platform/msg/WindowTimer.h).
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
// is kept in the window's extra bytes. WM_TIMER fires a thread timer whether or not it is
// enabled; its exception goes to Application->HandleException.
HWND CreateTimerWindow(TThreadTimer* Owner);

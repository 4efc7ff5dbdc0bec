// The core of the timer components: a component with a hidden window of its own, on which the
// system timer 1 runs exactly while Enabled, Interval != 0 and OnTimer is assigned. Every
// timer's window is of the one class "TmrWindowClass", whose procedure is TimerWindowProc.
//   Both platforms: SetTimer/KillTimer of platform/msg/Messages.h.
#pragma once

#include <cstdint>

#include "platform/msg/Messages.h"
#include "platform/rtl/Rtl.h"

class TWindowTimer : public TComponent {
public:
    // Kills the system timer and destroys the window, forgetting its owner first: should the
    // window outlive us (destroyed from a thread that does not own it), a late tick finds none.
    ~TWindowTimer() override;

    // Setters that change what matters restart the count; each may throw Exception(NoTimer).
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);  // works only on a change
    uint32_t Interval() const { return FInterval; }
    void SetInterval(uint32_t Value);  // works only on a change
    const TNotifyEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Value);  // always works

    // Sets the system timer anew when it is due to run, else kills it; Exception(NoTimer) when
    // the system gives none (no window, or no timer left).
    void UpdateTimer();

    // Raises OnTimer with this timer as Sender.
    virtual void FireTimer();

    HWND TimerWindow() const { return FTimerWindow; }

    // WM_TIMER for a window procedure: FireTimer, with an exception going to the application
    // object's handler (with the timer as sender) instead of out of the procedure. Answers 0.
    static LRESULT Tick(TWindowTimer* Timer);

    // Whether a WM_TIMER fires a disabled timer too (the thread timer's rule) or only an enabled
    // one, also when the tick is sent rather than posted (the form timer's).
    bool TicksOnlyWhileEnabled() const { return FTicksOnlyWhileEnabled; }

protected:
    // NoTimer: the message of the failure to get a system timer. Makes the window, which holds
    // this timer in its extra bytes; TimerWindow() is 0 when it could not be made.
    TWindowTimer(TComponent* AOwner, const char* NoTimer, bool TicksOnlyWhileEnabled);

private:
    // The thread timer's field order.
    uint32_t FInterval = 1000;
    HWND FTimerWindow = nullptr;
    TNotifyEvent FOnTimer;
    bool FEnabled = true;
    const char* FNoTimer;
    bool FTicksOnlyWhileEnabled;
};

// A window of the timers' class; the owner (may be none) is kept in its extra bytes. 0 when the
// class cannot be registered or the window cannot be made.
HWND CreateTimerWindowFor(TWindowTimer* Owner);

// Without an owner: default processing. WM_ACTIVATEAPP is answered 0; WM_TIMER fires the
// owner's timer (TWindowTimer::Tick) unless it is disabled and ticks only while enabled, and is
// answered 0; the rest gets default processing.
LRESULT CALLBACK TimerWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);

// The core of the timer components: a component with a hidden window of its own, on which the
// system timer 1 runs exactly while Enabled, Interval != 0 and OnTimer is assigned.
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

protected:
    // NoTimer: the message of the failure to get a system timer. The derived constructor makes
    // the window (AttachWindow), so that its extra bytes hold the derived object.
    TWindowTimer(TComponent* AOwner, const char* NoTimer);
    void AttachWindow(HWND Window) { FTimerWindow = Window; }

private:
    // The thread timer's field order.
    uint32_t FInterval = 1000;
    HWND FTimerWindow = nullptr;
    TNotifyEvent FOnTimer;
    bool FEnabled = true;
    const char* FNoTimer;
};

// A timer component with a hidden window of its own, so it needs no form and ticks on the
// thread that made it, whenever that thread pumps its queue.
#pragma once

#include <cstdint>

#include "platform/msg/Messages.h"
#include "platform/rtl/Rtl.h"

class TThreadTimer : public TComponent {
public:
    explicit TThreadTimer(TComponent* AOwner);
    ~TThreadTimer() override;

    // The system timer runs exactly while Enabled, Interval != 0 and OnTimer is assigned.
    // Setters that change what matters restart the count; each may throw Exception "No Timer".
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);  // works only on a change
    uint32_t Interval() const { return FInterval; }
    void SetInterval(uint32_t Value);  // works only on a change
    const TNotifyEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Value);  // always works

    // Raises OnTimer with this timer as Sender; called from the timer window's procedure.
    virtual void FireTimer();

    // Sets the system timer anew when it is due to run (which restarts a running one), else kills
    // it; "No Timer" on failure.
    void UpdateTimer();

    HWND TimerWindow() const { return FTimerWindow; }

private:
    uint32_t FInterval = 1000;
    HWND FTimerWindow = nullptr;
    TNotifyEvent FOnTimer;
    bool FEnabled = true;
};

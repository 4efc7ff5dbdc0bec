#include "platform/msg/WindowTimer.h"

#include "platform/msg/Application.h"

namespace {
// Each timer has a window of its own, so one identifier serves all.
constexpr UINT_PTR TimerId = 1;
}  // namespace

TWindowTimer::TWindowTimer(TComponent* AOwner, const char* NoTimer) : TComponent(AOwner), FNoTimer(NoTimer) {}

TWindowTimer::~TWindowTimer() {
    Destroying();
    FEnabled = false;
    if (!FTimerWindow) return;
    KillTimer(FTimerWindow, TimerId);
    SetWindowLongPtrA(FTimerWindow, 0, 0);
    DestroyWindow(FTimerWindow);
}

void TWindowTimer::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    FEnabled = Value;
    UpdateTimer();
}

void TWindowTimer::SetInterval(uint32_t Value) {
    if (Value == FInterval) return;
    FInterval = Value;
    UpdateTimer();
}

void TWindowTimer::SetOnTimer(TNotifyEvent Value) {
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TWindowTimer::UpdateTimer() {
    // Setting a running timer again restarts its count, so only stopping needs KillTimer: one
    // call per change instead of two (under Wine each is a trip to its server).
    if (FInterval != 0 && FEnabled && FOnTimer) {
        if (SetTimer(FTimerWindow, TimerId, FInterval, nullptr) == 0) {
            KillTimer(FTimerWindow, TimerId);
            throw Exception(FNoTimer);
        }
    } else {
        KillTimer(FTimerWindow, TimerId);
    }
}

void TWindowTimer::FireTimer() {
    if (!FOnTimer) return;
    // Call a copy: a handler may free its timer, and with it the slot it is running from.
    const TNotifyEvent Handler = FOnTimer;
    Handler(this);
}

LRESULT TWindowTimer::Tick(TWindowTimer* Timer) {
    try {
        Timer->FireTimer();
    } catch (...) {
        if (Application) Application->HandleException(Timer);
    }
    return 0;
}

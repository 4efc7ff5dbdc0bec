#include "net/socket/ThreadTimer.h"

#include "net/socket/SocketWindows.h"

namespace {
constexpr UINT_PTR kTimerId = 1;
}

TThreadTimer::TThreadTimer(TComponent* AOwner) : TComponent(AOwner) {
    FEnabled = true;
    FInterval = 1000;
    FTimerWindow = CreateTimerWindow(this);
}

TThreadTimer::~TThreadTimer() {
    Destroying();
    FEnabled = false;
    UpdateTimer();  // only kills: cannot throw while disabled
    if (FTimerWindow) {
        // Forget the owner first: should the window outlive us (destroyed from a thread that
        // does not own it), a late tick then finds no timer to call.
        SetWindowLongPtrA(FTimerWindow, 0, 0);
        DestroyWindow(FTimerWindow);
    }
}

void TThreadTimer::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    FEnabled = Value;
    UpdateTimer();
}

void TThreadTimer::SetInterval(uint32_t Value) {
    if (Value == FInterval) return;
    FInterval = Value;
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent Value) {
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TThreadTimer::UpdateTimer() {
    // Setting a running timer again restarts its count, so only stopping needs KillTimer: one
    // call per change instead of two (under Wine each is a trip to its server).
    if (FInterval != 0 && FEnabled && FOnTimer) {
        if (SetTimer(FTimerWindow, kTimerId, FInterval, nullptr) == 0) {
            KillTimer(FTimerWindow, kTimerId);
            throw Exception("No Timer");
        }
    } else {
        KillTimer(FTimerWindow, kTimerId);
    }
}

void TThreadTimer::FireTimer() {
    if (!FOnTimer) return;
    // Call a copy: a handler may free its timer, and with it the slot it is running from.
    const TNotifyEvent Handler = FOnTimer;
    Handler(this);
}

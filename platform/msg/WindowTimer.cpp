#include "platform/msg/WindowTimer.h"

#include "platform/msg/Application.h"
#include "platform/msg/HiddenWindow.h"

namespace {
// Each timer has a window of its own, so one identifier serves all.
constexpr UINT_PTR TimerId = 1;

constinit WNDCLASSA TimerWindowClass = HiddenWindowClass(TimerWindowProc, "TmrWindowClass");
}  // namespace

HWND CreateTimerWindowFor(TWindowTimer* Owner) {
    return CreateHiddenWindow(TimerWindowClass, reinterpret_cast<LONG_PTR>(Owner));
}

LRESULT CALLBACK TimerWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* Owner = HiddenWindowOwner<TWindowTimer>(Window);
    if (!Owner) return DefWindowProcA(Window, Msg, wParam, lParam);
    switch (Msg) {
        case WM_ACTIVATEAPP:
            return 0;
        case WM_TIMER:
            if (Owner->TicksOnlyWhileEnabled() && !Owner->Enabled()) return 0;
            return TWindowTimer::Tick(Owner);
        default:
            return DefWindowProcA(Window, Msg, wParam, lParam);
    }
}

TWindowTimer::TWindowTimer(TComponent* AOwner, const char* NoTimer, bool TicksOnlyWhileEnabled)
    : TComponent(AOwner), FNoTimer(NoTimer), FTicksOnlyWhileEnabled(TicksOnlyWhileEnabled) {
    FTimerWindow = CreateTimerWindowFor(this);
}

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

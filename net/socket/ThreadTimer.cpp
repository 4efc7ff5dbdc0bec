#include "net/socket/ThreadTimer.h"

// Every WM_TIMER fires it, enabled or not, as it always has.
TThreadTimer::TThreadTimer(TComponent* AOwner) : TWindowTimer(AOwner, "No Timer", false) {}

HWND CreateTimerWindow(TThreadTimer* Owner) {
    return CreateTimerWindowFor(Owner);
}

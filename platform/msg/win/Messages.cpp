// The extensions of the message layer over user32's own queue: one bounded pass of
// PeekMessage/DispatchMessage, and a wait that returns when input arrives or the time is up.
#include "platform/msg/Messages.h"

void ProcessMessages() {
    // A handler that posts to itself would keep the queue full for ever: the pass ends after a
    // bounded number of messages, and WaitMessage does not block while any are left.
    MSG Msg;
    for (int N = 0; N < MaxPostedDuringPass && PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE); ++N) {
        if (Msg.message == WM_QUIT) continue;  // nobody here posts it; the loop ends by Terminate
        TranslateMessage(&Msg);
        DispatchMessageW(&Msg);
    }
}

bool WaitMessage(int TimeoutMs) {
    // MWMO_INPUTAVAILABLE: also what is queued already, seen by an earlier PeekMessage or not.
    const DWORD Timeout = TimeoutMs < 0 ? INFINITE : static_cast<DWORD>(TimeoutMs);
    return MsgWaitForMultipleObjectsEx(0, nullptr, Timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
           WAIT_OBJECT_0;
}

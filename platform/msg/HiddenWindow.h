// Hidden windows: the message-only windows through which the layers above get their notifications
// and ticks, each of a class registered once per process from a static class record.
//   Both platforms: the same steps over the user32 calls of platform/msg/Messages.h.
#pragma once

#include "platform/msg/Messages.h"

// A class record for hidden windows: style 0, no class bytes, one LONG_PTR of window bytes for
// the owner (a pointer needs eight here, not the four of a 32-bit system). The instance is filled
// in by the first CreateHiddenWindow. Field by field: the real record has more fields, in an
// order of its own.
constexpr WNDCLASSA HiddenWindowClass(WNDPROC Proc, const char* Name) {
    WNDCLASSA Class{};
    Class.style = 0;
    Class.lpfnWndProc = Proc;
    Class.cbClsExtra = 0;
    Class.cbWndExtra = sizeof(LONG_PTR);
    Class.hInstance = nullptr;
    Class.lpszClassName = Name;
    return Class;
}

// Registers Class unless it is (from any thread), then makes a never-shown window of it under
// HWND_MESSAGE (WS_EX_TOOLWINDOW, WS_POPUP, 0x0 at 0,0, no title) and stores Owner, unless 0, in
// its extra bytes. 0 when the class cannot be registered or the window cannot be made.
HWND CreateHiddenWindow(WNDCLASSA& Class, LONG_PTR Owner);

// The owner stored in a hidden window's extra bytes; nullptr while none is.
template <class TOwner>
TOwner* HiddenWindowOwner(HWND Window) {
    return reinterpret_cast<TOwner*>(GetWindowLongPtrA(Window, 0));
}

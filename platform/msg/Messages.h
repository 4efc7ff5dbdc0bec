// Hidden windows, posted messages, timers and the thread's queue: what a Windows program gets
// from user32, and the two extensions the socket layer and the loops wait with.
//   Windows: user32 itself, from <windows.h> (through platform/rtl/WinApi.h). The extensions are
//            in platform/msg/win/: a PeekMessage/DispatchMessage pass and a wait over
//            MsgWaitForMultipleObjectsEx.
//   POSIX:   the stand-in declares the same names (platform/msg/posix/User32.h: WM_*, WS_*,
//            HWND_MESSAGE, WNDCLASSA, RegisterClassA, CreateWindowExA, SetTimer, PostMessageA,
//            Sleep, GetTickCount64, ...) over poll() and an eventfd (platform/msg/posix/). Its
//            own hooks (descriptor sources, RunOnQueue, the UI pump, PostMessageChecked) are in
//            platform/msg/posix/Queue.h, for the posix sources of sock and ui only.
// Portable code uses the A calls by their A names (CreateWindowExA, not CreateWindowEx), fills
// WNDCLASSA field by field, asks GetModuleHandle(nullptr) for its instance and makes its hidden
// windows under HWND_MESSAGE.
#pragma once

#include "platform/rtl/Rtl.h"

#ifndef _WIN32
#include "platform/msg/posix/User32.h"
#endif

// ---- extensions, both platforms --------------------------------------------

// One pass that never blocks: (POSIX: poll the sources, fire due timers,) dispatch everything
// queued, also what is posted while dispatching, (POSIX: run the UI pump). So that a handler that
// posts to itself cannot hold a pass forever, a pass dispatches what was queued when it began
// plus at most MaxPostedDuringPass messages posted meanwhile (Windows, whose queue cannot be
// counted: at most MaxPostedDuringPass messages in all); the rest waits for the next pass, and
// WaitMessage does not block while it waits. An exception out of a window procedure leaves the
// pass; what is still queued stays queued. WM_QUIT is taken from the queue and not dispatched.
constexpr int MaxPostedDuringPass = 1024;
void ProcessMessages();
// Blocks until something is queued (a posted message, a due timer, input; POSIX: a ready
// source) or TimeoutMs passes (negative: no limit). Dispatches nothing. True when there is
// something to do. On Windows an overload of user32's WaitMessage(), which has no time-out.
bool WaitMessage(int TimeoutMs);

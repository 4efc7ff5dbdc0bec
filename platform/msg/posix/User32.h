// The stand-in's share of user32 and kernel32: window classes, hidden windows with extra bytes,
// posted and sent messages, timers, Sleep and the tick count, with the Windows names and numbers.
// Include platform/msg/Messages.h, not this file.
#pragma once

#include <cstdint>

#include "platform/rtl/WinApi.h"

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;  // sent by CreateWindowExA; an answer of -1 refuses the window
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ACTIVATEAPP = 0x001C;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;

// The parent of a message-only window. Every window here is one: none is ever shown.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(intptr_t(-3));

// Windows' first six fields; the icon, cursor, brush and menu of the real one do not apply.
// Fill it field by field, as code that also builds against the real header must.
struct WNDCLASSA {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;  // bytes of per-window storage (SetWindowLongPtr)
    HINSTANCE hInstance = nullptr;
    const char* lpszClassName = nullptr;
};

// The program's own module; ModuleName must be null.
HINSTANCE GetModuleHandle(const char* ModuleName);
bool GetClassInfoA(HINSTANCE Instance, const char* ClassName, WNDCLASSA* Out);
bool RegisterClassA(const WNDCLASSA* Class);  // false when already registered or invalid
// Parent (none or HWND_MESSAGE), the styles, place and size are kept nowhere: nothing is shown.
HWND CreateWindowExA(DWORD ExStyle, const char* ClassName, const char* Title, DWORD Style, int X, int Y,
                     int Width, int Height, HWND Parent, void* Menu, HINSTANCE Instance, void* Param);
// Sends WM_DESTROY, then drops the window's queued messages and kills its timers. Only the
// window's own thread may destroy it; the windows of a thread that ends go with it.
bool DestroyWindow(HWND Window);
bool IsWindow(HWND Window);
// Index is a byte offset into the extra bytes; it must leave room for a LONG_PTR.
LONG_PTR SetWindowLongPtrA(HWND Window, int Index, LONG_PTR Value);
LONG_PTR GetWindowLongPtrA(HWND Window, int Index);
LRESULT DefWindowProcA(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once, on this thread; 0 for no window or a window of another thread.
LRESULT SendMessageA(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);
// Appends to the queue of the window's thread; safe from any thread. False for no window.
bool PostMessageA(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);

// A due timer yields one WM_TIMER (wParam = Id) when the queue is pumped, never more than
// one pending per timer; setting an existing timer again restarts its count. 0 on failure.
// Only the window's own thread may set or kill its timers. Elapse is clamped to 10 ms ..
// 0x7FFFFFFF ms as on Windows; TimerProc callbacks are not supported (non-null fails).
UINT_PTR SetTimer(HWND Window, UINT_PTR Id, UINT Elapse, void* TimerProc);
bool KillTimer(HWND Window, UINT_PTR Id);

void Sleep(DWORD Milliseconds);
uint64_t GetTickCount64();

// Hidden windows, posted messages, timers and the thread's queue: what a Windows
// program gets from user32, over poll() and an eventfd.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Rtl.h"

using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using DWORD = uint32_t;

struct HWND__;
using HWND = HWND__*;  // 0 is no window
using HINSTANCE = void*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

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

struct WNDCLASSA {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;  // bytes of per-window storage (SetWindowLongPtr)
    HINSTANCE hInstance = nullptr;
    const char* lpszClassName = nullptr;
};

HINSTANCE GetModuleHandle();
bool GetClassInfoA(HINSTANCE Instance, const char* ClassName, WNDCLASSA* Out);
bool RegisterClassA(const WNDCLASSA* Class);  // false when already registered or invalid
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
// As PostMessageA, with a check run on the window's thread just before dispatch: returning
// false drops the message (a cancelled look-up uses this to keep its result from landing).
bool PostMessageChecked(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam,
                        std::function<bool()> BeforeDispatch);

// A due timer yields one WM_TIMER (wParam = Id) when the queue is pumped, never more than
// one pending per timer; setting an existing timer again restarts its count. 0 on failure.
// Only the window's own thread may set or kill its timers. Elapse is clamped to 10 ms ..
// 0x7FFFFFFF ms as on Windows; TimerProc callbacks are not supported (non-null fails).
UINT_PTR SetTimer(HWND Window, UINT_PTR Id, UINT Elapse, void* TimerProc);
bool KillTimer(HWND Window, UINT_PTR Id);

// ---- sources that wake the queue -------------------------------------------
// A source is a descriptor polled for Events (POLLIN, POLLOUT) on this thread; when ready,
// OnReady runs inside ProcessMessages before the queue is dispatched. Events 0: not watched.
// A descriptor closed while still registered is reported once with POLLNVAL and then no longer
// watched, so it cannot keep the loop awake. Ids are process-wide; the calls act on the
// calling thread's sources. AddSource gives 0 for a negative descriptor.
using TSourceId = int;
TSourceId AddSource(int Fd, short Events, std::function<void(short Revents)> OnReady);
void SetSourceEvents(TSourceId Id, short Events);
void RemoveSource(TSourceId Id);
// Runs Task on the loop of the thread that owns Queue (see CurrentThreadQueue), from any thread,
// in order with the messages posted there. A task for a thread that has ended is dropped.
using TQueueHandle = void*;
TQueueHandle CurrentThreadQueue();
void RunOnQueue(TQueueHandle Queue, std::function<void()> Task);

// The UI's share of every pass, for the calling thread: Pump runs once per ProcessMessages
// (after dispatch); HasPending tells WaitMessage not to block (events already read from the
// display). Empty functions remove them.
void SetPumpHooks(std::function<void()> Pump, std::function<bool()> HasPending);

// One pass that never blocks: poll the sources, fire due timers, dispatch everything queued
// (also what is posted while dispatching), run the UI pump. So that a handler that posts
// to itself cannot hold a pass forever, a pass dispatches what was queued when it began plus
// at most kMaxPostedDuringPass messages posted meanwhile; the rest waits for the next pass
// (and WaitMessage does not block while it waits). An exception out of a window procedure or
// a readiness handler leaves the pass; what is still queued stays queued.
constexpr int kMaxPostedDuringPass = 1024;
void ProcessMessages();
// Blocks until a source is ready, something is queued, a timer is due or TimeoutMs passes
// (negative: no limit). Dispatches nothing. True when there is something to do.
bool WaitMessage(int TimeoutMs);
void Sleep(DWORD Milliseconds);
uint64_t GetTickCount64();

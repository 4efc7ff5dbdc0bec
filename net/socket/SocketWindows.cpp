#include "net/socket/SocketWindows.h"

#include <mutex>

#include "net/socket/ThreadTimer.h"
#include "platform/msg/Application.h"

namespace {

// Field by field: the real structure has more fields than these, in an order of its own.
constexpr WNDCLASSA WindowClass(WNDPROC Proc, const char* Name) {
    WNDCLASSA Class{};
    Class.style = 0;
    Class.lpfnWndProc = Proc;
    Class.cbClsExtra = 0;
    Class.cbWndExtra = sizeof(LONG_PTR);
    Class.hInstance = nullptr;
    Class.lpszClassName = Name;
    return Class;
}

constinit WNDCLASSA SocketWindowClass = WindowClass(SocketWindowProc, "AsyncSocketWindowClass");
constinit WNDCLASSA TimerWindowClass = WindowClass(TimerWindowProc, "TmrWindowClass");

// Sockets and timers may be made on several threads; the class records are shared.
std::mutex ClassMutex;

HWND CreateHiddenWindow(WNDCLASSA& Class, LONG_PTR Owner) {
    {
        std::lock_guard<std::mutex> Lock(ClassMutex);
        if (!Class.hInstance) Class.hInstance = GetModuleHandle(nullptr);
        WNDCLASSA Existing;
        if (!GetClassInfoA(Class.hInstance, Class.lpszClassName, &Existing) && !RegisterClassA(&Class))
            return nullptr;
    }
    HWND Window = CreateWindowExA(WS_EX_TOOLWINDOW, Class.lpszClassName, "", WS_POPUP, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, Class.hInstance, nullptr);
    if (Window && Owner) SetWindowLongPtrA(Window, 0, Owner);
    return Window;
}

}  // namespace

HWND CreateSocketWindow(TSocketMessageHandler* Owner) {
    return CreateHiddenWindow(SocketWindowClass, reinterpret_cast<LONG_PTR>(Owner));
}

HWND CreateTimerWindow(TThreadTimer* Owner) {
    return CreateHiddenWindow(TimerWindowClass, reinterpret_cast<LONG_PTR>(Owner));
}

LRESULT CALLBACK SocketWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* Owner = reinterpret_cast<TSocketMessageHandler*>(GetWindowLongPtrA(Window, 0));
    if (!Owner || Msg < WM_SOCKET_NOTIFY) return DefWindowProcA(Window, Msg, wParam, lParam);
    TMessage Message;
    Message.Msg = Msg;
    Message.WParam = wParam;
    Message.LParam = lParam;
    try {
        Owner->HandleSocketMessage(Message);
    } catch (...) {
        // Handlers run from notifications drop their exceptions: one escaping here would end
        // whatever wait happened to be pumping, with a failure that is not its own.
    }
    return 0;
}

LRESULT CALLBACK TimerWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* Owner = reinterpret_cast<TThreadTimer*>(GetWindowLongPtrA(Window, 0));
    if (!Owner) return DefWindowProcA(Window, Msg, wParam, lParam);
    switch (Msg) {
        case WM_ACTIVATEAPP:
            return 0;
        case WM_TIMER:
            try {
                Owner->FireTimer();
            } catch (...) {
                Application->HandleException(Owner);
            }
            return 0;
        default:
            return DefWindowProcA(Window, Msg, wParam, lParam);
    }
}

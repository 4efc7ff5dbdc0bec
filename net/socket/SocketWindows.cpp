#include "net/socket/SocketWindows.h"

#include <mutex>

#include "net/socket/ThreadTimer.h"
#include "platform/msg/Application.h"

namespace {

WNDCLASSA SocketWindowClass = {0, SocketWindowProc, 0, sizeof(LONG_PTR), nullptr, "AsyncSocketWindowClass"};
WNDCLASSA TimerWindowClass = {0, TimerWindowProc, 0, sizeof(LONG_PTR), nullptr, "TmrWindowClass"};

// Sockets and timers may be made on several threads; the class records are shared.
std::mutex ClassMutex;

HWND CreateHiddenWindow(WNDCLASSA& Class, LONG_PTR Owner) {
    {
        std::lock_guard<std::mutex> Lock(ClassMutex);
        if (!Class.hInstance) Class.hInstance = GetModuleHandle();
        WNDCLASSA Existing;
        if (!GetClassInfoA(Class.hInstance, Class.lpszClassName, &Existing) && !RegisterClassA(&Class))
            return nullptr;
    }
    HWND Window = CreateWindowExA(WS_EX_TOOLWINDOW, Class.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, Class.hInstance, nullptr);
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

LRESULT SocketWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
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

LRESULT TimerWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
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

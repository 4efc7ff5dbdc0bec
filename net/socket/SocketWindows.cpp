#include "net/socket/SocketWindows.h"

#include "platform/msg/HiddenWindow.h"

namespace {
constinit WNDCLASSA SocketWindowClass = HiddenWindowClass(SocketWindowProc, "AsyncSocketWindowClass");
}  // namespace

HWND CreateSocketWindow(TSocketMessageHandler* Owner) {
    return CreateHiddenWindow(SocketWindowClass, reinterpret_cast<LONG_PTR>(Owner));
}

LRESULT CALLBACK SocketWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* Owner = HiddenWindowOwner<TSocketMessageHandler>(Window);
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

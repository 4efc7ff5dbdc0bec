// The hidden window of a socket component, which receives the socket library's notifications
// (the thread timer's window is in net/socket/ThreadTimer.h).
#pragma once

#include <cstdint>

#include "platform/msg/Messages.h"

constexpr UINT WM_SOCKET_NOTIFY = WM_USER + 101;     // wParam socket, lParam event | error << 16
constexpr UINT WM_HOST_LOOKUP_DONE = WM_USER + 102;  // wParam task handle, lParam buffer length | error << 16

// The message record handed to the socket component. On a 32-bit system these are four 32-bit
// words; here they keep the native widths of a window message, so WParam can carry a look-up's
// task handle (a pointer) as well as a socket. LParamLo/LParamHi are the two 16-bit halves of
// its low 32 bits, the layout of a select or look-up reply.
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;

    uint16_t LParamLo() const { return static_cast<uint16_t>(static_cast<uint32_t>(LParam) & 0xFFFF); }
    uint16_t LParamHi() const { return static_cast<uint16_t>(static_cast<uint32_t>(LParam) >> 16); }
};

// What the owner of a socket window must offer: the notifications, in queue order.
class TSocketMessageHandler {
public:
    virtual void HandleSocketMessage(TMessage& Message) = 0;

protected:
    ~TSocketMessageHandler() = default;
};

// 0 when the class cannot be registered or the window cannot be made. The owner (may be none)
// is kept in the window's extra bytes (platform/msg/HiddenWindow.h).
HWND CreateSocketWindow(TSocketMessageHandler* Owner);

// Messages from WM_SOCKET_NOTIFY upward go to the owner and are answered 0; the rest, and all
// messages before an owner is stored, get default processing.
LRESULT CALLBACK SocketWindowProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);

/*
 * Makes message-only windows from shared class records, registering a class on first use and
 * storing the owner last.
 */
#include "platform/msg/HiddenWindow.h"

#include <mutex>

namespace {
// Windows may be made on several threads; the class records are shared.
std::mutex ClassMutex;
}  // namespace

HWND CreateHiddenWindow(WNDCLASSA& Class, LONG_PTR Owner) {
    {
        // Held across both check and registration: otherwise two threads could find the class
        // absent, and the slower one's RegisterClassA would fail.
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

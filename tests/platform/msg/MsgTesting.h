// What the message tests share: a hidden window that records what it is sent, a bounded pump,
// and a table runner for the waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/msg/HiddenWindow.h"
#include "platform/msg/Messages.h"
#include "tests/support/TestKit.h"

namespace msgtest {

struct TMsg {
    UINT Msg;
    WPARAM W;
    LPARAM L;
    bool operator==(const TMsg&) const = default;
};

// What a test window sees of the messages the tests deal in (timers and WM_USER on); the window
// keeps a pointer to it in its extra bytes. The system's own traffic (creation, destruction,
// Windows' non-client messages) goes to DefWindowProcA.
struct TRecorder {
    std::vector<TMsg> Log;
    std::function<void(UINT, WPARAM, LPARAM)> On;
    std::thread::id Thread;
};

inline LRESULT CALLBACK RecorderProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    auto* R = reinterpret_cast<TRecorder*>(GetWindowLongPtrA(Wnd, 0));
    if (!R || (Msg != WM_TIMER && Msg < WM_USER)) return DefWindowProcA(Wnd, Msg, W, L);
    R->Log.push_back({Msg, W, L});
    R->Thread = std::this_thread::get_id();
    if (R->On) R->On(Msg, W, L);
    return 42;
}

inline WNDCLASSA RecorderClass = HiddenWindowClass(RecorderProc, "TestRecorderClass");

// A hidden window of the calling thread, destroyed with the object.
struct TTestWindow {
    explicit TTestWindow(TRecorder* R) {
        Handle = CreateHiddenWindow(RecorderClass, reinterpret_cast<LONG_PTR>(R));
        EXPECT_NE(Handle, nullptr);
    }
    ~TTestWindow() { DestroyWindow(Handle); }
    HWND Handle;
};

inline double SecondsSince(std::chrono::steady_clock::time_point T) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T).count();
}

using varkelo::test::PumpFor;
using varkelo::test::PumpUntil;

inline void Drain() {
    for (int I = 0; I < 4; ++I) ProcessMessages();
}

// One row of a wait table: Arrange runs before WaitMessage (it may start helper threads, which
// the runner joins), Tidy after it.
struct TWaitCase {
    const char* What;
    std::function<void(std::vector<std::thread>& Helpers)> Arrange;
    double Min, Max;
    bool Result;
};

inline void CheckWaits(const std::vector<TWaitCase>& Cases, const std::function<void()>& Tidy) {
    Drain();
    for (const auto& C : Cases) {
        std::vector<std::thread> Helpers;
        C.Arrange(Helpers);
        const auto Start = std::chrono::steady_clock::now();
        const bool Got = WaitMessage(C.Result ? 20000 : 300);
        const double T = SecondsSince(Start);
        EXPECT_EQ(Got, C.Result) << C.What;
        EXPECT_GE(T, C.Min) << C.What;
        EXPECT_LE(T, C.Max) << C.What;
        for (auto& H : Helpers) H.join();
        Tidy();
        Drain();
    }
}

}  // namespace msgtest

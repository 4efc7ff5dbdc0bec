// The message layer's queue, windows and timers, the same on both platforms: user32 itself on
// Windows, the stand-in on Linux. The stand-in's own hooks are tested in MessagesPosixTest.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/platform/msg/MsgTesting.h"

using namespace msgtest;

// ---- classes and windows ------------------------------------------------------

TEST(MsgWindowClass, RegistersOncePerNameAndInstance) {
    WNDCLASSA C{};
    C.lpfnWndProc = RecorderProc;
    C.cbWndExtra = 8;
    C.hInstance = GetModuleHandle(nullptr);
    C.lpszClassName = "OnceClass";
    WNDCLASSA Out{};
    EXPECT_FALSE(GetClassInfoA(GetModuleHandle(nullptr), "OnceClass", &Out));
    EXPECT_TRUE(RegisterClassA(&C));
    EXPECT_FALSE(RegisterClassA(&C));
    ASSERT_TRUE(GetClassInfoA(GetModuleHandle(nullptr), "OnceClass", &Out));
    EXPECT_STREQ(Out.lpszClassName, "OnceClass");
    EXPECT_EQ(Out.lpfnWndProc, &RecorderProc);
    EXPECT_EQ(Out.cbWndExtra, 8);
    EXPECT_FALSE(GetClassInfoA(nullptr, "OnceClass", &Out));  // another instance

    WNDCLASSA Negative = C;
    Negative.cbWndExtra = -1;
    Negative.lpszClassName = "NegativeExtra";
    EXPECT_FALSE(RegisterClassA(&Negative));
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandle(nullptr), nullptr),
              nullptr);
}

TEST(MsgWindow, ExtraBytesHoldAPointerAndRefuseOutOfRange) {
    TRecorder R;
    TTestWindow W(&R);
    ASSERT_TRUE(IsWindow(W.Handle));
    EXPECT_EQ(GetWindowLongPtrA(W.Handle, 0), reinterpret_cast<LONG_PTR>(&R));
    EXPECT_EQ(SetWindowLongPtrA(W.Handle, 0, 7), reinterpret_cast<LONG_PTR>(&R));
    EXPECT_EQ(GetWindowLongPtrA(W.Handle, 0), 7);
    for (int Index : {-1, 1, 8, 1000}) {
        EXPECT_EQ(SetWindowLongPtrA(W.Handle, Index, 9), 0) << Index;
        EXPECT_EQ(GetWindowLongPtrA(W.Handle, Index), 0) << Index;
    }
    EXPECT_EQ(GetWindowLongPtrA(nullptr, 0), 0);
    SetWindowLongPtrA(W.Handle, 0, reinterpret_cast<LONG_PTR>(&R));
}

namespace {
// Everything else as the default does, so that only the answer to WM_CREATE refuses.
LRESULT CALLBACK RefusingProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    return Msg == WM_CREATE ? -1 : DefWindowProcA(Wnd, Msg, W, L);
}
}  // namespace

TEST(MsgWindow, CreateAnsweredMinusOneRefusesTheWindow) {
    WNDCLASSA C{};
    C.lpfnWndProc = RefusingProc;
    C.lpszClassName = "RefusingClass";
    ASSERT_TRUE(RegisterClassA(&C));
    EXPECT_EQ(CreateWindowExA(0, "RefusingClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr),
              nullptr);
}

// ---- posted and sent messages --------------------------------------------------

TEST(MsgPost, DeliversInOrderAndSendIsImmediate) {
    TRecorder R;
    TTestWindow W(&R);
    for (int I = 0; I < 5; ++I) ASSERT_TRUE(PostMessageA(W.Handle, WM_USER + I, I, -I));
    EXPECT_EQ(SendMessageA(W.Handle, WM_USER + 100, 1, 2), 42);
    ASSERT_EQ(R.Log.size(), 1u);
    ProcessMessages();
    ASSERT_EQ(R.Log.size(), 6u);
    for (int I = 0; I < 5; ++I) EXPECT_EQ(R.Log[I + 1], (TMsg{UINT(WM_USER + I), WPARAM(I), LPARAM(-I)}));
#ifdef _WIN32
    // No window: user32 posts to the thread itself, and the pass drops it for want of a window.
    EXPECT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
    ProcessMessages();
    EXPECT_EQ(R.Log.size(), 6u);
#else
    EXPECT_FALSE(PostMessageA(nullptr, WM_USER, 0, 0));
#endif
}

TEST(MsgPost, WhatIsPostedWhileDispatchingGoesInTheSamePass) {
    TRecorder R;
    TTestWindow W(&R);
    R.On = [&](UINT Msg, WPARAM N, LPARAM) {
        if (Msg == WM_USER && N < 3) PostMessageA(W.Handle, WM_USER, N + 1, 0);
    };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    ProcessMessages();
    EXPECT_EQ(R.Log.size(), 4u);
}

TEST(MsgPost, AHandlerThatRepostsForeverCannotHoldAPass) {
    TRecorder R;
    TTestWindow W(&R);
    R.On = [&](UINT, WPARAM, LPARAM) { PostMessageA(W.Handle, WM_USER, 0, 0); };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    PostMessageA(W.Handle, WM_USER, 0, 0);
    ProcessMessages();
#ifdef _WIN32
    // user32's queue cannot be counted at the start of a pass: the bound is on all it dispatches.
    EXPECT_EQ(R.Log.size(), size_t(MaxPostedDuringPass));
#else
    EXPECT_EQ(R.Log.size(), size_t(2 + MaxPostedDuringPass));
#endif
    EXPECT_TRUE(WaitMessage(10000));  // still queued: no wait
    R.On = nullptr;
    Drain();
}

TEST(MsgPost, DestroyWindowDropsItsMessagesAndTimers) {
    TRecorder R, Other;
    TTestWindow Keep(&Other);
    HWND H;
    {
        TTestWindow W(&R);
        H = W.Handle;
        PostMessageA(H, WM_USER, 1, 0);
        PostMessageA(Keep.Handle, WM_USER, 2, 0);
        ASSERT_NE(SetTimer(H, 1, 10, nullptr), 0u);
    }
    EXPECT_FALSE(IsWindow(H));
    EXPECT_FALSE(PostMessageA(H, WM_USER, 3, 0));
    EXPECT_FALSE(DestroyWindow(H));
    Sleep(30);
    Drain();
    EXPECT_TRUE(R.Log.empty());
    ASSERT_EQ(Other.Log.size(), 1u);
    EXPECT_EQ(Other.Log[0].W, 2u);
}

TEST(MsgPost, AnExceptionLeavesThePassAndKeepsTheRestQueued) {
    TRecorder R;
    TTestWindow W(&R);
    R.On = [&](UINT Msg, WPARAM, LPARAM) {
        if (Msg == WM_USER) throw Exception("boom");
    };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    PostMessageA(W.Handle, WM_USER + 1, 0, 0);
    EXPECT_THROW(ProcessMessages(), Exception);
    EXPECT_EQ(R.Log.size(), 1u);
    ProcessMessages();
    EXPECT_EQ(R.Log.size(), 2u);
}

TEST(MsgPost, NestedPassesInsideAHandler) {
    TRecorder R;
    TTestWindow W(&R);
    int Depth = 0;
    R.On = [&](UINT Msg, WPARAM, LPARAM) {
        if (Msg != WM_USER) return;
        ++Depth;
        PostMessageA(W.Handle, WM_USER + 1, 0, 0);
        ProcessMessages();  // as the waits of the socket layer do
        --Depth;
    };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    PostMessageA(W.Handle, WM_USER + 2, 0, 0);
    ProcessMessages();
    ASSERT_EQ(R.Log.size(), 3u);
    // The nested pass took what was already queued before its own post.
    EXPECT_EQ(R.Log[1].Msg, WM_USER + 2);
    EXPECT_EQ(R.Log[2].Msg, WM_USER + 1);
}

// ---- threads -------------------------------------------------------------------

TEST(MsgThreads, AWindowBelongsToTheThreadThatMadeIt) {
    TRecorder R;
    std::promise<HWND> Made;
    std::atomic<bool> Stop{false};
    std::thread Loop([&] {
        TTestWindow W(&R);
        R.On = [&](UINT Msg, WPARAM, LPARAM) {
            if (Msg == WM_USER + 9) Stop = true;
        };
        Made.set_value(W.Handle);
        const auto Start = std::chrono::steady_clock::now();
        while (!Stop && SecondsSince(Start) < 10) {
            WaitMessage(1000);
            ProcessMessages();
        }
    });
    HWND H = Made.get_future().get();
    EXPECT_FALSE(DestroyWindow(H));  // not ours
#ifndef _WIN32
    // Not ours. (user32 documents the same refusal, but Wine sets the timer for the owner; the
    // updater never asks, so the Windows build leaves the call out.)
    EXPECT_EQ(SetTimer(H, 1, 100, nullptr), 0u);
#endif
#ifdef _WIN32
    // user32 hands a message sent to another thread's window to that thread, and waits.
    EXPECT_EQ(SendMessageA(H, WM_USER, 0, 0), 42);
    const size_t Sent = 1;
#else
    // The stand-in has no way across threads but the queue: it refuses.
    EXPECT_EQ(SendMessageA(H, WM_USER, 0, 0), 0);
    const size_t Sent = 0;
#endif
    EXPECT_TRUE(PostMessageA(H, WM_USER, 1, 0));
    EXPECT_TRUE(PostMessageA(H, WM_USER + 9, 2, 0));
    Loop.join();
    ASSERT_EQ(R.Log.size(), 2u + Sent);
    EXPECT_NE(R.Thread, std::this_thread::get_id());
    // The thread has ended: its window is gone with it.
    EXPECT_FALSE(IsWindow(H));
    EXPECT_FALSE(PostMessageA(H, WM_USER, 0, 0));
}

TEST(MsgThreads, ManyPostersLoseNothingAndKeepEachSendersOrder) {
    constexpr int PosterCount = 4, PostsEach = 3000;
    TRecorder R;
    TTestWindow W(&R);
    std::vector<std::thread> Posters;
    for (int T = 0; T < PosterCount; ++T)
        Posters.emplace_back([&, T] {
            for (int I = 0; I < PostsEach; ++I) ASSERT_TRUE(PostMessageA(W.Handle, WM_USER + T, I, 0));
        });
    EXPECT_TRUE(PumpUntil([&] { return R.Log.size() == size_t(PosterCount * PostsEach); }, 20000));
    for (auto& P : Posters) P.join();
    Drain();
    ASSERT_EQ(R.Log.size(), size_t(PosterCount * PostsEach));
    std::vector<WPARAM> Next(PosterCount, 0);
    for (const auto& M : R.Log) {
        const int T = int(M.Msg - WM_USER);
        ASSERT_EQ(M.W, Next[T]) << "sender " << T;
        ++Next[T];
    }
}

// ---- timers --------------------------------------------------------------------

TEST(MsgTimer, CoalescesIntoOnePendingTick) {
    TRecorder R;
    TTestWindow W(&R);
    ASSERT_EQ(SetTimer(W.Handle, 5, 10, nullptr), 5u);
    Sleep(120);  // a dozen intervals with nobody pumping
    ProcessMessages();
    ASSERT_EQ(R.Log.size(), 1u);
    EXPECT_EQ(R.Log[0], (TMsg{WM_TIMER, 5, 0}));
    EXPECT_TRUE(KillTimer(W.Handle, 5));
    EXPECT_FALSE(KillTimer(W.Handle, 5));
    Sleep(30);
    ProcessMessages();
    EXPECT_EQ(R.Log.size(), 1u);
}

TEST(MsgTimer, TicksAtItsIntervalAndResetRestartsTheCount) {
    TRecorder R;
    TTestWindow W(&R);
    std::vector<std::chrono::steady_clock::time_point> Ticks;
    R.On = [&](UINT Msg, WPARAM, LPARAM) {
        if (Msg == WM_TIMER) Ticks.push_back(std::chrono::steady_clock::now());
    };
    auto Start = std::chrono::steady_clock::now();
    ASSERT_NE(SetTimer(W.Handle, 1, 200, nullptr), 0u);
    ASSERT_TRUE(PumpUntil([&] { return Ticks.size() >= 3; }));
    const double Span = std::chrono::duration<double>(Ticks[2] - Start).count();
    EXPECT_GE(Span, 0.55);
    EXPECT_LE(Span, 3.0);

    // Setting it again just before it is due pushes the next tick a whole interval away. A tick
    // that a busy machine delivers during the pause is not the one measured.
    PumpFor(150);
    Ticks.clear();
    Start = std::chrono::steady_clock::now();
    SetTimer(W.Handle, 1, 300, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !Ticks.empty(); }));
    const double First = std::chrono::duration<double>(Ticks[0] - Start).count();
    EXPECT_GE(First, 0.28);
    EXPECT_LE(First, 3.0);
    KillTimer(W.Handle, 1);
}

TEST(MsgTimer, ResettingWithdrawsAnUndeliveredTick) {
    TRecorder R;
    TTestWindow W(&R);
    SetTimer(W.Handle, 1, 10, nullptr);
    Sleep(30);
    // Generate the tick and leave it queued behind a message whose handler resets the timer.
    R.On = [&](UINT Msg, WPARAM, LPARAM) {
        if (Msg == WM_USER) SetTimer(W.Handle, 1, 1000, nullptr);
    };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    ProcessMessages();
    ASSERT_EQ(R.Log.size(), 1u);
    EXPECT_EQ(R.Log[0].Msg, UINT(WM_USER));
    KillTimer(W.Handle, 1);
}

// ---- waiting -------------------------------------------------------------------

TEST(MsgWait, WakesForEachKindOfEventAndOtherwiseSleeps) {
    TRecorder R;
    TTestWindow W(&R);
    CheckWaits(
        {
            {"nothing: times out", [](auto&) {}, 0.25, 3.0, false},
            {"post from another thread",
             [&](auto& Helpers) {
                 Helpers.emplace_back([&] {
                     Sleep(200);
                     PostMessageA(W.Handle, WM_USER, 0, 0);
                 });
             },
             0.15, 3.0, true},
            {"due timer", [&](auto&) { SetTimer(W.Handle, 3, 200, nullptr); }, 0.15, 3.0, true},
            {"already queued", [&](auto&) { PostMessageA(W.Handle, WM_USER, 0, 0); }, 0.0, 1.0, true},
        },
        [&] { KillTimer(W.Handle, 3); });
}

TEST(MsgClock, TickCountAndSleep) {
    const uint64_t T0 = GetTickCount64();
    Sleep(100);
    const uint64_t D = GetTickCount64() - T0;
#ifdef _WIN32
    // The system's tick count moves in steps of its clock interrupt (up to 16 ms), Sleep by a
    // finer timer: a step may fall on either side of the sleep.
    EXPECT_GE(D, 100u - 16u);
#else
    EXPECT_GE(D, 100u);
#endif
    EXPECT_LE(D, 3000u);
}

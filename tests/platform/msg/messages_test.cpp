/*
 * Checks the Win32-style message layer on POSIX: window classes, posted and sent messages,
 * per-thread queues, timers, polled descriptors and the blocking wait. A test window's procedure
 * finds its recorder through the window's extra bytes, logs the message there and then runs the
 * test's own handler. Posted work reaches the log when the owning thread runs ProcessMessages, so
 * a test arranges work, runs passes and then reads the log. The recorder is declared before its
 * window, because the window holds a bare pointer to it. Timing checks use tight lower limits and
 * wide upper ones, so a slow machine does not fail them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/msg/posix/Queue.h"
#include "tests/support/TestKit.h"

namespace {

// The defaulted comparison lets EXPECT_EQ check number and both parameters of a logged message at
// once.
struct TMsg {
    UINT Msg;
    WPARAM W;
    LPARAM L;
    bool operator==(const TMsg&) const = default;
};

// What a test window sees; the window keeps a pointer to it in its extra bytes.
struct TRecorder {
    std::vector<TMsg> Log;
    // Optional; it runs after the message has been logged, so a handler that throws still leaves
    // its entry in Log.
    std::function<void(UINT, WPARAM, LPARAM)> On;
    // Rewritten at each logged message without a lock, so another thread may read it, like Log,
    // only after joining the window's thread.
    std::thread::id Thread;
};

// Answers 42 for what it records, a value that SendMessageA's caller can tell from a default 0.
// The pointer is null until TTestWindow stores it, which happens after CreateWindowExA has
// returned, so messages during creation must go to the default procedure.
LRESULT RecorderProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    auto* R = reinterpret_cast<TRecorder*>(GetWindowLongPtrA(Wnd, 0));
    if (!R || Msg == WM_CREATE || Msg == WM_DESTROY) return DefWindowProcA(Wnd, Msg, W, L);
    R->Log.push_back({Msg, W, L});
    R->Thread = std::this_thread::get_id();
    if (R->On) R->On(Msg, W, L);
    return 42;
}

const char* RecorderClass() {
    // A static initialiser runs once even when several threads make windows, which matters because
    // a second registration of the same name and instance is refused.
    static const bool Registered = [] {
        WNDCLASSA C;
        C.lpfnWndProc = RecorderProc;
        // Room for exactly one pointer, kept at offset 0.
        C.cbWndExtra = sizeof(LONG_PTR);
        C.hInstance = GetModuleHandle(nullptr);
        C.lpszClassName = "TestRecorderClass";
        return RegisterClassA(&C);
    }();
    // Also accepts a class of this name that was registered elsewhere in the process; a null
    // output pointer merely asks whether it exists.
    EXPECT_TRUE(Registered || GetClassInfoA(GetModuleHandle(nullptr), "TestRecorderClass", nullptr));
    return "TestRecorderClass";
}

// A hidden window of the calling thread, destroyed with the object.
struct TTestWindow {
    // Construct and destroy this on the same thread, since DestroyWindow refuses a window of
    // another thread. The recorder must outlive the object.
    explicit TTestWindow(TRecorder* R) {
        Handle = CreateWindowExA(WS_EX_TOOLWINDOW, RecorderClass(), "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandle(nullptr), nullptr);
        SetWindowLongPtrA(Handle, 0, reinterpret_cast<LONG_PTR>(R));
    }
    ~TTestWindow() { DestroyWindow(Handle); }
    HWND Handle;
};

double SecondsSince(std::chrono::steady_clock::time_point T) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T).count();
}

using varkelo::test::PumpFor;
using varkelo::test::PumpUntil;

// Several passes, because one pass can leave messages queued when handlers keep posting. The fixed
// count means that even an endless reposter cannot hang a test here.
void Drain() {
    for (int I = 0; I < 4; ++I) ProcessMessages();
}

}  // namespace

// ---- classes and windows ------------------------------------------------------

TEST(MsgWindowClass, RegistersOncePerNameAndInstance) {
    WNDCLASSA C;
    C.lpfnWndProc = RecorderProc;
    C.cbWndExtra = 8;
    C.hInstance = GetModuleHandle(nullptr);
    C.lpszClassName = "OnceClass";
    EXPECT_FALSE(GetClassInfoA(GetModuleHandle(nullptr), "OnceClass", nullptr));
    EXPECT_TRUE(RegisterClassA(&C));
    // The same name under the same instance is a duplicate, and the first registration stays in
    // force, as the lookup below confirms.
    EXPECT_FALSE(RegisterClassA(&C));
    WNDCLASSA Out;
    ASSERT_TRUE(GetClassInfoA(GetModuleHandle(nullptr), "OnceClass", &Out));
    EXPECT_STREQ(Out.lpszClassName, "OnceClass");
    EXPECT_EQ(Out.lpfnWndProc, &RecorderProc);
    EXPECT_EQ(Out.cbWndExtra, 8);
    EXPECT_FALSE(GetClassInfoA(nullptr, "OnceClass", nullptr));  // another instance

    // Each row spoils one field, the procedure, the name or the extra byte count, so a refusal can
    // be put down to that field.
    const WNDCLASSA Bad[] = {
        {0, nullptr, 0, 0, nullptr, "NoProc"},
        {0, RecorderProc, 0, 0, nullptr, nullptr},
        {0, RecorderProc, 0, 0, nullptr, ""},
        {0, RecorderProc, 0, -1, nullptr, "NegativeExtra"},
    };
    for (const auto& B : Bad) EXPECT_FALSE(RegisterClassA(&B));
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandle(nullptr), nullptr),
              nullptr);
}

TEST(MsgWindow, ExtraBytesHoldAPointerAndRefuseOutOfRange) {
    TRecorder R;
    TTestWindow W(&R);
    ASSERT_TRUE(IsWindow(W.Handle));
    EXPECT_EQ(GetWindowLongPtrA(W.Handle, 0), reinterpret_cast<LONG_PTR>(&R));
    // Setting a slot returns its previous value, here the recorder pointer stored by the
    // constructor.
    EXPECT_EQ(SetWindowLongPtrA(W.Handle, 0, 7), reinterpret_cast<LONG_PTR>(&R));
    EXPECT_EQ(GetWindowLongPtrA(W.Handle, 0), 7);
    // The class has 8 extra bytes where LONG_PTR is 8 bytes wide, so offset 0 is the one place a
    // whole value fits: offset 1 would need bytes 1 to 8, and offset 8 starts past the end.
    for (int Index : {-1, 1, 8, 1000}) {
        EXPECT_EQ(SetWindowLongPtrA(W.Handle, Index, 9), 0) << Index;
        EXPECT_EQ(GetWindowLongPtrA(W.Handle, Index), 0) << Index;
    }
    EXPECT_EQ(GetWindowLongPtrA(nullptr, 0), 0);
    // Put the pointer back before the window goes. With 7 left in the slot, RecorderProc would
    // take 7 for a recorder's address on any message other than WM_CREATE and WM_DESTROY.
    SetWindowLongPtrA(W.Handle, 0, reinterpret_cast<LONG_PTR>(&R));
}

namespace {
// Returning -1 for WM_CREATE vetoes the creation, so CreateWindowExA hands back null instead of a
// window.
LRESULT RefusingProc(HWND, UINT Msg, WPARAM, LPARAM) {
    return Msg == WM_CREATE ? -1 : 0;
}
}  // namespace

TEST(MsgWindow, CreateAnsweredMinusOneRefusesTheWindow) {
    WNDCLASSA C;
    C.lpfnWndProc = RefusingProc;
    C.lpszClassName = "RefusingClass";
    ASSERT_TRUE(RegisterClassA(&C));
    EXPECT_EQ(CreateWindowExA(0, "RefusingClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

// ---- posted and sent messages --------------------------------------------------

TEST(MsgPost, DeliversInOrderAndSendIsImmediate) {
    TRecorder R;
    TTestWindow W(&R);
    // The second parameter is negative from I = 1 on, which checks that its sign survives the
    // queue.
    for (int I = 0; I < 5; ++I) ASSERT_TRUE(PostMessageA(W.Handle, WM_USER + I, I, -I));
    EXPECT_EQ(SendMessageA(W.Handle, WM_USER + 100, 1, 2), 42);
    ASSERT_EQ(R.Log.size(), 1u);
    ProcessMessages();
    ASSERT_EQ(R.Log.size(), 6u);
    for (int I = 0; I < 5; ++I) EXPECT_EQ(R.Log[I + 1], (TMsg{WM_USER + I, WPARAM(I), LPARAM(-I)}));
    EXPECT_FALSE(PostMessageA(nullptr, WM_USER, 0, 0));
}

TEST(MsgPost, WhatIsPostedWhileDispatchingGoesInTheSamePass) {
    TRecorder R;
    TTestWindow W(&R);
    R.On = [&](UINT Msg, WPARAM N, LPARAM) {
        // Message 0 posts 1, 1 posts 2 and 2 posts 3, where the chain stops: four log entries from
        // a single pass.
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
    // Each dispatch posts one more, so the queue never runs empty and the limit must end the pass.
    // The two messages queued beforehand do not count against it, hence the sum.
    EXPECT_EQ(R.Log.size(), size_t(2 + kMaxPostedDuringPass));
    EXPECT_TRUE(WaitMessage(10000));  // still queued: no wait
    // Without this each drained message would post another, and the queue would still hold
    // messages when the test ends.
    R.On = nullptr;
    Drain();
}

TEST(MsgPost, DestroyWindowDropsItsMessagesAndTimers) {
    TRecorder R, Other;
    TTestWindow Keep(&Other);
    // Kept outside the inner scope so that the handle can be tried after its window has been
    // destroyed.
    HWND H;
    {
        TTestWindow W(&R);
        H = W.Handle;
        PostMessageA(H, WM_USER, 1, 0);
        // Sits in the same queue behind the doomed window's message; its arrival shows that
        // messages are dropped by window and the queue is not simply cleared.
        PostMessageA(Keep.Handle, WM_USER, 2, 0);
        ASSERT_NE(SetTimer(H, 1, 10, nullptr), 0u);
    }
    EXPECT_FALSE(IsWindow(H));
    EXPECT_FALSE(PostMessageA(H, WM_USER, 3, 0));
    EXPECT_FALSE(DestroyWindow(H));
    // Three times the timer's interval, so a timer that had survived its window would be due by
    // now.
    Sleep(30);
    Drain();
    EXPECT_TRUE(R.Log.empty());
    ASSERT_EQ(Other.Log.size(), 1u);
    EXPECT_EQ(Other.Log[0].W, 2u);
}

TEST(MsgPost, CheckedMessageRunsItsCheckRightBeforeDispatch) {
    TRecorder R;
    TTestWindow W(&R);
    // False when the checks are posted and true once WM_USER is handled. Had the check run at
    // posting time, "proc 1" would be absent from the order.
    bool Allow = false;
    std::vector<std::string> Order;
    R.On = [&](UINT Msg, WPARAM, LPARAM) {
        Order.push_back("proc " + std::to_string(Msg - WM_USER));
        if (Msg == WM_USER) Allow = true;  // decided by an earlier message of the same pass
    };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    PostMessageChecked(W.Handle, WM_USER + 1, 0, 0, [&] {
        Order.push_back("check 1");
        return Allow;
    });
    PostMessageChecked(W.Handle, WM_USER + 2, 0, 0, [&] {
        Order.push_back("check 2");
        return false;
    });
    ProcessMessages();
    // The second check returns false, so its message is discarded and no "proc 2" follows.
    EXPECT_EQ(Order, (std::vector<std::string>{"proc 0", "check 1", "proc 1", "check 2"}));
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
    // The message that threw was logged and taken off the queue. The next pass adds just the
    // second one, giving 2 entries and not 3.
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
        // WM_USER + 2 is already waiting, so this lands behind it, and the nested pass delivers
        // both before the outer handler returns.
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
    // Hands the window to the main thread once the handler is in place, so no message can arrive
    // before On can see it.
    std::promise<HWND> Made;
    std::atomic<bool> Stop{false};
    std::thread Loop([&] {
        TTestWindow W(&R);
        R.On = [&](UINT Msg, WPARAM, LPARAM) {
            if (Msg == WM_USER + 9) Stop = true;
        };
        Made.set_value(W.Handle);
        const auto Start = std::chrono::steady_clock::now();
        // The time limit ends the loop if the stop message never comes; otherwise the join below
        // would hang.
        while (!Stop && SecondsSince(Start) < 10) {
            WaitMessage(1000);
            ProcessMessages();
        }
    });
    HWND H = Made.get_future().get();
    EXPECT_FALSE(DestroyWindow(H));               // not ours
    EXPECT_EQ(SetTimer(H, 1, 100, nullptr), 0u);  // not ours
    // Sending to another thread's window returns 0 and does not run its procedure, which is why
    // the log holds only the two posted messages.
    EXPECT_EQ(SendMessageA(H, WM_USER, 0, 0), 0);
    EXPECT_TRUE(PostMessageA(H, WM_USER, 1, 0));
    EXPECT_TRUE(PostMessageA(H, WM_USER + 9, 2, 0));
    // Joining orders the loop thread's writes to the recorder before the reads below.
    Loop.join();
    ASSERT_EQ(R.Log.size(), 2u);
    EXPECT_NE(R.Thread, std::this_thread::get_id());
    // The thread has ended: its window is gone with it.
    EXPECT_FALSE(IsWindow(H));
    EXPECT_FALSE(PostMessageA(H, WM_USER, 0, 0));
}

TEST(MsgThreads, RunOnQueueRunsInOrderWithMessages) {
    TRecorder R;
    TTestWindow W(&R);
    TQueueHandle Q = CurrentThreadQueue();
    ASSERT_NE(Q, nullptr);
    std::vector<std::string> Order;
    R.On = [&](UINT, WPARAM N, LPARAM) { Order.push_back("msg " + std::to_string(N)); };
    const std::thread::id Main = std::this_thread::get_id();
    // The three items are queued from one thread, which is joined before the pass starts, so the
    // expected order is fixed. Order is touched only while the main thread dispatches.
    std::thread Other([&] {
        PostMessageA(W.Handle, WM_USER, 1, 0);
        RunOnQueue(Q, [&] {
            Order.push_back(std::this_thread::get_id() == Main ? "task on the loop" : "task elsewhere");
        });
        PostMessageA(W.Handle, WM_USER, 2, 0);
    });
    Other.join();
    ProcessMessages();
    EXPECT_EQ(Order, (std::vector<std::string>{"msg 1", "task on the loop", "msg 2"}));
}

TEST(MsgThreads, ManyPostersLoseNothingAndKeepEachSendersOrder) {
    constexpr int kThreads = 4, kEach = 3000;
    TRecorder R;
    TTestWindow W(&R);
    std::vector<std::thread> Posters;
    for (int T = 0; T < kThreads; ++T)
        Posters.emplace_back([&, T] {
            // Each sender has its own message number and counts up in the first parameter, so the
            // receiver can tell whose message it is and which should come next.
            for (int I = 0; I < kEach; ++I) ASSERT_TRUE(PostMessageA(W.Handle, WM_USER + T, I, 0));
        });
    // Pumps while the senders are still posting, so adding to the queue and taking from it really
    // overlap.
    EXPECT_TRUE(PumpUntil([&] { return R.Log.size() == size_t(kThreads * kEach); }, 20000));
    for (auto& P : Posters) P.join();
    // Would bring in any message delivered twice, which the exact count after it then catches.
    Drain();
    ASSERT_EQ(R.Log.size(), size_t(kThreads * kEach));
    // Next expected number for each sender. Messages of different senders may interleave freely,
    // but a gap, a repeat or a swap within one sender fails.
    std::vector<WPARAM> Next(kThreads, 0);
    for (const auto& M : R.Log) {
        const int T = int(M.Msg - WM_USER);
        ASSERT_EQ(M.W, Next[T]) << "sender " << T;
        ++Next[T];
    }
}

TEST(MsgThreads, TaskForAnEndedThreadIsDropped) {
    TQueueHandle Q = nullptr;
    // The handle is fetched by a thread that has ended by the time of the join, and it must still
    // be usable as an argument afterwards.
    std::thread([&] { Q = CurrentThreadQueue(); }).join();
    auto Alive = std::make_shared<int>(1);
    RunOnQueue(Q, [Alive] { ADD_FAILURE() << "ran on an ended thread"; });
    // A task kept in some queue would hold the second reference and make the count 2.
    EXPECT_EQ(Alive.use_count(), 1);  // the task was freed, not kept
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
    // Three intervals after the kill, so a timer still running would have logged a second tick.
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
    // Three ticks 200 ms apart end 0.6 s after the start; the limit leaves a little slack below
    // that.
    EXPECT_GE(Span, 0.55);
    EXPECT_LE(Span, 3.0);

    // Setting it again just before it is due pushes the next tick a whole interval away.
    Ticks.clear();
    // Uses up 150 of the 200 ms. If the reset did not restart the count, the next tick would come
    // about 50 ms later, well under the 0.28 s demanded below.
    PumpFor(150);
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
        // The new interval is far longer than the pass, so a WM_TIMER in the log could only be the
        // old tick.
        if (Msg == WM_USER) SetTimer(W.Handle, 1, 1000, nullptr);
    };
    PostMessageA(W.Handle, WM_USER, 0, 0);
    ProcessMessages();
    ASSERT_EQ(R.Log.size(), 1u);
    EXPECT_EQ(R.Log[0].Msg, UINT(WM_USER));
    KillTimer(W.Handle, 1);
}

TEST(MsgTimer, RefusesWhatItCannotDo) {
    EXPECT_EQ(SetTimer(nullptr, 1, 100, nullptr), 0u);
    TRecorder R;
    TTestWindow W(&R);
    int Dummy;
    // A timer callback is not supported, so any non-null pointer in that place is refused; the
    // variable serves only for its address.
    EXPECT_EQ(SetTimer(W.Handle, 1, 100, &Dummy), 0u);
    // The refused call must not have left a timer behind.
    EXPECT_FALSE(KillTimer(W.Handle, 1));
}

// ---- sources and waiting ---------------------------------------------------------

namespace {
struct TPipe {
    // Non-blocking, so the loops that empty a pipe end when no data is left instead of hanging on
    // the read.
    TPipe() { EXPECT_EQ(::pipe2(Fd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~TPipe() {
        for (int F : Fd)
            if (F >= 0) ::close(F);
    }
    // Starting at -1 keeps the destructor from closing anything when pipe2 has failed.
    int Fd[2] = {-1, -1};
};
}  // namespace

TEST(MsgSource, ReadinessRunsItsHandlerInsideThePass) {
    TPipe P;
    std::vector<short> Seen;
    const TSourceId Id = AddSource(P.Fd[0], POLLIN, [&](short Revents) {
        Seen.push_back(Revents);
        char C;
        // Reads until empty, because a byte left behind would keep the descriptor readable and
        // bring the handler back on the next pass.
        while (::read(P.Fd[0], &C, 1) > 0) {
        }
    });
    ASSERT_NE(Id, 0);
    ProcessMessages();
    EXPECT_TRUE(Seen.empty());
    ASSERT_EQ(::write(P.Fd[1], "x", 1), 1);
    ProcessMessages();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_TRUE(Seen[0] & POLLIN);

    // The byte written next stays in the pipe unread: it neither runs the handler nor ends a wait.
    // Once POLLIN is restored, that same byte causes the second call.
    SetSourceEvents(Id, 0);  // not watched
    ASSERT_EQ(::write(P.Fd[1], "x", 1), 1);
    ProcessMessages();
    EXPECT_EQ(Seen.size(), 1u);
    EXPECT_FALSE(WaitMessage(50));
    SetSourceEvents(Id, POLLIN);
    ProcessMessages();
    EXPECT_EQ(Seen.size(), 2u);

    RemoveSource(Id);
    ASSERT_EQ(::write(P.Fd[1], "x", 1), 1);
    ProcessMessages();
    EXPECT_EQ(Seen.size(), 2u);
}

TEST(MsgSource, AClosedDescriptorIsReportedOnceAndThenIgnored) {
    int Fd[2];
    ASSERT_EQ(::pipe2(Fd, O_CLOEXEC), 0);
    int Calls = 0;
    const TSourceId Id = AddSource(Fd[0], POLLIN, [&](short Revents) {
        ++Calls;
        // poll reports POLLNVAL for a closed descriptor although only POLLIN was asked for.
        EXPECT_TRUE(Revents & POLLNVAL);
    });
    ::close(Fd[0]);
    ::close(Fd[1]);
    // The invalid descriptor counts as an event here, so the wait ends early and the pass can
    // report it.
    EXPECT_TRUE(WaitMessage(1000));
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(Calls, 1);
    EXPECT_FALSE(WaitMessage(50));  // not awake for it any more
    RemoveSource(Id);
}

TEST(MsgSource, AHandlerMayRemoveItselfAndOthers) {
    TPipe A, B;
    ASSERT_EQ(::write(A.Fd[1], "x", 1), 1);
    ASSERT_EQ(::write(B.Fd[1], "x", 1), 1);
    int CallsA = 0, CallsB = 0;
    // Declared ahead because the first handler refers to both ids; they are filled in before any
    // pass runs.
    TSourceId IdA = 0, IdB = 0;
    IdA = AddSource(A.Fd[0], POLLIN, [&](short) {
        ++CallsA;
        RemoveSource(IdA);
        // This reads a capture after the handler has removed its own source, so the queue must
        // keep a running handler alive until it returns.
        RemoveSource(IdB);
    });
    IdB = AddSource(B.Fd[0], POLLIN, [&](short) { ++CallsB; });
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(CallsA, 1);
    // Both pipes were readable when the pass began, yet the second handler must not run once its
    // source is removed. Neither pipe is emptied, so a source still registered would be called in
    // the second pass.
    EXPECT_EQ(CallsB, 0);
}

TEST(MsgWait, WakesForEachKindOfEventAndOtherwiseSleeps) {
    TRecorder R;
    TTestWindow W(&R);
    TPipe P;
    // Reads nothing, so the byte stays in the pipe until the loop below empties it between rows.
    const TSourceId Id = AddSource(P.Fd[0], POLLIN, [](short) {});
    Drain();
    std::vector<std::thread> Helpers;
    const struct {
        const char* What;
        std::function<void()> Arrange;  // runs before the wait; may start a thread
        // Limits in seconds on how long the wait took. Helpers act after 200 ms, so 0.15 shows
        // that the wait really slept.
        double Min, Max;
        bool Result;
    } Cases[] = {
        {"nothing: times out", [] {}, 0.25, 3.0, false},
        {"post from another thread",
         [&] {
             Helpers.emplace_back([&] {
                 Sleep(200);
                 PostMessageA(W.Handle, WM_USER, 0, 0);
             });
         },
         0.15, 3.0, true},
        {"task from another thread",
         [&] {
             // Must be fetched here on the test's thread; inside the helper it would name the
             // helper's own queue.
             TQueueHandle Q = CurrentThreadQueue();
             Helpers.emplace_back([Q] {
                 Sleep(200);
                 RunOnQueue(Q, [] {});
             });
         },
         0.15, 3.0, true},
        {"readable descriptor",
         [&] {
             Helpers.emplace_back([&] {
                 Sleep(200);
                 EXPECT_EQ(::write(P.Fd[1], "x", 1), 1);
             });
         },
         0.15, 3.0, true},
        {"due timer", [&] { SetTimer(W.Handle, 3, 200, nullptr); }, 0.15, 3.0, true},
        {"already queued", [&] { PostMessageA(W.Handle, WM_USER, 0, 0); }, 0.0, 1.0, true},
    };
    for (const auto& C : Cases) {
        C.Arrange();
        const auto Start = std::chrono::steady_clock::now();
        // Rows that expect an event get a 20 s timeout against a 3 s maximum, so a wait that
        // misses its event fails on time as well as on result.
        const bool Got = WaitMessage(C.Result ? 20000 : 300);
        const double T = SecondsSince(Start);
        EXPECT_EQ(Got, C.Result) << C.What;
        EXPECT_GE(T, C.Min) << C.What;
        EXPECT_LE(T, C.Max) << C.What;
        // Threads must be joined before the vector is cleared, since destroying a joinable thread
        // terminates the program.
        for (auto& H : Helpers) H.join();
        Helpers.clear();
        // The timer repeats, so left running it would wake the waits of later rows. It and the
        // pipe are dealt with before Drain, so that nothing new is queued afterwards.
        KillTimer(W.Handle, 3);
        char Buf[8];
        while (::read(P.Fd[0], Buf, sizeof Buf) > 0) {
        }
        Drain();
    }
    RemoveSource(Id);
}

TEST(MsgWait, PumpHookRunsOncePerPassAndPendingHookPreventsBlocking) {
    int Pumps = 0;
    bool Pending = true;
    // The first hook counts passes; the second tells WaitMessage whether work is pending outside
    // the queue.
    SetPumpHooks([&] { ++Pumps; }, [&] { return Pending; });
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(Pumps, 2);
    const auto Start = std::chrono::steady_clock::now();
    // Nothing is queued, so it is the pending hook alone that makes this return at once instead of
    // after 5 s.
    EXPECT_TRUE(WaitMessage(5000));
    EXPECT_LT(SecondsSince(Start), 1.0);
    Pending = false;
    EXPECT_FALSE(WaitMessage(20));
    // Both hooks refer to locals of this test, so they must be removed before it returns. The last
    // pass shows the count staying at 2.
    SetPumpHooks(nullptr, nullptr);
    ProcessMessages();
    EXPECT_EQ(Pumps, 2);
}

TEST(MsgClock, TickCountAndSleep) {
    const uint64_t T0 = GetTickCount64();
    Sleep(100);
    const uint64_t D = GetTickCount64() - T0;
    // Sleep may overrun but not fall short, so the lower limit has no slack.
    EXPECT_GE(D, 100u);
    EXPECT_LE(D, 3000u);
}

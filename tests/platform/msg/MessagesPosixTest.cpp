// The stand-in's own hooks: descriptor sources, tasks run on a thread's queue, checked posts,
// the UI's pump hooks, and the refusals of what it does not offer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg/posix/Queue.h"
#include "tests/platform/msg/MsgTesting.h"

using namespace msgtest;

// The check is evaluated when the message's turn comes, not when it is posted. Allow is still
// false at the time of posting, but the handler of the first message sets it, so the second is
// delivered. The third is refused by its check, so no "proc 2" appears.
TEST(MsgPost, CheckedMessageRunsItsCheckRightBeforeDispatch) {
    TRecorder R;
    TTestWindow W(&R);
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
    EXPECT_EQ(Order, (std::vector<std::string>{"proc 0", "check 1", "proc 1", "check 2"}));
}

// Tasks and posted messages share one order: a task queued between two messages runs between them,
// on the thread that owns the queue.
TEST(MsgThreads, RunOnQueueRunsInOrderWithMessages) {
    TRecorder R;
    TTestWindow W(&R);
    TQueueHandle Q = CurrentThreadQueue();
    ASSERT_NE(Q, nullptr);
    std::vector<std::string> Order;
    R.On = [&](UINT, WPARAM N, LPARAM) { Order.push_back("msg " + std::to_string(N)); };
    const std::thread::id Main = std::this_thread::get_id();
    std::thread Other([&] {
        PostMessageA(W.Handle, WM_USER, 1, 0);
        RunOnQueue(Q, [&] {
            Order.push_back(std::this_thread::get_id() == Main ? "task on the loop" : "task elsewhere");
        });
        PostMessageA(W.Handle, WM_USER, 2, 0);
    });
    // Joining first means all three entries are queued before the pass, so the expected order does
    // not depend on timing.
    Other.join();
    ProcessMessages();
    EXPECT_EQ(Order, (std::vector<std::string>{"msg 1", "task on the loop", "msg 2"}));
}

TEST(MsgThreads, TaskForAnEndedThreadIsDropped) {
    TQueueHandle Q = nullptr;
    // The handle is taken inside the thread and used after it has ended, so it must remain valid
    // to pass to RunOnQueue.
    std::thread([&] { Q = CurrentThreadQueue(); }).join();
    auto Alive = std::make_shared<int>(1);
    RunOnQueue(Q, [Alive] { ADD_FAILURE() << "ran on an ended thread"; });
    // The lambda holds a second reference for as long as it exists; a count back at 1 shows that
    // it was destroyed.
    EXPECT_EQ(Alive.use_count(), 1);  // the task was freed, not kept
}

TEST(MsgWindowClass, IncompleteClassesAreRefused) {
    // Each row spoils one thing: no procedure, a null name, an empty name, a negative count of
    // extra bytes.
    const WNDCLASSA Bad[] = {
        {0, nullptr, 0, 0, nullptr, "NoProc"},
        {0, RecorderProc, 0, 0, nullptr, nullptr},
        {0, RecorderProc, 0, 0, nullptr, ""},
        {0, RecorderProc, 0, -1, nullptr, "NegativeExtra"},
    };
    for (const auto& B : Bad) EXPECT_FALSE(RegisterClassA(&B));
}

// Thread timers and timer callbacks, which user32 has and the socket layer does not use.
TEST(MsgTimer, RefusesWhatItCannotDo) {
    EXPECT_EQ(SetTimer(nullptr, 1, 100, nullptr), 0u);
    TRecorder R;
    TTestWindow W(&R);
    int Dummy;
    EXPECT_EQ(SetTimer(W.Handle, 1, 100, &Dummy), 0u);
    // The refused call must not have left a timer behind under that id.
    EXPECT_FALSE(KillTimer(W.Handle, 1));
}

namespace {
// Non-blocking, so a loop that reads until the pipe is empty ends with an error instead of
// hanging. Descriptors start at -1 so that the destructor skips them if pipe2 failed.
struct TPipe {
    TPipe() { EXPECT_EQ(::pipe2(Fd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~TPipe() {
        for (int F : Fd)
            if (F >= 0) ::close(F);
    }
    int Fd[2] = {-1, -1};
};
}  // namespace

TEST(MsgSource, ReadinessRunsItsHandlerInsideThePass) {
    TPipe P;
    std::vector<short> Seen;
    const TSourceId Id = AddSource(P.Fd[0], POLLIN, [&](short Revents) {
        Seen.push_back(Revents);
        char C;
        // Empties the pipe; a byte left unread would keep the descriptor readable and call the
        // handler again on the next pass.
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

    // With no events the source stays registered but neither runs its handler nor wakes a wait.
    // The byte written meanwhile stays in the pipe, so restoring POLLIN delivers it on the next
    // pass.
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

// The descriptor is closed while its source is still registered. poll reports POLLNVAL for it even
// though only POLLIN was asked for, and would do so on every call, so a source that stayed watched
// would keep the loop spinning.
TEST(MsgSource, AClosedDescriptorIsReportedOnceAndThenIgnored) {
    int Fd[2];
    ASSERT_EQ(::pipe2(Fd, O_CLOEXEC), 0);
    int Calls = 0;
    const TSourceId Id = AddSource(Fd[0], POLLIN, [&](short Revents) {
        ++Calls;
        EXPECT_TRUE(Revents & POLLNVAL);
    });
    ::close(Fd[0]);
    ::close(Fd[1]);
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
    TSourceId IdA = 0, IdB = 0;
    // Both pipes are readable before the pass starts, so B may already be known as ready when A's
    // handler removes it; its handler must still not run. The ids are captured by reference
    // because they are assigned only after AddSource returns.
    IdA = AddSource(A.Fd[0], POLLIN, [&](short) {
        ++CallsA;
        RemoveSource(IdA);
        RemoveSource(IdB);
    });
    IdB = AddSource(B.Fd[0], POLLIN, [&](short) { ++CallsB; });
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(CallsA, 1);
    EXPECT_EQ(CallsB, 0);
}

TEST(MsgWait, WakesForTasksAndReadySources) {
    TPipe P;
    const TSourceId Id = AddSource(P.Fd[0], POLLIN, [](short) {});
    CheckWaits(
        {
            {"task from another thread",
             [&](auto& Helpers) {
                 // Taken here, on the thread that will wait; inside the helper the same call would
                 // name the helper's own queue.
                 TQueueHandle Q = CurrentThreadQueue();
                 Helpers.emplace_back([Q] {
                     Sleep(200);
                     RunOnQueue(Q, [] {});
                 });
             },
             0.15, 3.0, true},
            {"readable descriptor",
             [&](auto& Helpers) {
                 Helpers.emplace_back([&] {
                     Sleep(200);
                     EXPECT_EQ(::write(P.Fd[1], "x", 1), 1);
                 });
             },
             0.15, 3.0, true},
        },
        [&] {
            char Buf[8];
            // Without this the unread byte would leave the descriptor ready and cut short any
            // later wait.
            while (::read(P.Fd[0], Buf, sizeof Buf) > 0) {
            }
        });
    RemoveSource(Id);
}

TEST(MsgWait, PumpHookRunsOncePerPassAndPendingHookPreventsBlocking) {
    int Pumps = 0;
    bool Pending = true;
    SetPumpHooks([&] { ++Pumps; }, [&] { return Pending; });
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(Pumps, 2);
    const auto Start = std::chrono::steady_clock::now();
    // A pending hook that answers true makes the wait return true at once, far below the 5 seconds
    // allowed; once it answers false the wait runs out its 20 ms.
    EXPECT_TRUE(WaitMessage(5000));
    EXPECT_LT(SecondsSince(Start), 1.0);
    Pending = false;
    EXPECT_FALSE(WaitMessage(20));
    // The hooks refer to locals of this test, so they must be cleared before it returns; the last
    // pass shows that the pump hook is really gone.
    SetPumpHooks(nullptr, nullptr);
    ProcessMessages();
    EXPECT_EQ(Pumps, 2);
}

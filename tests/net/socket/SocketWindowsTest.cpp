/*
 * Checks the windows beneath the sockets and thread timers: how their classes are registered,
 * which messages get through to the owner and what the sender is answered. A recording owner keeps
 * a copy of each message it is handed, and a guard destroys the window when the test ends. The
 * guard is declared after the owner, so the window goes first and cannot call an owner that is
 * gone. Sent messages are handled before SendMessageA returns, while posted ones wait for
 * ProcessMessages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/socket/SocketWindows.h"
#include "net/socket/ThreadTimer.h"

namespace {

struct TRecordingOwner : TSocketMessageHandler {
    std::vector<TMessage> Seen;
    void HandleSocketMessage(TMessage& Message) override {
        // Copied before Result is changed and before the throw, so Seen shows the message as it
        // arrived and counts the failing one too.
        Seen.push_back(Message);
        Message.Result = 99;  // must not become the answer
        if (Message.WParam == 666) throw Exception("handler failed");
    }
};

struct TWindowGuard {
    explicit TWindowGuard(HWND H) : Handle(H) {}
    // Runs even when an ASSERT leaves the test early.
    ~TWindowGuard() { DestroyWindow(Handle); }
    HWND Handle;
};

}  // namespace

TEST(SocketWindow, ClassesAreRegisteredOnceAndShared) {
    TRecordingOwner A, B;
    TWindowGuard SA(CreateSocketWindow(&A)), SB(CreateSocketWindow(&B));
    TThreadTimer TA(nullptr), TB(nullptr);
    ASSERT_NE(SA.Handle, nullptr);
    ASSERT_NE(SB.Handle, nullptr);
    ASSERT_NE(TA.TimerWindow(), nullptr);
    ASSERT_NE(TB.TimerWindow(), nullptr);
    EXPECT_NE(SA.Handle, SB.Handle);
    EXPECT_NE(TA.TimerWindow(), TB.TimerWindow());

    const struct {
        const char* Name;
        WNDPROC Proc;
    } Classes[] = {{"AsyncSocketWindowClass", SocketWindowProc}, {"TmrWindowClass", TimerWindowProc}};
    for (const auto& C : Classes) {
        WNDCLASSA Info;
        ASSERT_TRUE(GetClassInfoA(GetModuleHandle(nullptr), C.Name, &Info)) << C.Name;
        EXPECT_EQ(Info.lpfnWndProc, C.Proc) << C.Name;
        EXPECT_EQ(Info.style, 0u);
        EXPECT_EQ(Info.cbClsExtra, 0);
        // Room for exactly one pointer-sized value, at offset 0, where the owner is looked up
        // below.
        EXPECT_EQ(Info.cbWndExtra, int(sizeof(LONG_PTR)));
        // One registration: a second one under the same name and instance is refused.
        WNDCLASSA Again = Info;
        EXPECT_FALSE(RegisterClassA(&Again)) << C.Name;
    }
    // The owner sits in the extra bytes.
    EXPECT_EQ(GetWindowLongPtrA(SA.Handle, 0),
              reinterpret_cast<LONG_PTR>(static_cast<TSocketMessageHandler*>(&A)));
    EXPECT_EQ(GetWindowLongPtrA(TA.TimerWindow(), 0), reinterpret_cast<LONG_PTR>(&TA));
}

TEST(SocketWindow, PrivateMessagesReachTheOwnerAndAreAnsweredZero) {
    TRecordingOwner Owner;
    TWindowGuard W(CreateSocketWindow(&Owner));
    // The LParam values pack two 16-bit halves: (10061 << 16) | 16 must come back as 16 from
    // LParamLo and 10061 from LParamHi. The long WParam does not fit in 32 bits, so a handle cut
    // short on the way would show.
    const struct {
        UINT Msg;
        WPARAM W;
        LPARAM L;
        bool Reaches;
    } Cases[] = {
        {WM_SOCKET_NOTIFY, 5, (10061 << 16) | 16, true},
        {WM_HOST_LOOKUP_DONE, 0x7fff12345678, (11001 << 16) | 0, true},
        {WM_USER + 103, 1, 2, true},  // 1127: consumed, no effect beyond the owner ignoring it
        {0xBFFF, 1, 2, true},
        {WM_USER + 100, 1, 2, false},  // below 1125: default processing
        {WM_TIMER, 1, 0, false},
        {WM_NULL, 0, 0, false},
    };
    for (const auto& C : Cases) {
        const size_t Before = Owner.Seen.size();
        EXPECT_EQ(SendMessageA(W.Handle, C.Msg, C.W, C.L), 0) << C.Msg;
        // An ASSERT, because back() below needs at least one recorded message.
        ASSERT_EQ(Owner.Seen.size(), Before + (C.Reaches ? 1 : 0)) << C.Msg;
        if (!C.Reaches) continue;
        const TMessage& M = Owner.Seen.back();
        EXPECT_EQ(M.Msg, C.Msg);
        EXPECT_EQ(M.WParam, C.W);
        EXPECT_EQ(M.LParam, C.L);
        EXPECT_EQ(M.Result, 0);
        EXPECT_EQ(M.LParamLo(), uint16_t(C.L & 0xFFFF));
        EXPECT_EQ(M.LParamHi(), uint16_t((C.L >> 16) & 0xFFFF));
    }
    // Posted ones arrive in queue order.
    Owner.Seen.clear();
    // Two equal message numbers with another between them: sorting or merging by number would
    // break the expected order 1, lookup, 32.
    PostMessageA(W.Handle, WM_SOCKET_NOTIFY, 3, 1);
    PostMessageA(W.Handle, WM_HOST_LOOKUP_DONE, 4, 0);
    PostMessageA(W.Handle, WM_SOCKET_NOTIFY, 3, 32);
    ProcessMessages();
    ASSERT_EQ(Owner.Seen.size(), 3u);
    EXPECT_EQ(Owner.Seen[0].LParamLo(), 1);
    EXPECT_EQ(Owner.Seen[1].Msg, WM_HOST_LOOKUP_DONE);
    EXPECT_EQ(Owner.Seen[2].LParamLo(), 32);
}

TEST(SocketWindow, AHandlerExceptionStaysInTheWindow) {
    TRecordingOwner Owner;
    TWindowGuard W(CreateSocketWindow(&Owner));
    // A WParam of 666 makes the owner throw after recording. The count of 2 then proves that the
    // second message was still delivered after the failure.
    PostMessageA(W.Handle, WM_SOCKET_NOTIFY, 666, 1);
    PostMessageA(W.Handle, WM_SOCKET_NOTIFY, 7, 1);
    EXPECT_NO_THROW(ProcessMessages());
    EXPECT_EQ(Owner.Seen.size(), 2u);
}

TEST(SocketWindow, WithoutAnOwnerEverythingGetsDefaultProcessing) {
    TWindowGuard W(CreateSocketWindow(nullptr));
    ASSERT_NE(W.Handle, nullptr);
    // An empty slot is how the window procedure can tell that there is no owner to call.
    EXPECT_EQ(GetWindowLongPtrA(W.Handle, 0), 0);
    EXPECT_EQ(SendMessageA(W.Handle, WM_SOCKET_NOTIFY, 1, 1), 0);
    TWindowGuard T(CreateTimerWindow(nullptr));
    ASSERT_NE(T.Handle, nullptr);
    EXPECT_EQ(SendMessageA(T.Handle, WM_TIMER, 1, 0), 0);
}

TEST(SocketWindow, TimerWindowAnswersActivateAppWithoutATick) {
    TThreadTimer T(nullptr);
    int Ticks = 0;
    T.SetInterval(60000);  // far away: only sent messages can tick it
    T.SetOnTimer([&](TObject* Sender) {
        EXPECT_EQ(Sender, &T);
        ++Ticks;
    });
    EXPECT_EQ(SendMessageA(T.TimerWindow(), WM_ACTIVATEAPP, 1, 0), 0);
    EXPECT_EQ(Ticks, 0);
    // Sending WM_TIMER directly stands in for a due timer, so the tick is counted without waiting
    // for the interval.
    EXPECT_EQ(SendMessageA(T.TimerWindow(), WM_TIMER, 77, 0), 0);  // whatever the id
    EXPECT_EQ(Ticks, 1);
    EXPECT_EQ(SendMessageA(T.TimerWindow(), WM_USER, 0, 0), 0);
    EXPECT_EQ(Ticks, 1);
}

// The one way hidden windows are made: a class registered once per process, whichever threads
// ask at once, and the owner kept in the window's extra bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/msg/HiddenWindow.h"

namespace {

// Answers 7 so that a counted WM_USER can be told from default processing, which answers 0.
LRESULT CALLBACK OwnerProc(HWND Window, UINT Msg, WPARAM W, LPARAM L) {
    auto* Count = HiddenWindowOwner<std::atomic<int>>(Window);
    if (Msg != WM_USER || !Count) return DefWindowProcA(Window, Msg, W, L);
    ++*Count;
    return 7;
}

// Each test has its own class, so the race starts from an unregistered name whichever test runs
// first. The structures are not const because creating a window fills in the instance handle.
WNDCLASSA RacedClass = HiddenWindowClass(OwnerProc, "HiddenWindowTestRaced");
WNDCLASSA OwnerClass = HiddenWindowClass(OwnerProc, "HiddenWindowTestOwner");

}  // namespace

TEST(HiddenWindow, ThreadsThatAskAtOnceShareOneRegistration) {
    constexpr int Threads = 8;
    std::atomic<int> Made{0}, Ready{0};
    std::vector<std::thread> Workers;
    for (int I = 0; I < Threads; ++I)
        Workers.emplace_back([&] {
            // Each thread counts itself in and spins until all eight have arrived, so the calls
            // below overlap as closely as possible.
            ++Ready;
            while (Ready < Threads) std::this_thread::yield();
            HWND W = CreateHiddenWindow(RacedClass, 0);
            if (W) ++Made;
            // Done in the worker because a window can only be destroyed by the thread that created
            // it.
            DestroyWindow(W);
        });
    for (auto& W : Workers) W.join();
    // Registering a name twice fails, so eight windows mean that the threads which came late used
    // the class already there.
    EXPECT_EQ(Made, Threads);
    WNDCLASSA Info;
    ASSERT_TRUE(GetClassInfoA(GetModuleHandle(nullptr), "HiddenWindowTestRaced", &Info));
    EXPECT_EQ(Info.lpfnWndProc, OwnerProc);
    EXPECT_EQ(Info.cbWndExtra, int(sizeof(LONG_PTR)));
    EXPECT_EQ(RacedClass.hInstance, GetModuleHandle(nullptr));  // filled in by the first window
}

TEST(HiddenWindow, TheOwnerSitsInTheExtraBytesAndNoneMeansDefaultProcessing) {
    std::atomic<int> Count{0};
    HWND Owned = CreateHiddenWindow(OwnerClass, reinterpret_cast<LONG_PTR>(&Count));
    HWND Unowned = CreateHiddenWindow(OwnerClass, 0);
    ASSERT_NE(Owned, nullptr);
    ASSERT_NE(Unowned, nullptr);
    EXPECT_EQ(HiddenWindowOwner<std::atomic<int>>(Owned), &Count);
    EXPECT_EQ(HiddenWindowOwner<std::atomic<int>>(Unowned), nullptr);
    EXPECT_EQ(SendMessageA(Owned, WM_USER, 0, 0), 7);
    EXPECT_EQ(SendMessageA(Unowned, WM_USER, 0, 0), 0);
    // One, not two: the message to the window without an owner left the counter alone.
    EXPECT_EQ(Count, 1);
    DestroyWindow(Owned);
    DestroyWindow(Unowned);
}

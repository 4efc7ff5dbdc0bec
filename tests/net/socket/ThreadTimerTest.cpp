#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/socket/ThreadTimer.h"
#include "platform/msg/Application.h"
#include "platform/msg/Messages.h"
#include "tests/support/TestKit.h"

namespace {

using TClock = std::chrono::steady_clock;
using varkelo::test::PumpFor;
using varkelo::test::PumpUntil;

struct TTicks {
    std::vector<TClock::time_point> At;
    // The handler holds a pointer to this object, so the object must stay in place for as long as
    // the timer can still tick.
    TNotifyEvent Handler() {
        return [this](TObject*) { At.push_back(TClock::now()); };
    }
    double Gap(size_t I) const { return std::chrono::duration<double>(At[I] - At[I - 1]).count(); }
};

}  // namespace

TEST(ThreadTimer, DefaultsAndADefaultTimerTicksAboutEverySecond) {
    TThreadTimer T(nullptr);
    EXPECT_TRUE(T.Enabled());
    EXPECT_EQ(T.Interval(), 1000u);
    EXPECT_FALSE(T.OnTimer());
    ASSERT_NE(T.TimerWindow(), nullptr);
    PumpFor(300);  // no handler, no ticks, nothing to fail

    TTicks Ticks;
    const auto Start = TClock::now();
    T.SetOnTimer(Ticks.Handler());
    ASSERT_TRUE(PumpUntil([&] { return Ticks.At.size() >= 3; }, 10000));
    // Measured from setting the handler, not from making the timer: the 300 ms pumped before must
    // not shorten the first wait.
    EXPECT_GE(std::chrono::duration<double>(Ticks.At[0] - Start).count(), 0.8);
    EXPECT_LE(std::chrono::duration<double>(Ticks.At[0] - Start).count(), 3.0);
    for (size_t I = 1; I < Ticks.At.size(); ++I) {
        EXPECT_GE(Ticks.Gap(I), 0.8);
        EXPECT_LE(Ticks.Gap(I), 3.0);
    }
}

TEST(ThreadTimer, StoppingAndRestoringRestartsTheCountFromTheChange) {
    // Each way of stopping, then of restoring it.
    const struct {
        const char* What;
        std::function<void(TThreadTimer&, TTicks&)> Stop, Restore;
    } Cases[] = {
        {"Interval 0", [](TThreadTimer& T, TTicks&) { T.SetInterval(0); },
         [](TThreadTimer& T, TTicks&) { T.SetInterval(500); }},
        {"OnTimer empty", [](TThreadTimer& T, TTicks&) { T.SetOnTimer(nullptr); },
         [](TThreadTimer& T, TTicks& K) { T.SetOnTimer(K.Handler()); }},
        {"Enabled false", [](TThreadTimer& T, TTicks&) { T.SetEnabled(false); },
         [](TThreadTimer& T, TTicks&) { T.SetEnabled(true); }},
    };
    for (const auto& C : Cases) {
        TThreadTimer T(nullptr);
        TTicks Ticks;
        T.SetInterval(500);
        T.SetOnTimer(Ticks.Handler());
        ASSERT_TRUE(PumpUntil([&] { return Ticks.At.size() >= 1; }, 5000)) << C.What;
        PumpFor(200);
        C.Stop(T, Ticks);
        // Counted from the stop: a busy machine may have delivered the second beat during the pause.
        const size_t Stopped = Ticks.At.size();
        PumpFor(900);  // past where the old beat would have ticked, twice
        EXPECT_EQ(Ticks.At.size(), Stopped) << C.What;
        const auto Restored = TClock::now();  // the old beat would tick about 0.4 s from here
        C.Restore(T, Ticks);
        ASSERT_TRUE(PumpUntil([&] { return Ticks.At.size() > Stopped; }, 5000)) << C.What;
        const double First = std::chrono::duration<double>(Ticks.At[Stopped] - Restored).count();
        EXPECT_GE(First, 0.47) << C.What;
        EXPECT_LE(First, 3.0) << C.What;
    }
}

TEST(ThreadTimer, SettingTheSameValueDoesNotDelayTheNextTick) {
    // A long beat, so that a second of delay on a busy machine cannot pass for a restart.
    TThreadTimer T(nullptr);
    T.SetInterval(3000);
    TTicks Ticks;
    T.SetOnTimer(Ticks.Handler());
    ASSERT_TRUE(PumpUntil([&] { return Ticks.At.size() >= 1; }, 10000));
    // Two thirds of the beat pass before the repeated values are set, which leaves about 1 s to
    // the next tick.
    PumpFor(2000);
    ASSERT_EQ(Ticks.At.size(), 1u);
    const auto Set = TClock::now();
    T.SetEnabled(true);
    T.SetInterval(3000);
    ASSERT_TRUE(PumpUntil([&] { return Ticks.At.size() >= 2; }, 10000));
    // The beat goes on: about 1 s after the calls, where a restart would need 3 s.
    const double Next = std::chrono::duration<double>(Ticks.At[1] - Set).count();
    EXPECT_LE(Next, 2.0);
    EXPECT_GE(Ticks.Gap(1), 2.4);
}

TEST(ThreadTimer, AThrowingHandlerIsReportedAndTheTicksGoOn) {
    std::vector<std::string> Reports;
    std::vector<TObject*> Senders;
    // Application is shared by all tests and this hook refers to local vectors, so it has to be
    // cleared before the test ends.
    Application->OnException = [&](TObject* Sender, const std::exception& E) {
        Senders.push_back(Sender);
        Reports.push_back(E.what());
    };
    TThreadTimer T(nullptr);
    T.SetInterval(100);
    int Calls = 0;
    T.SetOnTimer([&](TObject*) {
        // Counted before the throw, so the first report reads "tick 1" and the loop below can end
        // although no call returns normally.
        ++Calls;
        throw Exception("tick " + std::to_string(Calls));
    });
    EXPECT_TRUE(PumpUntil([&] { return Calls >= 3; }, 5000));
    T.SetEnabled(false);
    Application->OnException = nullptr;
    ASSERT_GE(Reports.size(), 3u);
    EXPECT_EQ(Reports[0], "tick 1");
    EXPECT_EQ(Reports[2], "tick 3");
    for (TObject* S : Senders) EXPECT_EQ(S, &T);
}

TEST(ThreadTimer, ShowsTheFailureThroughTheApplicationsMessageBox) {
    std::vector<std::string> Shown;
    Application->MessageBoxHook = [&](const std::string& Text) { Shown.push_back(Text); };
    TThreadTimer T(nullptr);
    T.SetInterval(50);
    T.SetOnTimer([&](TObject*) { throw ERangeError(); });
    // Two showings are awaited, which proves that the first failure did not stop the timer.
    EXPECT_TRUE(PumpUntil([&] { return Shown.size() >= 2; }, 5000));
    // The throwing handler goes first, then the hook, so no later tick can fail with the hook
    // already gone.
    T.SetOnTimer(nullptr);
    Application->MessageBoxHook = nullptr;
    EXPECT_EQ(Shown[0], "Range check error.");
}

TEST(ThreadTimer, WithoutAWindowItFailsWithNoTimerWhenDue) {
    TThreadTimer T(nullptr);
    // Takes the window away behind the timer's back, so the next attempt to start ticking has
    // nothing to attach to.
    ASSERT_TRUE(DestroyWindow(T.TimerWindow()));
    try {
        // The timer is enabled with an interval of 1000 by default, so the handler is the last
        // thing missing and setting it starts the timer.
        T.SetOnTimer([](TObject*) {});
        FAIL() << "no exception";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "No Timer");
    }
    EXPECT_TRUE(T.OnTimer());  // stored before the timer was asked for
    EXPECT_THROW(T.SetInterval(10), Exception);
    // The interval is kept although setting it threw, just like the handler above.
    EXPECT_EQ(T.Interval(), 10u);
    EXPECT_NO_THROW(T.SetEnabled(false));  // stopping needs no timer
}

TEST(ThreadTimer, TicksOnTheThreadThatMadeIt) {
    std::thread::id TickThread;
    std::thread::id Maker;
    int Ticks = 0;
    std::thread Worker([&] {
        Maker = std::this_thread::get_id();
        // Made, pumped and destroyed inside the worker, since a window's messages go to the thread
        // that created it.
        TThreadTimer T(nullptr);
        T.SetInterval(50);
        T.SetOnTimer([&](TObject*) {
            TickThread = std::this_thread::get_id();
            ++Ticks;
        });
        PumpUntil([&] { return Ticks >= 2; }, 5000);
    });
    // The join comes before the reads below, so the plain variables written by the worker need no
    // lock.
    Worker.join();
    EXPECT_GE(Ticks, 2);
    EXPECT_EQ(TickThread, Maker);
    EXPECT_NE(TickThread, std::this_thread::get_id());
}

namespace {
struct TCountingTimer : TThreadTimer {
    using TThreadTimer::TThreadTimer;
    void FireTimer() override {
        // Counts before calling the base, which runs the handler, so the handler already sees 1 on
        // the first tick.
        ++Fired;
        TThreadTimer::FireTimer();
    }
    int Fired = 0;
};
}  // namespace

TEST(ThreadTimer, FireTimerIsOverridableAndATimerMayFreeItselfInItsHandler) {
    // No owner and no delete at the end of the test: the handler itself frees the timer.
    auto* T = new TCountingTimer(nullptr);
    TCountingTimer* Seen = nullptr;
    bool Freed = false;
    T->SetInterval(30);
    T->SetOnTimer([&](TObject* Sender) {
        Seen = static_cast<TCountingTimer*>(Sender);
        EXPECT_EQ(Seen->Fired, 1);
        delete Seen;
        Freed = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return Freed; }, 5000));
    PumpFor(200);  // no late tick reaches the freed timer
}

TEST(ThreadTimer, AnOwnerFreesItsTimer) {
    auto* Owner = new TComponent(nullptr);
    auto* T = new TThreadTimer(Owner);
    int Ticks = 0;
    T->SetInterval(20);
    T->SetOnTimer([&](TObject*) { ++Ticks; });
    // The handle is saved now because T may not be touched once its owner is deleted.
    HWND Window = T->TimerWindow();
    delete Owner;
    EXPECT_FALSE(IsWindow(Window));
    // Long enough for about seven ticks of 20 ms, had the timer outlived its owner.
    PumpFor(150);
    EXPECT_EQ(Ticks, 0);
}

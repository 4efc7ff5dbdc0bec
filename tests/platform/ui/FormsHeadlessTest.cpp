// Forms and controls without a display: they keep their state, timers run on the message
// loop, errors go to standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/ui/Forms.h"
#include "tests/support/TestKit.h"

using varkelo::test::PumpUntil;

namespace {

// Exercises forms, controls and timers through their public state, with no native window behind
// them on Linux. The fixture prepares the shared Application once, and each test then builds its
// own form or timer on the stack. Timer tests set an interval and a handler, then run the message
// loop through PumpUntil, because ticks arrive only while messages are processed. Application
// outlives the tests, so those that hang a handler or a main form on it take it off again before
// their locals go.
uint64_t Now() {
    return GetTickCount64();
}

class HeadlessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifndef _WIN32
        // Removed before the hooks and Initialize run, so a desktop session on the build machine
        // does not turn this into a test with a display.
        unsetenv("DISPLAY");
        InstallFormsHooks(*Application);
        Application->Initialize();
#endif
        // Windows always has a desktop: the objects are tested here before any window is made.
    }
};

constexpr const char* AlwaysADesktop =
    "Linux only: Windows always has a desktop; ui_win_test checks the native windows and the message box";

TEST_F(HeadlessTest, RunsWithoutADisplay) {
#ifdef _WIN32
    GTEST_SKIP() << AlwaysADesktop;
#endif
    EXPECT_FALSE(HasDisplay());
    TForm Form(nullptr);
    Form.SetCaption("Caption");
    auto* Label = new TLabel(&Form);
    Label->SetParent(&Form);
    Label->SetCaption("text");
    auto* Bar = new TProgressBar(&Form);
    Bar->SetParent(&Form);
    Form.Show();
    EXPECT_TRUE(Form.Visible());
    // Showing sets the visible flag without creating a native peer.
    EXPECT_EQ(Form.Peer(), nullptr);
    EXPECT_EQ(Label->Peer(), nullptr);
    EXPECT_EQ(Label->Caption(), "text");
    ASSERT_EQ(Form.Controls().size(), 2u);
    EXPECT_EQ(Form.Controls()[0], Label);
    EXPECT_EQ(Form.Controls()[1], Bar);
}

TEST_F(HeadlessTest, ErrorsGoToStandardErrorWithTheTextRule) {
#ifdef _WIN32
    GTEST_SKIP() << AlwaysADesktop;
#endif
    // A full stop is added to "boom" but not after "done." or "a!". An empty message gets no stop
    // either, just the line end.
    struct Case {
        const char* Message;
        const char* Shown;
    } Cases[] = {{"boom", "boom.\n"}, {"done.", "done.\n"}, {"", "\n"}, {"a!", "a!\n"}};
    for (const Case& C : Cases) {
        testing::internal::CaptureStderr();
        Application->ShowException(Exception(C.Message));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Shown);
    }
}

TEST_F(HeadlessTest, ControlsKeepWhatIsWrittenAndCountEachWrite) {
    TForm Form(nullptr);
    auto* Bar = new TProgressBar(&Form);
    Bar->SetParent(&Form);
    EXPECT_EQ(Bar->Position(), 0);
    Bar->SetPosition(350);  // drawn full, kept as written
    EXPECT_EQ(Bar->Position(), 350);
    Bar->SetPosition(350);
    // Writing 350 twice counts twice, though the second write changes nothing; the earlier
    // SetParent adds nothing.
    EXPECT_EQ(Bar->ChangeCount(), 2);
    auto* Label = new TLabel(&Form);
    Label->SetCaption("a");
    Label->SetCaption("a");
    EXPECT_EQ(Label->ChangeCount(), 2);
    Label->SetVisible(false);
    Label->SetVisible(false);
    // Visibility differs from the caption: two caption writes plus one real change to hidden make
    // 3, and the repeated hide is not counted.
    EXPECT_EQ(Label->ChangeCount(), 3);
    EXPECT_FALSE(Label->Visible());
}

TEST_F(HeadlessTest, FreeingAControlTakesItOffItsForm) {
    TForm Form(nullptr);
    auto* A = new TLabel(&Form);
    A->SetParent(&Form);
    auto* B = new TLabel(&Form);
    B->SetParent(&Form);
    delete A;
    ASSERT_EQ(Form.Controls().size(), 1u);
    EXPECT_EQ(Form.Controls()[0], B);
}

TEST_F(HeadlessTest, TimerTicksAtItsIntervalUntilDisabled) {
    TTimer Timer(nullptr);
    EXPECT_TRUE(Timer.Enabled());
    EXPECT_EQ(Timer.Interval(), 1000u);
    std::vector<uint64_t> Ticks;
    Timer.SetInterval(100);
    const uint64_t Start = Now();
    Timer.SetOnTimer([&](TObject* Sender) {
        EXPECT_EQ(Sender, &Timer);
        Ticks.push_back(Now());
    });
    // Fatal on failure, since Ticks[2] is read below.
    ASSERT_TRUE(PumpUntil([&] { return Ticks.size() >= 3; }, 5000));
    // Three intervals of 100 ms: generously 0.25 s to 3 s.
    EXPECT_GE(Ticks[2] - Start, 250u);
    EXPECT_LE(Ticks[2] - Start, 3000u);
    Timer.SetEnabled(false);
    const size_t Count = Ticks.size();
    // A condition that is never true keeps the loop running for the full 400 ms, long enough for
    // about four ticks if the timer were still on.
    PumpUntil([] { return false; }, 400);
    EXPECT_EQ(Ticks.size(), Count);
}

TEST_F(HeadlessTest, TimerWithoutHandlerOrIntervalDoesNotRun) {
    TTimer Timer(nullptr);
    int Count = 0;
    Timer.SetInterval(0);
    Timer.SetOnTimer([&](TObject*) { ++Count; });
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(Count, 0);
    Timer.SetOnTimer(nullptr);
    Timer.SetInterval(50);
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(Count, 0);
    // Bound again: it runs.
    Timer.SetOnTimer([&](TObject*) { ++Count; });
    EXPECT_TRUE(PumpUntil([&] { return Count > 0; }, 3000));
}

TEST_F(HeadlessTest, SettingTheIntervalRestartsTheCount) {
    TTimer Timer(nullptr);
    int Count = 0;
    Timer.SetInterval(400);
    Timer.SetOnTimer([&](TObject*) { ++Count; });
    const uint64_t Start = Now();
    // Keep restarting for 0.6 s: no tick may land meanwhile.
    while (Now() - Start < 600) {
        // Going through 399 makes both calls real changes of value. The loop outlasts the 400 ms
        // interval, so a count that was not restarted would tick inside it.
        Timer.SetInterval(399);
        Timer.SetInterval(400);
        WaitMessage(50);
        // Without this a due tick would stay undelivered, and the zero count below would prove
        // nothing.
        ProcessMessages();
    }
    EXPECT_EQ(Count, 0);
    EXPECT_TRUE(PumpUntil([&] { return Count > 0; }, 3000));
}

TEST_F(HeadlessTest, ExceptionInTimerHandlerGoesToTheApplicationAndTheTimerGoesOn) {
    TTimer Timer(nullptr);
    int Handled = 0;
    Application->OnException = [&](TObject* Sender, const std::exception& E) {
        EXPECT_EQ(Sender, &Timer);
        EXPECT_STREQ(E.what(), "timer failed");
        ++Handled;
    };
    Timer.SetInterval(50);
    Timer.SetOnTimer([](TObject*) { throw Exception("timer failed"); });
    // A second report shows that the first exception did not stop the timer.
    EXPECT_TRUE(PumpUntil([&] { return Handled >= 2; }, 5000));
    Timer.SetEnabled(false);
    Application->OnException = nullptr;
}

TEST_F(HeadlessTest, HandlerMayDisableAndFreeNothingElse) {
    // The one-shot use: the handler switches its timer off first thing.
    TTimer Timer(nullptr);
    int Count = 0;
    Timer.SetInterval(30);
    Timer.SetOnTimer([&](TObject*) {
        Timer.SetEnabled(false);
        ++Count;
    });
    EXPECT_TRUE(PumpUntil([&] { return Count > 0; }, 3000));
    // Time for about ten more intervals of 30 ms, so a timer still running would push Count past
    // 1.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(Count, 1);
}

TEST_F(HeadlessTest, ClosingTheMainFormTerminatesOtherFormsHide) {
    TForm Other(nullptr);
    Other.Show();
    Other.Close();
    EXPECT_FALSE(Other.Visible());
    EXPECT_FALSE(Application->Terminated());
    TForm Main(nullptr);
    Main.OnClose = [](TObject*, TCloseAction& Action) { Action = caNone; };
    // Set only after Other has closed: closing a form ends the program when it is the main form,
    // and otherwise just hides it.
    Application->MainForm = &Main;
    Main.Show();
    Main.Close();  // refused by its handler
    EXPECT_FALSE(Application->Terminated());
    Main.OnClose = nullptr;
    Main.Close();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(Main.Visible());  // the window stays until the program ends
    // Main is a local, so the global pointer must be cleared before it is destroyed.
    Application->MainForm = nullptr;
}

}  // namespace

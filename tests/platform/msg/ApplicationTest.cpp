/*
 * Checks how the application object words an exception, where it sends the report, and how its
 * message loop runs from start to termination. The tests plug lambdas into the hooks of the one
 * global Application, so reports land in local variables that can be compared. HandleException
 * picks up the exception in flight, so the tests call it from inside a catch block, while
 * ShowException is handed its exception. The loop test is driven by a timer on a hidden window,
 * whose procedure calls a std::function found through the window's extra bytes.
 */
#include "platform/msg/Application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/msg/HiddenWindow.h"
#include "platform/msg/Messages.h"

namespace {

// Restores the application object's hooks after each test.
class AppTest : public testing::Test {
protected:
    // The lambdas capture locals of a test by reference and Application outlives the test, so a
    // hook left set would later be called on dead variables.
    void TearDown() override {
        Application->MessageBoxHook = nullptr;
        Application->ShowMainFormHook = nullptr;
        Application->InitializeHook = nullptr;
        Application->OnException = nullptr;
        Application->MainForm = nullptr;
    }
};

LRESULT CALLBACK TickProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    auto* Fn = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrA(Wnd, 0));
    if (Msg != WM_TIMER) return DefWindowProcA(Wnd, Msg, W, L);  // user32's creation needs it
    // Nothing here catches what the function throws: the exception leaves the window procedure
    // towards the loop that dispatched the message, which is what the loop test relies on.
    if (Fn) (*Fn)();
    return 0;
}

WNDCLASSA TickClass = HiddenWindowClass(TickProc, "AppTestTick");

// The window stores only the address, so the function object must outlive it, and the caller
// destroys the window.
HWND MakeTickWindow(std::function<void()>* Fn) {
    HWND W = CreateHiddenWindow(TickClass, reinterpret_cast<LONG_PTR>(Fn));
    EXPECT_NE(W, nullptr);
    return W;
}

}  // namespace

// The last byte decides, compared as unsigned with '.' (46): '5' is 53 and gets a period, '!' is
// 33 and does not. The final byte 0xA5 is 165, but would be -91 as a signed char and lose its
// period. Empty text stays empty.
TEST(AppExceptionText, AppendsAPeriodAfterCharactersThatSortAfterIt) {
    const struct {
        std::string In, Out;
    } Cases[] = {
        {"", ""},
        {"No Timer", "No Timer."},
        {"10061:Connection refused", "10061:Connection refused."},
        {"Done.", "Done."},
        {"Really!", "Really!"},                                     // '!' sorts before '.'
        {"(x)", "(x)"},                                             // so does ')'
        {"size 5", "size 5."},                                      // digits sort after
        {"a/", "a/."},                                              // '/' is the next character after '.'
        {"\xe5\xa4\xb1\xe8\xb4\xa5", "\xe5\xa4\xb1\xe8\xb4\xa5."},  // a byte above 127 is not negative
    };
    for (const auto& C : Cases) EXPECT_EQ(TApplication::ExceptionText(C.In), C.Out) << C.In;
}

TEST_F(AppTest, HandleExceptionShowsTheCurrentExceptionThroughTheHook) {
    std::vector<std::string> Shown;
    Application->MessageBoxHook = [&](const std::string& T) { Shown.push_back(T); };
    try {
        throw Exception("No Timer");
    } catch (...) {
        Application->HandleException(nullptr);
    }
    try {
        throw std::runtime_error("plain");
    } catch (...) {
        Application->HandleException(nullptr);
    }
    try {
        // An int has no what() to quote, so a fixed text is expected.
        throw 7;
    } catch (...) {
        Application->HandleException(nullptr);
    }
    EXPECT_EQ(Shown, (std::vector<std::string>{"No Timer.", "plain.", "Unknown exception."}));
}

TEST_F(AppTest, HandleExceptionGoesToOnExceptionWhenSetAndNeverThrows) {
    TObject Sender;
    TObject* Got = nullptr;
    std::string Text;
    Application->OnException = [&](TObject* S, const std::exception& E) {
        Got = S;
        Text = E.what();
        // The handler fails after recording its arguments, so the test sees both the delivery and
        // what happens to the second exception.
        throw std::runtime_error("the handler failed too");
    };
    testing::internal::CaptureStderr();
    try {
        throw ERangeError();
    } catch (...) {
        EXPECT_NO_THROW(Application->HandleException(&Sender));
    }
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Got, &Sender);
    // OnException gets the exception itself, so its text has no period added, unlike the text
    // given to the message box hook.
    EXPECT_EQ(Text, "Range check error");
    // Only the handler's own failure is printed; the range error was already handed over.
    EXPECT_EQ(Err, "the handler failed too.\n");
}

TEST_F(AppTest, WithoutAHookTheTextGoesToStandardError) {
    testing::internal::CaptureStderr();
    Application->ShowException(Exception("Host Lookup Failed"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Host Lookup Failed.\n");
}

TEST_F(AppTest, RunShowsTheMainFormAndLoopsUntilTerminated) {
    TComponent Form(nullptr);
    TComponent* ShownForm = nullptr;
    bool Initialized = false;
    Application->InitializeHook = [&] { Initialized = true; };
    Application->ShowMainFormHook = [&](TComponent* F) { ShownForm = F; };
    Application->MainForm = &Form;
    std::vector<std::string> Shown;
    Application->MessageBoxHook = [&](const std::string& T) { Shown.push_back(T); };

    int Ticks = 0;
    // Three ticks cover the loop: the first throws and must be reported without ending it, the
    // second does nothing, the third terminates it.
    std::function<void()> OnTick = [&] {
        ++Ticks;
        if (Ticks == 1) throw Exception("first tick fails");  // reported; the loop goes on
        if (Ticks == 3) Application->Terminate();
    };
    HWND W = MakeTickWindow(&OnTick);
    ASSERT_NE(W, nullptr);
    ASSERT_NE(SetTimer(W, 1, 100, nullptr), 0u);
    Application->Initialize();
    const auto Start = std::chrono::steady_clock::now();
    Application->Run();
    const double T = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_TRUE(Initialized);
    EXPECT_EQ(ShownForm, &Form);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_EQ(Ticks, 3);
    EXPECT_EQ(Shown, (std::vector<std::string>{"first tick fails."}));
    // The third tick is due about 300 ms after SetTimer, which ran shortly before Start was taken,
    // so the lower bound leaves 50 ms of slack. The upper bound is loose for slow machines.
    EXPECT_GE(T, 0.25);
    EXPECT_LE(T, 3.0);
    DestroyWindow(W);
}

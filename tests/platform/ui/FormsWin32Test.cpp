// Forms and controls as native windows, looked at through the Win32 calls any other program
// would use on them: class names, window texts, styles, rectangles, fonts, the bar's messages.
#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Forms.h"
#include "tests/platform/ui/UpdaterForm.h"
#include "tests/support/TestKit.h"
// After our headers.
#include <commctrl.h>

using varkelo::test::PumpUntil;

namespace {

const std::string Caption = "Varkelo\xe5\x8d\x87\xe7\xba\xa7";                    // Varkelo升级
const std::string SpeedText = "\xe7\xbd\x91\xe9\x80\x9f";                         // 网速
const std::string SizeText = "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f";  // 文件大小

// A form class of its own: its windows are registered under its name.
class TForm1 : public TForm {
public:
    using TForm::TForm;
};

std::wstring WindowText(HWND W) {
    std::wstring T(static_cast<size_t>(GetWindowTextLengthW(W)) + 1, L'\0');
    T.resize(static_cast<size_t>(GetWindowTextW(W, T.data(), static_cast<int>(T.size()))));
    return T;
}

std::wstring ClassOf(HWND W) {
    wchar_t Name[256] = {};
    GetClassNameW(W, Name, 256);
    return Name;
}

// The children in the order they were made (the top of the z-order first).
std::vector<HWND> Children(HWND Parent) {
    std::vector<HWND> Out;
    for (HWND C = GetWindow(Parent, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) Out.push_back(C);
    return Out;
}

// The window of class TForm1 with the caption, among this thread's: the tests run side by side on
// one desktop, and another process's window of the same name is not ours.
HWND FindForm() {
    struct Search {
        std::wstring Caption;
        HWND Found = nullptr;
    } S{Utf8ToWide(Caption)};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND H, LPARAM P) -> BOOL {
            auto* S = reinterpret_cast<Search*>(P);
            if (ClassOf(H) != L"TForm1" || WindowText(H) != S->Caption) return TRUE;
            S->Found = H;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&S));
    return S.Found;
}

RECT InParent(HWND W) {
    RECT R;
    GetWindowRect(W, &R);
    MapWindowPoints(nullptr, GetParent(W), reinterpret_cast<POINT*>(&R), 2);
    return R;
}

class Win32FormsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InstallFormsHooks(*Application);
        Application->Initialize();
    }
    void SetUp() override { ASSERT_TRUE(HasDisplay()); }
    // The updater's design on a form of its own class.
    std::unique_ptr<TForm1> MakeForm() {
        auto F = std::make_unique<TForm1>(nullptr);
        varkelo::test::SetUpdaterFormDesign(*F, Caption);
        F->Font.Name = "\xe5\xae\x8b\xe4\xbd\x93";  // 宋体
        F->Font.Height = -12;
        Hidden = Label(F.get(), 408, 49, 113, SpeedText);
        Hidden->SetVisible(false);
        Size = Label(F.get(), 16, 44, 322, SizeText);
        Bar = new TProgressBar(F.get());
        Bar->SetParent(F.get());
        Bar->SetBounds(8, 15, 529, 16);
        return F;
    }
    TLabel* Label(TForm* F, int X, int Y, int W, const std::string& Text) {
        auto* L = new TLabel(F);
        L->SetParent(F);
        L->SetBounds(X, Y, W, 12);
        L->AutoSize = false;
        L->ParentFont = false;
        L->Font.Name = "\xe5\xae\x8b\xe4\xbd\x93";
        L->Font.Height = -12;
        L->Font.Charset = DEFAULT_CHARSET;
        L->Font.Color = clBlue;
        L->SetCaption(Text);
        return L;
    }
    // Shows the form and finds its window by class and caption.
    HWND ShowAndFind(TForm& F) {
        F.Show();
        ProcessMessages();
        return FindForm();
    }

    TLabel* Hidden = nullptr;
    TLabel* Size = nullptr;
    TProgressBar* Bar = nullptr;
};

TEST_F(Win32FormsTest, WindowOfItsOwnClassWithTheOuterSizeCentredOnTheWorkArea) {
    auto Form = MakeForm();
    HWND W = ShowAndFind(*Form);
    ASSERT_NE(W, nullptr);
    EXPECT_EQ(WindowText(W), Utf8ToWide(Caption));
    EXPECT_TRUE(IsWindowVisible(W));
    RECT Outer, Client, Work;
    GetWindowRect(W, &Outer);
    GetClientRect(W, &Client);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &Work, 0));
    EXPECT_EQ(Outer.right - Outer.left, 554);
    EXPECT_EQ(Outer.bottom - Outer.top, 117);
    EXPECT_EQ(Outer.left, Work.left + (Work.right - Work.left - 554) / 2);
    EXPECT_EQ(Outer.top, Work.top + (Work.bottom - Work.top - 117) / 2);
    // The frame is the system's: the client area is what is left inside it.
    const LONG Style = GetWindowLongW(W, GWL_STYLE);
    RECT Frame{0, 0, 0, 0};
    AdjustWindowRectEx(&Frame, static_cast<DWORD>(Style), FALSE,
                       static_cast<DWORD>(GetWindowLongW(W, GWL_EXSTYLE)));
    EXPECT_EQ(Client.right, 554 - (Frame.right - Frame.left));
    EXPECT_EQ(Client.bottom, 117 - (Frame.bottom - Frame.top));
    // The system menu and close box, no minimise or maximise box, and without the latter a
    // fixed frame (Wine: a client area of 548 x 92).
    EXPECT_TRUE(Style & WS_SYSMENU);
    EXPECT_TRUE(Style & WS_CAPTION);
    EXPECT_FALSE(Style & WS_THICKFRAME);
    EXPECT_FALSE(Style & WS_MINIMIZEBOX);
    EXPECT_FALSE(Style & WS_MAXIMIZEBOX);
}

TEST_F(Win32FormsTest, LabelsAreStaticControlsWithTheirTextsBoundsAndVisibility) {
    auto Form = MakeForm();
    HWND W = ShowAndFind(*Form);
    ASSERT_NE(W, nullptr);
    const auto Kids = Children(W);
    ASSERT_EQ(Kids.size(), 3u);
    struct Row {
        HWND Window;
        const wchar_t* Class;
        std::string Text;
        int Left, Top, Width;
        bool Visible;
    } Rows[] = {{Kids[0], L"Static", SpeedText, 408, 49, 113, false},
                {Kids[1], L"Static", SizeText, 16, 44, 322, true},
                {Kids[2], PROGRESS_CLASSW, "", 8, 15, 529, true}};
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Left);
        EXPECT_EQ(_wcsicmp(ClassOf(R.Window).c_str(), R.Class), 0) << WideToUtf8(ClassOf(R.Window));
        EXPECT_EQ(WindowText(R.Window), Utf8ToWide(R.Text));
        const RECT B = InParent(R.Window);
        EXPECT_EQ(B.left, R.Left);
        EXPECT_EQ(B.top, R.Top);
        EXPECT_EQ(B.right - B.left, R.Width);
        EXPECT_EQ(IsWindowVisible(R.Window) != FALSE, R.Visible);
    }
    // Captions are data: no "&" underlines a letter.
    EXPECT_TRUE(GetWindowLongW(Kids[1], GWL_STYLE) & SS_NOPREFIX);

    Size->SetCaption(SizeText + ":5.00M");
    EXPECT_EQ(WindowText(Kids[1]), Utf8ToWide(SizeText + ":5.00M"));
    Hidden->SetVisible(true);
    EXPECT_TRUE(IsWindowVisible(Kids[0]));
    Size->SetBounds(20, 50, 300, 12);
    EXPECT_EQ(InParent(Kids[1]).left, 20);
    EXPECT_EQ(InParent(Kids[1]).top, 50);
    // A freed control takes its window with it.
    delete Hidden;
    EXPECT_FALSE(IsWindow(Kids[0]));
    EXPECT_EQ(Children(W).size(), 2u);
}

TEST_F(Win32FormsTest, LabelFontIsTheDesignsFaceAndItsChineseHasGlyphs) {
    auto Form = MakeForm();
    HWND W = ShowAndFind(*Form);
    ASSERT_NE(W, nullptr);
    HWND L = Children(W)[1];
    auto* Font = reinterpret_cast<HFONT>(SendMessageW(L, WM_GETFONT, 0, 0));
    ASSERT_NE(Font, nullptr);
    LOGFONTW Lf{};
    ASSERT_EQ(GetObjectW(Font, sizeof Lf, &Lf), static_cast<int>(sizeof Lf));
    EXPECT_EQ(Lf.lfHeight, -12);
    EXPECT_EQ(Lf.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(Lf.lfWeight, FW_NORMAL);
    EXPECT_EQ(std::wstring(Lf.lfFaceName), Utf8ToWide("\xe5\xae\x8b\xe4\xbd\x93"));

    HDC Dc = GetDC(L);
    ASSERT_NE(Dc, nullptr);
    HGDIOBJ Old = SelectObject(Dc, Font);
    // The face drawn has every character of the texts (a face without them draws boxes).
    const std::wstring Text = Utf8ToWide(SizeText + SpeedText + Caption);
    std::vector<WORD> Glyphs(Text.size());
    ASSERT_EQ(GetGlyphIndicesW(Dc, Text.c_str(), static_cast<int>(Text.size()), Glyphs.data(),
                               GGI_MARK_NONEXISTING_GLYPHS),
              static_cast<DWORD>(Text.size()));
    for (size_t I = 0; I < Glyphs.size(); ++I) EXPECT_NE(Glyphs[I], 0xFFFF) << I;
    TEXTMETRICW M{};
    ASSERT_TRUE(GetTextMetricsW(Dc, &M));
    SelectObject(Dc, Old);
    ReleaseDC(L, Dc);
    // A line of it is not clipped by the 12-pixel box of the design.
    RECT B;
    GetClientRect(L, &B);
    EXPECT_GE(B.bottom, M.tmHeight);
    EXPECT_GE(M.tmHeight, 12);

    // The labels' blue on the form's button face.
    HDC Mem = CreateCompatibleDC(nullptr);
    SendMessageW(W, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(Mem), reinterpret_cast<LPARAM>(L));
    EXPECT_EQ(GetTextColor(Mem), RGB(0, 0, 255));
    EXPECT_EQ(GetBkColor(Mem), GetSysColor(COLOR_BTNFACE));
    DeleteDC(Mem);
}

TEST_F(Win32FormsTest, BarShowsThePositionWithinItsRange) {
    auto Form = MakeForm();
    HWND W = ShowAndFind(*Form);
    ASSERT_NE(W, nullptr);
    HWND B = Children(W)[2];
    PBRANGE Range{};
    SendMessageW(B, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&Range));
    EXPECT_EQ(Range.iLow, 0);
    EXPECT_EQ(Range.iHigh, 100);
    struct Case {
        int Position, Shown;
    } Cases[] = {{0, 0}, {25, 25}, {100, 100}, {350, 100}, {-5, 0}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Position);
        Bar->SetPosition(C.Position);
        EXPECT_EQ(SendMessageW(B, PBM_GETPOS, 0, 0), C.Shown);
        EXPECT_EQ(Bar->Position(), C.Position);  // the object keeps what was written
    }
}

TEST_F(Win32FormsTest, TheBarIsTheCommonControls6OfTheManifest) {
    auto Form = MakeForm();
    ASSERT_NE(ShowAndFind(*Form), nullptr);
    // The manifest's dependency makes the loader take the side-by-side common controls 6, not
    // the system folder's version 5.
    HMODULE Controls = GetModuleHandleW(L"comctl32.dll");
    ASSERT_NE(Controls, nullptr);
    std::wstring Path(32768, L'\0');
    Path.resize(GetModuleFileNameW(Controls, Path.data(), static_cast<DWORD>(Path.size())));
    for (wchar_t& C : Path) C = static_cast<wchar_t>(towlower(C));
    EXPECT_NE(Path.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << WideToUtf8(Path);
}

TEST_F(Win32FormsTest, ErrorBoxIsAMessageBoxTitledWithTheProgramsName) {
    EXPECT_EQ(ApplicationTitle(), "ui_win_test");
    // The box's own loop dispatches thread timers: this one reads the box and presses OK.
    static std::wstring Title, Texts;
    static int Ticks = 0;
    Title.clear();
    Texts.clear();
    const UINT_PTR Id = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) {
        ++Ticks;
        HWND Box = nullptr;
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND H, LPARAM P) -> BOOL {
                if (ClassOf(H) != L"#32770") return TRUE;
                *reinterpret_cast<HWND*>(P) = H;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&Box));
        if (!Box) return;
        Title = WindowText(Box);
        for (HWND C : Children(Box))
            if (_wcsicmp(ClassOf(C).c_str(), L"Static") == 0) Texts += WindowText(C) + L"|";
        PostMessageW(Box, WM_COMMAND, IDOK, 0);
    });
    ASSERT_NE(Id, 0u);
    Application->ShowException(Exception("Something failed"));
    KillTimer(nullptr, Id);
    EXPECT_EQ(Title, L"ui_win_test");
    EXPECT_NE(Texts.find(L"Something failed.|"), std::wstring::npos) << WideToUtf8(Texts);
    EXPECT_FALSE(Application->Terminated());
}

TEST_F(Win32FormsTest, ClosingAnotherFormHidesIt) {
    auto Form = MakeForm();
    HWND W = ShowAndFind(*Form);
    ASSERT_NE(W, nullptr);
    SendMessageW(W, WM_CLOSE, 0, 0);
    EXPECT_FALSE(Form->Visible());
    EXPECT_FALSE(IsWindowVisible(W));
    EXPECT_TRUE(IsWindow(W));
    EXPECT_FALSE(Application->Terminated());
}

// Last: the application stays terminated for the rest of the process.
TEST_F(Win32FormsTest, ClosingTheMainFormEndsTheLoopAndLeavesTheWindow) {
    auto Form = MakeForm();
    Application->MainForm = Form.get();
    // Run shows the main form; the close comes from its queue, as a click on the close box would.
    TTimer Closer(nullptr);
    HWND W = nullptr;
    int Ticks = 0;
    Closer.SetInterval(50);
    Closer.SetOnTimer([&](TObject*) {
        if (!W) W = FindForm();
        if (W) PostMessageW(W, WM_CLOSE, 0, 0);
        if (++Ticks > 100) Application->Terminate();  // bounded even if the close is lost
    });
    Application->Run();
    EXPECT_NE(W, nullptr);
    EXPECT_LE(Ticks, 100);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(IsWindow(W));
    EXPECT_TRUE(IsWindowVisible(W));
    Application->MainForm = nullptr;
}

}  // namespace

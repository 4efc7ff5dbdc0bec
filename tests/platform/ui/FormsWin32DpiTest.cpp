// The updater's design at a DPI other than its own 96: run in a Wine prefix whose system DPI is
// 144 (a display at 150 %), with the updater's manifest. The window, its controls and the label
// font are the design scaled by the window's DPI; a move to a monitor of another DPI (the
// WM_DPICHANGED the system sends) lays them out again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Forms.h"
#include "tests/platform/ui/UpdaterForm.h"
// After our headers.
#include <commctrl.h>

namespace {

const std::string Caption = "Varkelo\xe5\x8d\x87\xe7\xba\xa7";  // Varkelo升级
const std::string Song = "\xe5\xae\x8b\xe4\xbd\x93";            // 宋体

class TForm1 : public TForm {
public:
    using TForm::TForm;
};

std::vector<HWND> Children(HWND Parent) {
    std::vector<HWND> Out;
    for (HWND C = GetWindow(Parent, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) Out.push_back(C);
    return Out;
}

RECT InParent(HWND W) {
    RECT R;
    GetWindowRect(W, &R);
    MapWindowPoints(nullptr, GetParent(W), reinterpret_cast<POINT*>(&R), 2);
    return R;
}

LONG FontHeight(HWND Label) {
    auto* Font = reinterpret_cast<HFONT>(SendMessageW(Label, WM_GETFONT, 0, 0));
    LOGFONTW Lf{};
    if (!Font || GetObjectW(Font, sizeof Lf, &Lf) != static_cast<int>(sizeof Lf)) return 0;
    return Lf.lfHeight;
}

RECT Frame(HWND W, UINT Dpi) {
    RECT F{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&F, static_cast<DWORD>(GetWindowLongW(W, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongW(W, GWL_EXSTYLE)), Dpi);
    return F;
}

// Where each child is at a DPI: the design's rectangles (Label1 408,49 113 wide; Label2 16,44
// 322; Label3 16,64 345; the bar 8,15 529x16), scaled and rounded to the nearest pixel.
struct TLayout {
    UINT Dpi;
    int ClientW, ClientH;  // the design's 548x92 client area (554x117 less the 96 DPI frame)
    RECT Kids[4];          // left, top, right, bottom in the client area
    LONG FontHeight;
};
const TLayout At96 = {
    96, 548, 92, {{408, 49, 521, 0}, {16, 44, 338, 0}, {16, 64, 361, 0}, {8, 15, 537, 31}}, -12};
const TLayout At144 = {
    144, 822, 138, {{612, 74, 782, 0}, {24, 66, 507, 0}, {24, 96, 542, 0}, {12, 23, 806, 47}}, -18};
const TLayout At120 = {
    120, 685, 115, {{510, 61, 651, 0}, {20, 55, 423, 0}, {20, 80, 451, 0}, {10, 19, 671, 39}}, -15};

class Win32DpiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InstallFormsHooks(*Application);
        Application->Initialize();
    }
    void SetUp() override {
        ASSERT_TRUE(HasDisplay());
        Form = std::make_unique<TForm1>(nullptr);
        varkelo::test::SetUpdaterFormDesign(*Form, Caption);
        Form->Font.Name = Song;
        Form->Font.Height = -12;
        struct {
            int X, Y, W;
            const char* Text;
        } Labels[] = {{408, 49, 113, "\xe7\xbd\x91\xe9\x80\x9f"},
                      {16, 44, 322, "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f"},
                      {16, 64, 345, "\xe4\xb8\x8b\xe8\xbd\xbd\xe8\xbf\x9b\xe5\xba\xa6"}};
        for (const auto& D : Labels) {
            auto* L = new TLabel(Form.get());
            L->SetParent(Form.get());
            L->SetBounds(D.X, D.Y, D.W, 12);
            L->AutoSize = false;
            L->ParentFont = false;
            L->Font.Name = Song;
            L->Font.Height = -12;
            L->Font.Color = clBlue;
            L->SetCaption(D.Text);
        }
        auto* Bar = new TProgressBar(Form.get());
        Bar->SetParent(Form.get());
        Bar->SetBounds(8, 15, 529, 16);
        Form->Show();
        ProcessMessages();
        Window = FindWindowOf();
        ASSERT_NE(Window, nullptr);
    }
    HWND FindWindowOf() {
        HWND Found = nullptr;
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND H, LPARAM P) -> BOOL {
                wchar_t Name[64] = {};
                GetClassNameW(H, Name, 64);
                if (std::wstring(Name) != L"TForm1") return TRUE;
                *reinterpret_cast<HWND*>(P) = H;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&Found));
        return Found;
    }
    // Every child's rectangle and the labels' font as laid out for L, and the client area when
    // the system's frame is the one of L's DPI.
    void ExpectLayout(const TLayout& L, bool Client = true) {
        SCOPED_TRACE(L.Dpi);
        if (Client) {
            RECT C;
            GetClientRect(Window, &C);
            EXPECT_EQ(C.right, L.ClientW);
            EXPECT_EQ(C.bottom, L.ClientH);
        }
        const auto Kids = Children(Window);
        ASSERT_EQ(Kids.size(), 4u);
        for (size_t I = 0; I < 4; ++I) {
            SCOPED_TRACE(I);
            const RECT R = InParent(Kids[I]);
            EXPECT_EQ(R.left, L.Kids[I].left);
            EXPECT_EQ(R.top, L.Kids[I].top);
            EXPECT_EQ(R.right, L.Kids[I].right);
            if (I < 3) {
                // A label is at least its scaled 12 pixels high, and not clipped below its line.
                EXPECT_GE(R.bottom - R.top, MulDiv(12, static_cast<int>(L.Dpi), 96));
                EXPECT_EQ(FontHeight(Kids[I]), L.FontHeight);
                HDC Dc = GetDC(Kids[I]);
                HGDIOBJ Old =
                    SelectObject(Dc, reinterpret_cast<HFONT>(SendMessageW(Kids[I], WM_GETFONT, 0, 0)));
                TEXTMETRICW M{};
                GetTextMetricsW(Dc, &M);
                SelectObject(Dc, Old);
                ReleaseDC(Kids[I], Dc);
                EXPECT_GE(R.bottom - R.top, M.tmHeight);
                EXPECT_GE(M.tmHeight, -L.FontHeight);
            } else {
                EXPECT_EQ(R.bottom, L.Kids[I].bottom);
            }
        }
    }

    std::unique_ptr<TForm1> Form;
    HWND Window = nullptr;
};

TEST_F(Win32DpiTest, TheProgramIsPerMonitorAwareAndTheSystemIsAt144Dpi) {
    // What the manifest asks for, without which Windows stretches a 96 DPI picture of the window.
    // (Wine 8 makes every program per-monitor aware, with or without a manifest.)
    EXPECT_TRUE(AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(),
                                             DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) ==
                    DPI_AWARENESS_PER_MONITOR_AWARE);
    EXPECT_EQ(GetDpiForWindow(Window), 144u);
    HDC Dc = GetDC(nullptr);
    EXPECT_EQ(GetDeviceCaps(Dc, LOGPIXELSY), 144);
    ReleaseDC(nullptr, Dc);
}

TEST_F(Win32DpiTest, WindowControlsAndFontAreTheDesignScaledBy150Percent) {
    ExpectLayout(At144);
    // The frame is the system's at 144 DPI around the scaled client area, centred on the work area.
    RECT Outer, Work;
    GetWindowRect(Window, &Outer);
    const RECT F = Frame(Window, 144);
    EXPECT_EQ(Outer.right - Outer.left, At144.ClientW + F.right - F.left);
    EXPECT_EQ(Outer.bottom - Outer.top, At144.ClientH + F.bottom - F.top);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &Work, 0));
    EXPECT_EQ(Outer.left, Work.left + (Work.right - Work.left - (Outer.right - Outer.left)) / 2);
    EXPECT_EQ(Outer.top, Work.top + (Work.bottom - Work.top - (Outer.bottom - Outer.top)) / 2);
    // The objects keep the design's numbers.
    EXPECT_EQ(Form->Width, 554);
    EXPECT_EQ(Form->Controls()[1]->Left, 16);
}

TEST_F(Win32DpiTest, AMoveToAnotherDpiTakesTheSuggestedRectangleAndLaysOutAgain) {
    // Wine has one DPI for all monitors, so the test sends what the system sends on a move to a
    // monitor at 125 % and one at 100 %; the frame stays the one drawn at 144 DPI, so only the
    // window's outer rectangle and what is inside the client area are checked. (At 200 % the
    // design is wider than the null display lets a window be.)
    for (const TLayout* L : {&At120, &At96}) {
        // Asked first, the window names the size its design has at the new DPI.
        SIZE Asked{0, 0};
        ASSERT_TRUE(SendMessageW(Window, WM_GETDPISCALEDSIZE, L->Dpi, reinterpret_cast<LPARAM>(&Asked)));
        const RECT F = Frame(Window, L->Dpi);
        EXPECT_EQ(Asked.cx, L->ClientW + F.right - F.left);
        EXPECT_EQ(Asked.cy, L->ClientH + F.bottom - F.top);
        // The system then sends the rectangle it suggests, here that size at a place of its own.
        RECT Suggested{40, 30, 40 + Asked.cx, 30 + Asked.cy};
        SendMessageW(Window, WM_DPICHANGED, MAKEWPARAM(L->Dpi, L->Dpi), reinterpret_cast<LPARAM>(&Suggested));
        RECT Outer;
        GetWindowRect(Window, &Outer);
        EXPECT_EQ(Outer.left, 40);
        EXPECT_EQ(Outer.top, 30);
        EXPECT_EQ(Outer.right, Suggested.right);
        EXPECT_EQ(Outer.bottom, Suggested.bottom);
        ExpectLayout(*L, false);
    }
    // A control changed afterwards is placed at the DPI the window is at now.
    Form->Controls()[1]->SetBounds(20, 50, 300, 12);
    const RECT R = InParent(Children(Window)[1]);
    EXPECT_EQ(R.left, 20);
    EXPECT_EQ(R.top, 50);
    EXPECT_EQ(R.right, 320);
}

}  // namespace

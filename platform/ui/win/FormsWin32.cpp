// The toolkit half on Windows: native windows for forms, STATIC labels, the common controls'
// progress bar, and MessageBoxW as the error box. Texts are UTF-8 in the objects and UTF-16 at
// the API, so they show whatever the system's ANSI code page. Designs are in pixels at 96 DPI;
// the windows show them at their monitor's DPI (the manifest makes the program per-monitor
// aware) and lay themselves out again when a window moves to a monitor of another DPI.
#include "platform/ui/Forms.h"
#include "platform/ui/FormsPeer.h"
// After our headers, so that WinApi.h's settings hold.
#include <commctrl.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace {

bool GInitialized = false;

// Handlers run inside window procedures, whose callers are system frames an exception must not
// cross: what a handler throws goes to the application object.
template <class F>
void Guarded(TObject* Sender, F&& Body) {
    try {
        Body();
    } catch (...) {
        if (Application) Application->HandleException(Sender);
    }
}

COLORREF RgbOf(TColor C) {
    // A system colour is the system's own here; the others share COLORREF's 0x00BBGGRR layout.
    if (C & 0x80000000u) return GetSysColor(static_cast<int>(C & 0xFF));
    return static_cast<COLORREF>(ColorToRGB(C));
}

HBRUSH BrushOf(TColor C, HBRUSH& Owned) {
    if (C == clBtnFace) return GetSysColorBrush(COLOR_BTNFACE);
    if (!Owned) Owned = CreateSolidBrush(RgbOf(C));
    return Owned;
}

// The DPI calls of Windows 10 1607 and later, looked up at run time: the program also runs on
// Windows 7 and 8, which have none of them.
struct TDpiCalls {
    UINT(WINAPI* GetDpiForWindow)(HWND) = nullptr;
    BOOL(WINAPI* AdjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
    BOOL(WINAPI* EnableNonClientDpiScaling)(HWND) = nullptr;
};

template <class T>
void Lookup(HMODULE Module, const char* Name, T& Call) {
    Call = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(Module, Name)));
}

const TDpiCalls& DpiCalls() {
    static const TDpiCalls Calls = [] {
        TDpiCalls C;
        if (HMODULE User = GetModuleHandleW(L"user32.dll")) {
            Lookup(User, "GetDpiForWindow", C.GetDpiForWindow);
            Lookup(User, "AdjustWindowRectExForDpi", C.AdjustWindowRectExForDpi);
            Lookup(User, "EnableNonClientDpiScaling", C.EnableNonClientDpiScaling);
        }
        return C;
    }();
    return Calls;
}

constexpr UINT DesignDpi = 96;

// The system's DPI, which older systems give every window.
UINT SystemDpi() {
    HDC Dc = GetDC(nullptr);
    const int Dpi = Dc ? GetDeviceCaps(Dc, LOGPIXELSY) : 0;
    if (Dc) ReleaseDC(nullptr, Dc);
    return Dpi > 0 ? static_cast<UINT>(Dpi) : DesignDpi;
}

UINT WindowDpi(HWND Window) {
    if (DpiCalls().GetDpiForWindow)
        if (const UINT Dpi = DpiCalls().GetDpiForWindow(Window)) return Dpi;
    return SystemDpi();
}

// A length of the design at Dpi, rounded to the nearest pixel.
int Scaled(int Value, UINT Dpi) {
    return MulDiv(Value, static_cast<int>(Dpi), static_cast<int>(DesignDpi));
}

// The frame around a client area (caption and borders) at Dpi. Without the DPI call the system
// gives its frame at its own DPI, scaled here to the one asked for.
RECT FrameAt(DWORD Style, DWORD ExStyle, UINT Dpi) {
    RECT R{0, 0, 0, 0};
    if (DpiCalls().AdjustWindowRectExForDpi) {
        DpiCalls().AdjustWindowRectExForDpi(&R, Style, FALSE, ExStyle, Dpi);
        return R;
    }
    AdjustWindowRectEx(&R, Style, FALSE, ExStyle);
    const UINT System = SystemDpi();
    return {MulDiv(R.left, static_cast<int>(Dpi), static_cast<int>(System)),
            MulDiv(R.top, static_cast<int>(Dpi), static_cast<int>(System)),
            MulDiv(R.right, static_cast<int>(Dpi), static_cast<int>(System)),
            MulDiv(R.bottom, static_cast<int>(Dpi), static_cast<int>(System))};
}

HFONT MakeFont(const TFont& F, UINT Dpi) {
    const std::wstring Face = Utf8ToWide(F.Name);
    return CreateFontW(Scaled(F.Height, Dpi), 0, 0, 0, (F.Style & 1) ? FW_BOLD : FW_NORMAL,
                       (F.Style & 2) ? TRUE : FALSE, (F.Style & 4) ? TRUE : FALSE,
                       (F.Style & 8) ? TRUE : FALSE, static_cast<DWORD>(F.Charset), OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       Face.substr(0, LF_FACESIZE - 1).c_str());
}

// The height a line of the font takes on screen.
int LineHeight(HWND Window, HFONT Font) {
    HDC Dc = GetDC(Window);
    if (!Dc) return 0;
    HGDIOBJ Old = SelectObject(Dc, Font);
    TEXTMETRICW M{};
    const int H = GetTextMetricsW(Dc, &M) ? static_cast<int>(M.tmHeight) : 0;
    SelectObject(Dc, Old);
    ReleaseDC(Window, Dc);
    return H;
}

// The class name a form's window is registered under: its own C++ class (TForm1 for the
// updater), so that it is told apart from other programs' windows.
std::wstring ClassNameOf(const TForm& Form) {
    int Status = 0;
    char* Plain = abi::__cxa_demangle(typeid(Form).name(), nullptr, nullptr, &Status);
    std::string Name = Status == 0 && Plain ? Plain : "TForm";
    std::free(Plain);
    const auto Colon = Name.rfind(':');
    if (Colon != std::string::npos) Name.erase(0, Colon + 1);
    return Utf8ToWide(Name);
}

class TWinFormPeer : public TPeer {
public:
    explicit TWinFormPeer(TForm& AForm) : FForm(AForm) {
        const std::wstring Class = ClassNameOf(AForm);
        Register(Class);
        DWORD Style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
        if (AForm.BorderIcons & biSystemMenu) Style |= WS_SYSMENU;
        if (AForm.BorderIcons & biMinimize) Style |= WS_MINIMIZEBOX;
        if (AForm.BorderIcons & biMaximize) Style |= WS_MAXIMIZEBOX;
        // Without a maximise box the window keeps its designed size, as on Linux: the caption's
        // fixed frame, no sizing border.
        const bool Sizeable = AForm.BorderStyle == bsSizeable || AForm.BorderStyle == bsSizeToolWin;
        if (Sizeable && (AForm.BorderIcons & biMaximize)) Style |= WS_THICKFRAME;
        DWORD ExStyle = 0;
        if (AForm.BorderStyle == bsToolWindow || AForm.BorderStyle == bsSizeToolWin)
            ExStyle |= WS_EX_TOOLWINDOW;
        if (AForm.BorderStyle == bsDialog) ExStyle |= WS_EX_DLGMODALFRAME;
        if (AForm.BorderStyle == bsNone) Style = WS_POPUP;
        FCaption = AForm.Caption();
        FStyle = Style;
        FExStyle = ExStyle;
        // The design's size is the outer size at 96 DPI, frame included, as CreateWindowExW
        // takes it; once the window's DPI is known it gets its size at that DPI.
        FWindow = CreateWindowExW(ExStyle, Class.c_str(), Utf8ToWide(FCaption).c_str(), Style, AForm.Left,
                                  AForm.Top, AForm.Width, AForm.Height, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), this);
        if (!FWindow) throw Exception("Error creating window");
        FDpi = WindowDpi(FWindow);
        const SIZE Outer = OuterSize(FDpi);
        SetWindowPos(FWindow, nullptr, 0, 0, Outer.cx, Outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ~TWinFormPeer() override {
        if (FWindow) {
            SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
            DestroyWindow(FWindow);
        }
        if (FBrush) DeleteObject(FBrush);
    }

    HWND Window() const { return FWindow; }
    TForm& Form() const { return FForm; }
    HBRUSH Background() { return BrushOf(FForm.Color, FBrush); }
    // The DPI the window and its controls are laid out for.
    UINT Dpi() const { return FDpi; }

    void Update() override {
        if (FForm.Caption() != FCaption) {
            FCaption = FForm.Caption();
            SetWindowTextW(FWindow, Utf8ToWide(FCaption).c_str());
        }
        const bool Shown = IsWindowVisible(FWindow);
        if (FForm.Visible() && !Shown) {
            if (!FPlaced) Place();
            ShowWindow(FWindow, SW_SHOW);
            UpdateWindow(FWindow);
        } else if (!FForm.Visible() && Shown) {
            ShowWindow(FWindow, SW_HIDE);
        }
    }

private:
    // The outer size at Dpi: the design's client area (its outer size less the frame at 96 DPI)
    // scaled, and the frame the system draws at Dpi around it.
    SIZE OuterSize(UINT Dpi) const {
        const RECT Design = FrameAt(FStyle, FExStyle, DesignDpi), Frame = FrameAt(FStyle, FExStyle, Dpi);
        const int ClientW = FForm.Width - (Design.right - Design.left);
        const int ClientH = FForm.Height - (Design.bottom - Design.top);
        return {Scaled(ClientW, Dpi) + (Frame.right - Frame.left),
                Scaled(ClientH, Dpi) + (Frame.bottom - Frame.top)};
    }

    // Moved to a monitor of another DPI: the size the system suggests, then every control
    // placed and its font made again for the new DPI.
    void DpiChanged(UINT Dpi, const RECT& Suggested) {
        FDpi = Dpi;
        SetWindowPos(FWindow, nullptr, Suggested.left, Suggested.top, Suggested.right - Suggested.left,
                     Suggested.bottom - Suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
        for (TControl* C : FForm.Controls())
            if (C->Peer()) C->Peer()->Update();
        InvalidateRect(FWindow, nullptr, TRUE);
    }

    static void Register(const std::wstring& Class) {
        WNDCLASSEXW Probe{};
        Probe.cbSize = sizeof Probe;
        if (GetClassInfoExW(GetModuleHandleW(nullptr), Class.c_str(), &Probe)) return;
        WNDCLASSEXW C{};
        C.cbSize = sizeof C;
        C.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        C.lpfnWndProc = &TWinFormPeer::WndProc;
        C.hInstance = GetModuleHandleW(nullptr);
        // IDC_ARROW; the program's own icon, else IDI_APPLICATION (the macros are the A forms here).
        C.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        C.hIcon = LoadIconW(C.hInstance, MAKEINTRESOURCEW(1));
        if (!C.hIcon) C.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
        C.lpszClassName = Class.c_str();
        if (!RegisterClassExW(&C)) throw Exception("Error creating window class");
    }

    // Centred on the work area (the desktop less the task bar), or where the design puts it.
    void Place() {
        FPlaced = true;
        const TPosition P = FForm.Position;
        if (P != poDesktopCenter && P != poScreenCenter && P != poMainFormCenter && P != poOwnerFormCenter)
            return;
        RECT Work{};
        if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &Work, 0)) return;
        RECT Outer{};
        GetWindowRect(FWindow, &Outer);
        const int W = Outer.right - Outer.left, H = Outer.bottom - Outer.top;
        SetWindowPos(FWindow, nullptr, Work.left + (Work.right - Work.left - W) / 2,
                     Work.top + (Work.bottom - Work.top - H) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    static LRESULT CALLBACK WndProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam);

    TForm& FForm;
    HWND FWindow = nullptr;
    HBRUSH FBrush = nullptr;
    std::string FCaption;
    bool FPlaced = false;
    DWORD FStyle = 0, FExStyle = 0;
    UINT FDpi = DesignDpi;
};

class TWinControlPeer : public TPeer {
public:
    TWinControlPeer(TWinFormPeer& AForm, TControl& AControl) : FForm(AForm), FControl(AControl) {}
    ~TWinControlPeer() override {
        if (FWindow) DestroyWindow(FWindow);
    }
    TControl& Control() const { return FControl; }
    HWND Window() const { return FWindow; }

    void Update() override {
        const UINT Dpi = FForm.Dpi();
        UpdateControl();
        SetWindowPos(FWindow, nullptr, Scaled(FControl.Left, Dpi), Scaled(FControl.Top, Dpi),
                     Scaled(FControl.Width, Dpi), ShownHeight(), SWP_NOZORDER | SWP_NOACTIVATE);
        const bool Shown = (GetWindowLongW(FWindow, GWL_STYLE) & WS_VISIBLE) != 0;
        if (FControl.Visible() != Shown) ShowWindow(FWindow, FControl.Visible() ? SW_SHOWNA : SW_HIDE);
    }

protected:
    void Create(const wchar_t* Class, DWORD Style) {
        const UINT Dpi = FForm.Dpi();
        FWindow = CreateWindowExW(0, Class, L"", WS_CHILD | Style, Scaled(FControl.Left, Dpi),
                                  Scaled(FControl.Top, Dpi), Scaled(FControl.Width, Dpi),
                                  Scaled(FControl.Height, Dpi), FForm.Window(), nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (!FWindow) throw Exception("Error creating window");
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    virtual int ShownHeight() { return Scaled(FControl.Height, FForm.Dpi()); }
    virtual void UpdateControl() = 0;

    TWinFormPeer& FForm;
    TControl& FControl;
    HWND FWindow = nullptr;
};

class TWinLabelPeer : public TWinControlPeer {
public:
    TWinLabelPeer(TWinFormPeer& AForm, TLabel& ALabel) : TWinControlPeer(AForm, ALabel) {
        // One line, no "&" accelerators: the captions are data.
        Create(L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX);
        Update();
    }
    ~TWinLabelPeer() override {
        if (FWindow) DestroyWindow(FWindow);
        FWindow = nullptr;
        if (FFont) DeleteObject(FFont);
    }
    COLORREF TextColor() const { return RgbOf(Font().Color); }

private:
    const TFont& Font() const {
        auto& L = static_cast<const TLabel&>(FControl);
        return L.ParentFont && L.Parent() ? L.Parent()->Font : L.Font;
    }
    int ShownHeight() override {
        // The box is not clipped to its designed height: a CJK face at 12 pixels takes 16.
        return std::max(Scaled(FControl.Height, FForm.Dpi()), FLineHeight);
    }
    void UpdateControl() override {
        const TFont& F = Font();
        const UINT Dpi = FForm.Dpi();
        if (!FFont || F.Name != FFontOf.Name || F.Height != FFontOf.Height || F.Charset != FFontOf.Charset ||
            F.Style != FFontOf.Style || Dpi != FFontDpi) {
            HFONT New = MakeFont(F, Dpi);
            SendMessageW(FWindow, WM_SETFONT, reinterpret_cast<WPARAM>(New), FALSE);
            if (FFont) DeleteObject(FFont);
            FFont = New;
            FFontOf = F;
            FFontDpi = Dpi;
            FLineHeight = LineHeight(FWindow, FFont);
        }
        auto& L = static_cast<TLabel&>(FControl);
        if (!FHasText || L.Caption() != FText) {
            FText = L.Caption();
            FHasText = true;
            SetWindowTextW(FWindow, Utf8ToWide(FText).c_str());
        } else {
            InvalidateRect(FWindow, nullptr, TRUE);  // a new colour
        }
    }

    HFONT FFont = nullptr;
    TFont FFontOf;
    UINT FFontDpi = 0;
    int FLineHeight = 0;
    std::string FText;
    bool FHasText = false;
};

class TWinBarPeer : public TWinControlPeer {
public:
    TWinBarPeer(TWinFormPeer& AForm, TProgressBar& ABar) : TWinControlPeer(AForm, ABar) {
        Create(PROGRESS_CLASSW, 0);
        Update();
    }

private:
    void UpdateControl() override {
        auto& B = static_cast<TProgressBar&>(FControl);
        if (B.Min != FMin || B.Max != FMax) {
            SendMessageW(FWindow, PBM_SETRANGE32, static_cast<WPARAM>(B.Min), static_cast<LPARAM>(B.Max));
            FMin = B.Min;
            FMax = B.Max;
        }
        // As written: the control keeps it within its range.
        SendMessageW(FWindow, PBM_SETPOS, static_cast<WPARAM>(B.Position()), 0);
    }
    int FMin = 0, FMax = 100;  // the control's own range when it is made
};

LRESULT CALLBACK TWinFormPeer::WndProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_NCCREATE) {
        auto* Create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Create->lpCreateParams));
        // Per-monitor (version 1) awareness scales the caption and borders only when asked;
        // version 2 does it anyway.
        if (DpiCalls().EnableNonClientDpiScaling) DpiCalls().EnableNonClientDpiScaling(Window);
        return DefWindowProcW(Window, Msg, wParam, lParam);
    }
    auto* Self = reinterpret_cast<TWinFormPeer*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (!Self) return DefWindowProcW(Window, Msg, wParam, lParam);
    switch (Msg) {
        case WM_CLOSE:
            // The form decides; the window itself stays until the form is freed.
            Guarded(&Self->FForm, [&] { Self->FForm.Close(); });
            return 0;
        case WM_GETDPISCALEDSIZE: {
            // Asked before a move to another DPI: the size the design has there, so the
            // suggested rectangle of WM_DPICHANGED is exactly it.
            *reinterpret_cast<SIZE*>(lParam) = Self->OuterSize(LOWORD(wParam));
            return TRUE;
        }
        case WM_DPICHANGED:
            Self->DpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            return 0;
        case WM_ERASEBKGND: {
            RECT R;
            GetClientRect(Window, &R);
            FillRect(reinterpret_cast<HDC>(wParam), &R, Self->Background());
            return 1;
        }
        case WM_CTLCOLORSTATIC: {
            auto* Child = reinterpret_cast<TWinControlPeer*>(
                GetWindowLongPtrW(reinterpret_cast<HWND>(lParam), GWLP_USERDATA));
            auto* Label = dynamic_cast<TWinLabelPeer*>(Child);
            HDC Dc = reinterpret_cast<HDC>(wParam);
            if (Label) SetTextColor(Dc, Label->TextColor());
            SetBkColor(Dc, RgbOf(Self->FForm.Color));
            return reinterpret_cast<LRESULT>(Self->Background());
        }
        default:
            return DefWindowProcW(Window, Msg, wParam, lParam);
    }
}

void ShowErrorBox(const std::string& Text) {
    HWND Owner = nullptr;
    if (Application)
        if (auto* F = dynamic_cast<TForm*>(Application->MainForm))
            if (auto* P = dynamic_cast<TWinFormPeer*>(F->Peer())) Owner = P->Window();
    MessageBoxW(Owner, Utf8ToWide(Text).c_str(), Utf8ToWide(ApplicationTitle()).c_str(),
                MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace

std::unique_ptr<TPeer> CreateFormPeer(TForm& Form) {
    if (!GInitialized) return nullptr;
    return std::make_unique<TWinFormPeer>(Form);
}

std::unique_ptr<TPeer> CreateControlPeer(TForm& Form, TControl& Control) {
    auto* FormPeer = dynamic_cast<TWinFormPeer*>(Form.Peer());
    if (!FormPeer) return nullptr;
    if (auto* L = dynamic_cast<TLabel*>(&Control)) return std::make_unique<TWinLabelPeer>(*FormPeer, *L);
    if (auto* B = dynamic_cast<TProgressBar*>(&Control)) return std::make_unique<TWinBarPeer>(*FormPeer, *B);
    return nullptr;
}

bool HasDisplay() {
    return GInitialized;
}

std::string ApplicationTitle() {
    std::wstring Path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD N = GetModuleFileNameW(nullptr, Path.data(), static_cast<DWORD>(Path.size()));
        if (N == 0) return "";
        if (N < Path.size()) {
            Path.resize(N);
            break;
        }
        if (Path.size() >= 32768) return "";
        Path.resize(Path.size() * 2);
    }
    std::string Name = WideToUtf8(Path.substr(Path.find_last_of(L"\\/") + 1));
    auto Dot = Name.rfind('.');
    if (Dot != std::string::npos && Dot > 0) Name.resize(Dot);
    return Name;
}

void InstallFormsHooks(TApplication& App) {
    App.InitializeHook = [] {
        if (GInitialized) return;
        INITCOMMONCONTROLSEX Controls{};
        Controls.dwSize = sizeof Controls;
        Controls.dwICC = ICC_PROGRESS_CLASS;
        InitCommonControlsEx(&Controls);
        GInitialized = true;
    };
    App.ShowMainFormHook = [](TComponent* MainForm) {
        if (auto* F = dynamic_cast<TForm*>(MainForm)) F->Show();
    };
    App.MessageBoxHook = [](const std::string& Text) { ShowErrorBox(Text); };
}

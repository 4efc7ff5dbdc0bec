// The toolkit-free half of forms and controls: their state, the timer and the close rule.
#include "platform/ui/Forms.h"

#include <algorithm>

#include "platform/ui/FormsPeer.h"

TColor ColorToRGB(TColor Color) {
    switch (Color) {
        case clBtnFace:
            return 0xF0F0F0;
        case clWindowText:
            return 0x000000;
        default:
            return Color & 0xFFFFFF;
    }
}

// ---- TControl -------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

TControl::~TControl() {
    FPeer.reset();
    SetParent(nullptr);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    Left = ALeft;
    Top = ATop;
    Width = AWidth;
    Height = AHeight;
    if (FPeer) FPeer->Update();
}

void TControl::SetVisible(bool Value) {
    if (FVisible == Value) return;
    FVisible = Value;
    Changed();
}

void TControl::SetParent(TForm* AParent) {
    if (FParent == AParent) return;
    if (FParent) {
        auto& L = FParent->FControls;
        L.erase(std::remove(L.begin(), L.end(), this), L.end());
        FPeer.reset();
    }
    FParent = AParent;
    if (FParent) {
        FParent->FControls.push_back(this);
        if (FParent->Peer()) SetPeer(CreateControlPeer(*FParent, *this));
    }
}

void TControl::Changed() {
    ++FChangeCount;
    if (FPeer) FPeer->Update();
}

void TLabel::SetCaption(const std::string& Value) {
    FCaption = Value;
    Changed();
}

void TProgressBar::SetPosition(int Value) {
    FPosition = Value;
    Changed();
}

// ---- TTimer ---------------------------------------------------------------

namespace {
constexpr const char* TimerWindowClass = "TTimerWindow";
constexpr UINT_PTR TimerId = 1;
}  // namespace

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
    WNDCLASSA Probe;
    if (!GetClassInfoA(GetModuleHandle(nullptr), TimerWindowClass, &Probe)) {
        WNDCLASSA C{};
        C.lpfnWndProc = &TTimer::WndProc;
        C.cbWndExtra = sizeof(LONG_PTR);
        C.hInstance = GetModuleHandle(nullptr);
        C.lpszClassName = TimerWindowClass;
        RegisterClassA(&C);
    }
    FWindow = CreateWindowExA(WS_EX_TOOLWINDOW, TimerWindowClass, "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, GetModuleHandle(nullptr), nullptr);
    if (!FWindow) throw Exception("Not enough timers available");
    SetWindowLongPtrA(FWindow, 0, reinterpret_cast<LONG_PTR>(this));
}

TTimer::~TTimer() {
    FEnabled = false;
    if (FWindow) {
        KillTimer(FWindow, TimerId);
        DestroyWindow(FWindow);
    }
}

void TTimer::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    FEnabled = Value;
    UpdateTimer();
}

void TTimer::SetInterval(UINT Value) {
    if (Value == FInterval) return;
    FInterval = Value;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent Value) {
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    KillTimer(FWindow, TimerId);
    if (FInterval != 0 && FEnabled && FOnTimer) {
        if (SetTimer(FWindow, TimerId, FInterval, nullptr) == 0)
            throw Exception("Not enough timers available");
    }
}

LRESULT CALLBACK TTimer::WndProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg != WM_TIMER) return DefWindowProcA(Window, Msg, wParam, lParam);
    auto* Self = reinterpret_cast<TTimer*>(GetWindowLongPtrA(Window, 0));
    if (Self && Self->FEnabled && Self->FOnTimer) {
        try {
            // A copy: the handler may replace or clear the slot while it runs.
            TNotifyEvent Handler = Self->FOnTimer;
            Handler(Self);
        } catch (...) {
            if (Application) Application->HandleException(Self);
        }
    }
    return 0;
}

// ---- TForm ----------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {}

TForm::~TForm() {
    // The toolkit window goes before the controls it holds are freed by the component base.
    for (TControl* C : FControls) {
        C->FPeer.reset();
        C->FParent = nullptr;
    }
    FControls.clear();
    FPeer.reset();
}

void TForm::SetCaption(const std::string& Value) {
    FCaption = Value;
    if (FPeer) FPeer->Update();
}

void TForm::Show() {
    FVisible = true;
    if (!FPeer) {
        SetPeer(CreateFormPeer(*this));
        if (FPeer)
            for (TControl* C : FControls) C->SetPeer(CreateControlPeer(*this, *C));
    }
    if (FPeer) FPeer->Update();
}

void TForm::Close() {
    TCloseAction Action = caHide;
    if (OnClose) OnClose(this, Action);
    if (Action == caNone) return;
    if (Application && Application->MainForm == this) {
        Application->Terminate();
        return;
    }
    if (Action == caHide || Action == caFree) {
        FVisible = false;
        if (FPeer) FPeer->Update();
    }
}

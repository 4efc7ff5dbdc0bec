// The toolkit-free half of forms and controls: their state, the timer and the close rule.
#include "platform/ui/Forms.h"

#include <algorithm>

#include "platform/msg/HiddenWindow.h"
#include "platform/ui/FormsPeer.h"

// Keeps the state of forms and controls as plain members and hands it to peers when there are any.
// Setters store the value first and then call the peer's Update, which reads it back, so the same
// calls work with a null peer. A form's list and its controls' parent pointers must agree, so
// SetParent and the form's destructor change both sides.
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
    // Bypasses Changed, so a move or resize leaves ChangeCount as it is.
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
        // The peer is tied to the old form's window and cannot move to another.
        FPeer.reset();
    }
    FParent = AParent;
    if (FParent) {
        FParent->FControls.push_back(this);
        // Without a form peer yet, Show creates the control's peer later.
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

constexpr const char* NoTimers = "Not enough timers available";

}  // namespace

// Ticks only while enabled, also when a tick is sent rather than posted by the system.
TTimer::TTimer(TComponent* AOwner) : TWindowTimer(AOwner, NoTimers, true) {
    if (!TimerWindow()) throw Exception(NoTimers);
}

// ---- TForm ----------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {}

TForm::~TForm() {
    // The toolkit window goes before the controls it holds are freed by the component base.
    for (TControl* C : FControls) {
        // A control peer's destructor may still use the form's peer, so these go first.
        C->FPeer.reset();
        // Keeps the control's own destructor, which runs later, from reaching into this form's
        // destroyed list.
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
        // Must be set before the loop, because CreateControlPeer looks up the form's peer.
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
    // For the main form, every action but caNone ends the loop and leaves FVisible true.
    if (Application && Application->MainForm == this) {
        Application->Terminate();
        return;
    }
    if (Action == caHide || Action == caFree) {
        FVisible = false;
        if (FPeer) FPeer->Update();
    }
}

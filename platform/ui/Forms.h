// Forms and controls of the class library: the form, label, progress bar and timer, and the
// window half of the application object. Each keeps its state as plain members; when a display
// is open a peer shows that state through the window toolkit, otherwise nothing is drawn.
//   Both platforms: everything below; Forms.cpp keeps the state; TTimer is msg's window timer.
//            A platform supplies the peers (platform/ui/FormsPeer.h) and the hooks of
//            InstallFormsHooks, HasDisplay and ApplicationTitle.
//   Windows: native controls (platform/ui/win/): a top-level window of the program's own class,
//            STATIC labels, PROGRESS_CLASS, CreateFontW, MessageBoxW; texts UTF-8 inside and
//            UTF-16 at the API (Utf8ToWide of platform/rtl/Rtl.h).
//   POSIX:   FLTK when a display opens, else headless (platform/ui/posix/); it joins msg's loop
//            through the hooks of platform/msg/posix/Queue.h. GDI's names the fonts use are
//            declared by platform/ui/posix/Gdi.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/msg/Application.h"
#include "platform/msg/Messages.h"
#include "platform/msg/WindowTimer.h"
#include "platform/rtl/Rtl.h"

#ifndef _WIN32
#include "platform/ui/posix/Gdi.h"  // <windows.h> declares them on Windows
#endif

// 0x00BBGGRR; system colours carry 0x80000000 and the system colour index.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clWindowText = 0x80000008;
constexpr TColor clBtnFace = 0x8000000F;
// The RGB value a colour is drawn with.
TColor ColorToRGB(TColor Color);

enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = unsigned;
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};

struct TFont {
    std::string Name = "MS Sans Serif";
    int Height = -11;  // negative: the character height in pixels
    int Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    unsigned Style = 0;
    int PixelSize() const { return Height < 0 ? -Height : Height; }
};

class TForm;

// What the toolkit side of a control offers: it reads the control's state when told.
class TPeer {
public:
    virtual ~TPeer() = default;
    virtual void Update() = 0;
};

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    int Left = 0, Top = 0, Width = 0, Height = 0;
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

    bool Visible() const { return FVisible; }
    void SetVisible(bool Value);

    TForm* Parent() const { return FParent; }
    void SetParent(TForm* AParent);

    // How many times the control's display was changed (a written caption or position),
    // also when the new value equals the old one.
    int ChangeCount() const { return FChangeCount; }

    TPeer* Peer() const { return FPeer.get(); }
    void SetPeer(std::unique_ptr<TPeer> APeer) { FPeer = std::move(APeer); }

protected:
    void Changed();

private:
    friend class TForm;
    bool FVisible = true;
    TForm* FParent = nullptr;
    int FChangeCount = 0;
    std::unique_ptr<TPeer> FPeer;
};

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner) : TControl(AOwner) {}
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& Value);

    bool AutoSize = true;
    bool ParentFont = true;
    TFont Font;

private:
    std::string FCaption;
};

class TProgressBar : public TControl {
public:
    explicit TProgressBar(TComponent* AOwner) : TControl(AOwner) {}
    int Min = 0;
    int Max = 100;
    int TabOrder = 0;
    // The position is kept as written; the bar is drawn clamped to Min..Max.
    int Position() const { return FPosition; }
    void SetPosition(int Value);

private:
    int FPosition = 0;
};

// A timer on the message loop's timers (platform/msg/WindowTimer.h); an exception from OnTimer
// goes to the application. It fails with Exception "Not enough timers available".
class TTimer : public TWindowTimer {
public:
    explicit TTimer(TComponent* AOwner);
};

enum TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm : public TComponent {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& Value);

    // The outer size and place, as designed; where it is shown is decided by Position.
    int Left = 0, Top = 0, Width = 320, Height = 240;
    TBorderIcons BorderIcons = biSystemMenu | biMinimize | biMaximize;
    TFormBorderStyle BorderStyle = bsSizeable;
    TColor Color = clBtnFace;
    TFont Font;
    TPosition Position = poDesigned;
    int PixelsPerInch = 96;
    int TextHeight = 13;
    bool OldCreateOrder = false;

    bool Visible() const { return FVisible; }
    void Show();
    // Closing the main form ends the application's loop; the window stays until it is destroyed.
    void Close();
    std::function<void(TObject* Sender, TCloseAction& Action)> OnClose;

    // The controls placed on this form, in creation order.
    const std::vector<TControl*>& Controls() const { return FControls; }

    TPeer* Peer() const { return FPeer.get(); }
    void SetPeer(std::unique_ptr<TPeer> APeer) { FPeer = std::move(APeer); }

private:
    friend class TControl;
    std::string FCaption;
    bool FVisible = false;
    std::vector<TControl*> FControls;
    std::unique_ptr<TPeer> FPeer;
};

// Fills the window half of the application object (Initialize, showing the main form, the
// error box). Initialize then opens the display; without one the program runs headless.
void InstallFormsHooks(TApplication& App);
// True once Initialize has opened a display.
bool HasDisplay();
// The title of error boxes: the program's file name without folder or extension.
std::string ApplicationTitle();

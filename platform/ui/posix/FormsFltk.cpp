// The toolkit half: FLTK widgets over X11 for forms, labels and bars, the display connection as
// a source of the message loop, and the error box.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include FT_LCD_FILTER_H
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <fcntl.h>
#include <fontconfig/fcfreetype.h>
#include <fontconfig/fontconfig.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/msg/posix/Queue.h"
#include "platform/ui/Forms.h"
#include "platform/ui/FormsPeer.h"

namespace {

// The face that draws Chinese, opened by us and read through pread. Opened from its file, as
// Xft does, FreeType maps the whole file, and every table or glyph it reads brings the mapped
// pages around it into the process: more than a megabyte for a CJK face. Read, only what is
// asked for lands in memory.
struct TCjkFace {
    std::string File;
    int Index = 0;
    double PixelSize = 0;  // the one size and LCD filter it is shared with
    int LcdFilter = FC_LCD_DEFAULT;
    bool Failed = false;
    int Fd = -1;
    FT_StreamRec Stream{};
    FT_Library Library = nullptr;
    FT_Face Face = nullptr;
};
TCjkFace GCjk;

// A read, or with Count 0 a seek, which succeeds with 0.
unsigned long ReadFontFile(FT_Stream Stream, unsigned long Offset, unsigned char* Buffer, unsigned long Count) {
    if (Offset > Stream->size) return Count ? 0 : 1;
    unsigned long Done = 0;
    while (Done < Count) {
        ssize_t N = pread(Stream->descriptor.value, Buffer + Done, Count - Done, static_cast<off_t>(Offset + Done));
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        Done += static_cast<unsigned long>(N);
    }
    return Done;
}

bool OpenCjkFace() {
    if (GCjk.Face) return true;
    if (GCjk.Failed || GCjk.File.empty()) return false;
    GCjk.Failed = true;
    if (!GCjk.Library && FT_Init_FreeType(&GCjk.Library) != 0) {
        GCjk.Library = nullptr;
        return false;
    }
    int Fd = open(GCjk.File.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    struct stat St {};
    if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_size <= 0) {
        close(Fd);
        return false;
    }
    GCjk.Fd = Fd;
    GCjk.Stream.size = static_cast<unsigned long>(St.st_size);
    GCjk.Stream.descriptor.value = Fd;
    GCjk.Stream.read = ReadFontFile;
    FT_Open_Args Args{};
    Args.flags = FT_OPEN_STREAM;
    Args.stream = &GCjk.Stream;
    if (FT_Open_Face(GCjk.Library, &Args, GCjk.Index, &GCjk.Face) != 0) {
        GCjk.Face = nullptr;
        close(Fd);
        GCjk.Fd = -1;
        return false;
    }
    GCjk.Failed = false;
    return true;
}

// Hands the face above to Xft when FLTK's match for a font is that face. Xft keeps the size of a
// face it was given per font, and sets the LCD filter on its own FreeType library, not on this
// face's: so the face is shared at one size and filter, unrotated, and that filter is set here;
// other fonts of the file open it as before.
void ShareCjkFace(FcPattern* Match) {
    FcChar8* File = nullptr;
    int Index = 0;
    double Size = 0;
    int LcdFilter = FC_LCD_DEFAULT;
    FcMatrix* Matrix = nullptr;
    FT_Face Given = nullptr;
    if (GCjk.File.empty() || FcPatternGetString(Match, FC_FILE, 0, &File) != FcResultMatch || !File ||
        GCjk.File != reinterpret_cast<const char*>(File) ||
        FcPatternGetInteger(Match, FC_INDEX, 0, &Index) != FcResultMatch || Index != GCjk.Index ||
        FcPatternGetDouble(Match, FC_PIXEL_SIZE, 0, &Size) != FcResultMatch ||
        FcPatternGetMatrix(Match, FC_MATRIX, 0, &Matrix) == FcResultMatch ||
        FcPatternGetFTFace(Match, FC_FT_FACE, 0, &Given) == FcResultMatch)
        return;
    if (FcPatternGetInteger(Match, FC_LCD_FILTER, 0, &LcdFilter) != FcResultMatch) LcdFilter = FC_LCD_DEFAULT;
    if (GCjk.PixelSize != 0 && (GCjk.PixelSize != Size || GCjk.LcdFilter != LcdFilter)) return;
    if (!OpenCjkFace()) return;
    if (GCjk.PixelSize == 0) {
        // Xft hands its filter number to FreeType as it is; FreeType without the filters says so.
        FT_Library_SetLcdFilter(GCjk.Library, static_cast<FT_LcdFilter>(LcdFilter));
        GCjk.PixelSize = Size;
        GCjk.LcdFilter = LcdFilter;
    }
    // Xft opens the file when the pattern names one, and takes the face only when it does not.
    if (FcPatternAddFTFace(Match, FC_FT_FACE, GCjk.Face)) FcPatternDel(Match, FC_FILE);
}

}  // namespace

// FLTK is linked in, and the link sends its calls of these two here (CMakeLists.txt).
extern "C" {
FcPattern* __real_XftFontMatch(Display*, int, const FcPattern*, FcResult*);
FcPattern* __wrap_XftFontMatch(Display* D, int Screen, const FcPattern* Pattern, FcResult* Result) {
    FcPattern* Match = __real_XftFontMatch(D, Screen, Pattern, Result);
    if (Match) ShareCjkFace(Match);
    return Match;
}
// FLTK opens an input method and its font set with the display, Fl::disable_im or not, and Xlib
// loads the locale's tables and fonts for them. Nobody types into these windows: FLTK gets none.
XIM __wrap_XOpenIM(Display*, XrmDatabase, char*, char*) {
    return nullptr;
}
}

namespace {

Display* GDisplay = nullptr;
TSourceId GDisplaySource = -1;
constexpr Fl_Font CjkFont = FL_FREE_FONT;
constexpr Fl_Font CjkBoldFont = FL_FREE_FONT + 1;
// The colour of a filled bar, as the platform's progress bar draws it.
constexpr unsigned char BarFill[3] = {6, 176, 37};
// Other processes (automation, tests) read the controls' texts from this property, as a
// Windows program's controls answer WM_GETTEXT.
constexpr const char* ControlsProperty = "_VKL_CONTROLS";

void Quiet(const char*, ...) {}

Fl_Color ToFl(TColor C) {
    TColor Rgb = ColorToRGB(C);
    return fl_rgb_color(Rgb & 0xFF, (Rgb >> 8) & 0xFF, (Rgb >> 16) & 0xFF);
}

// FLTK 1.3 draws each text in one face, so Chinese needs a face that has it. fontconfig names
// the best one for Simplified Chinese; FLTK's names of regular faces begin with a blank.
std::string FindCjkFace() {
    std::string Face = "sans";
    if (!FcInit()) return " " + Face;
    FcPattern* Pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans:lang=zh-cn"));
    if (Pattern) {
        FcConfigSubstitute(nullptr, Pattern, FcMatchPattern);
        FcDefaultSubstitute(Pattern);
        FcResult Result = FcResultNoMatch;
        FcPattern* Match = FcFontMatch(nullptr, Pattern, &Result);
        FcChar8* Family = nullptr;
        FcChar8* File = nullptr;
        if (Match && FcPatternGetString(Match, FC_FAMILY, 0, &Family) == FcResultMatch && Family) {
            Face = reinterpret_cast<const char*>(Family);
            if (FcPatternGetString(Match, FC_FILE, 0, &File) == FcResultMatch && File &&
                FcPatternGetInteger(Match, FC_INDEX, 0, &GCjk.Index) == FcResultMatch)
                GCjk.File = reinterpret_cast<const char*>(File);
        }
        if (Match) FcPatternDestroy(Match);
        FcPatternDestroy(Pattern);
    }
    return " " + Face;
}

void SetUpFonts() {
    // FLTK keeps the pointers, so the names live as long as the process.
    static const std::string Regular = [] {
        // fontconfig reads its whole configuration here, on some 60 KiB of stack: on a thread of
        // its own, whose stack is given back when it ends, not on the main one, which keeps it.
        std::string Face;
        try {
            std::thread([&Face] { Face = FindCjkFace(); }).join();
        } catch (const std::system_error&) {
            Face = FindCjkFace();
        }
        return Face;
    }();
    // The bold marker in place of the blank; not "B" + ..., on which GCC 12 at -O3 warns falsely
    // (-Wrestrict).
    static const std::string Bold = [] {
        std::string B = Regular;
        B[0] = 'B';
        return B;
    }();
    Fl::set_font(CjkFont, Regular.c_str());
    Fl::set_font(CjkBoldFont, Bold.c_str());
}

bool OpenDisplay() {
    if (GDisplay) return true;
    // FLTK ends the process when it cannot open a display itself, so it is handed one.
    Display* D = XOpenDisplay(nullptr);
    if (!D) return false;
    // A select()-based toolkit cannot watch a descriptor at or above FD_SETSIZE.
    if (ConnectionNumber(D) >= FD_SETSIZE) {
        XCloseDisplay(D);
        return false;
    }
    // FLTK opens an input method here (none comes, see __wrap_XOpenIM) and warns of its absence
    // on standard error.
    auto* Warning = Fl::warning;
    Fl::warning = Quiet;
    fl_open_display(D);
    Fl::warning = Warning;
    // Xlib ends the process with 1 when the display goes away; the updater ends with 0 whatever
    // happens, as it would when the session ends. Nothing of the window can run any more, so
    // no clean-up either.
    XSetIOErrorHandler([](Display*) -> int {
        std::fflush(nullptr);
        _exit(0);
    });
    // Xlib's default answer to a failed request is to end the process with 1; a failed request
    // only means that one drawing or property did not happen.
    XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
    GDisplay = D;
    SetUpFonts();
    // The message loop stays the one waiter: the connection only wakes it, and every pass lets
    // FLTK handle what arrived and flush its drawing.
    GDisplaySource = AddSource(ConnectionNumber(D), POLLIN, [](short) {});
    SetPumpHooks([] { Fl::check(); }, [] { return GDisplay && XPending(GDisplay) > 0; });
    return true;
}

class TFltkFormPeer;

class TFormWindow : public Fl_Double_Window {
public:
    TFormWindow(int W, int H) : Fl_Double_Window(W, H) {}
};

class TFltkFormPeer : public TPeer {
public:
    explicit TFltkFormPeer(TForm& AForm) : FForm(AForm), FWindow(new TFormWindow(AForm.Width, AForm.Height)) {
        FWindow->end();
        FWindow->callback(&TFltkFormPeer::CloseBox, this);
        FWindow->color(ToFl(AForm.Color));
        if (AForm.BorderStyle != bsSizeable || !(AForm.BorderIcons & biMaximize))
            FWindow->size_range(AForm.Width, AForm.Height, AForm.Width, AForm.Height);
    }
    ~TFltkFormPeer() override {
        FWindow->hide();
        delete FWindow;
    }

    Fl_Window* Window() const { return FWindow; }

    void Update() override {
        if (FWindow->label() == nullptr || FForm.Caption() != FWindow->label())
            FWindow->copy_label(FForm.Caption().c_str());
        if (FForm.Visible() && !FWindow->shown())
            FirstShow();
        else if (!FForm.Visible() && FWindow->shown())
            FWindow->hide();
        Publish();
    }

    // Writes every control's name, visibility and text to the window's property.
    void Publish() {
        if (!FWindow->shown()) return;
        ::Window Xid = fl_xid(FWindow);
        if (!Xid) return;
        std::string Text = "Form\t1\t" + FForm.Caption() + "\n";
        for (TControl* C : FForm.Controls()) {
            std::string Value;
            if (auto* L = dynamic_cast<TLabel*>(C))
                Value = L->Caption();
            else if (auto* P = dynamic_cast<TProgressBar*>(C))
                Value = std::to_string(P->Position());
            Text += C->Name + "\t" + (C->Visible() ? "1" : "0") + "\t" + Value + "\n";
        }
        Atom Prop = XInternAtom(GDisplay, ControlsProperty, False);
        Atom Utf8 = XInternAtom(GDisplay, "UTF8_STRING", False);
        XChangeProperty(GDisplay, Xid, Prop, Utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(Text.data()), static_cast<int>(Text.size()));
    }

private:
    static void CloseBox(Fl_Widget*, void* Data) {
        // FLTK reports Escape as a close request; a form does not close on Escape.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
        auto* Self = static_cast<TFltkFormPeer*>(Data);
        try {
            Self->FForm.Close();
        } catch (...) {
            if (Application) Application->HandleException(&Self->FForm);
        }
    }

    void Centre(int OuterW, int OuterH) {
        int X, Y, W, H;
        Fl::screen_work_area(X, Y, W, H, 0);
        FWindow->position(X + (W - OuterW) / 2, Y + (H - OuterH) / 2);
    }

    void FirstShow() {
        bool Centred = FForm.Position == poDesktopCenter || FForm.Position == poScreenCenter ||
                       FForm.Position == poMainFormCenter || FForm.Position == poOwnerFormCenter;
        if (Centred)
            Centre(FForm.Width, FForm.Height);
        else
            FWindow->position(FForm.Left, FForm.Top);
        FWindow->show();
        AskForCloseBoxOnly();
        // The design gives the outer size; a window manager's frame, where there is one, is
        // taken off the client area.
        int FrameW = FWindow->decorated_w() - FWindow->w(), FrameH = FWindow->decorated_h() - FWindow->h();
        if (FrameW > 0 || FrameH > 0) {
            int CW = std::max(1, FForm.Width - FrameW), CH = std::max(1, FForm.Height - FrameH);
            FWindow->size_range(CW, CH, CW, CH);
            FWindow->size(CW, CH);
            if (Centred) Centre(FForm.Width, FForm.Height);
        }
    }

    // Motif hints: move and close only, a title with its menu; window managers honour them
    // as far as they choose.
    void AskForCloseBoxOnly() {
        if (FForm.BorderIcons & (biMinimize | biMaximize)) return;
        ::Window Xid = fl_xid(FWindow);
        if (!Xid) return;
        long Hints[5] = {1 | 2, 4 | 32, 2 | 8 | 16, 0, 0};  // functions and decorations
        Atom Prop = XInternAtom(GDisplay, "_MOTIF_WM_HINTS", False);
        XChangeProperty(GDisplay, Xid, Prop, Prop, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(Hints), 5);
    }

    TForm& FForm;
    TFormWindow* FWindow;
};

class TFltkControlPeer : public TPeer {
public:
    TFltkControlPeer(TFltkFormPeer& AForm, TControl& AControl, Fl_Widget* AWidget)
        : FForm(AForm), FControl(AControl), FWidget(AWidget) {
        FForm.Window()->add(FWidget);
    }
    ~TFltkControlPeer() override {
        FForm.Window()->remove(FWidget);
        delete FWidget;
    }
    void Update() override {
        FWidget->resize(FControl.Left, FControl.Top, FControl.Width, FControl.Height);
        if (FControl.Visible())
            FWidget->show();
        else
            FWidget->hide();
        UpdateWidget();
        FForm.Window()->redraw();
        FForm.Publish();
    }

protected:
    virtual void UpdateWidget() = 0;
    TFltkFormPeer& FForm;
    TControl& FControl;
    Fl_Widget* FWidget;
};

class TFltkLabelPeer : public TFltkControlPeer {
public:
    TFltkLabelPeer(TFltkFormPeer& AForm, TLabel& ALabel)
        : TFltkControlPeer(AForm, ALabel, new Fl_Box(ALabel.Left, ALabel.Top, ALabel.Width, ALabel.Height)) {
        // Not clipped: a 12-pixel line of the CJK face is 16 pixels high.
        FWidget->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
        FWidget->box(FL_NO_BOX);
        Update();
    }

private:
    void UpdateWidget() override {
        auto& L = static_cast<TLabel&>(FControl);
        const TFont& Font = L.ParentFont && L.Parent() ? L.Parent()->Font : L.Font;
        FWidget->labelfont((Font.Style & 1) ? CjkBoldFont : CjkFont);
        FWidget->labelsize(Font.PixelSize());
        FWidget->labelcolor(ToFl(Font.Color));
        if (!FWidget->label() || L.Caption() != FWidget->label()) FWidget->copy_label(L.Caption().c_str());
    }
};

class TFltkBarPeer : public TFltkControlPeer {
public:
    TFltkBarPeer(TFltkFormPeer& AForm, TProgressBar& ABar)
        : TFltkControlPeer(AForm, ABar, new Fl_Progress(ABar.Left, ABar.Top, ABar.Width, ABar.Height)) {
        FWidget->box(FL_DOWN_BOX);
        FWidget->color(fl_rgb_color(230, 230, 230));
        FWidget->selection_color(fl_rgb_color(BarFill[0], BarFill[1], BarFill[2]));
        Update();
    }

private:
    void UpdateWidget() override {
        auto& B = static_cast<TProgressBar&>(FControl);
        auto* P = static_cast<Fl_Progress*>(FWidget);
        int Lo = B.Min, Hi = B.Max > B.Min ? B.Max : B.Min + 1;
        int Pos = std::clamp(B.Position(), Lo, Hi);
        P->minimum(static_cast<float>(Lo));
        P->maximum(static_cast<float>(Hi));
        P->value(static_cast<float>(Pos));
    }
};

// The error box: icon, text, OK. Its loop is the message loop, so timers and sockets go on.
void ShowErrorBox(const std::string& Text) {
    const std::string Title = ApplicationTitle();
    fl_font(CjkFont, 12);
    int TW = 0, TH = 0;
    constexpr int MaxTextW = 480;
    TW = MaxTextW;
    fl_measure(Text.c_str(), TW, TH, 0);
    TW = std::clamp(TW, 120, MaxTextW);
    TH = std::max(TH, 32);
    const int W = 16 + 32 + 12 + TW + 16, H = 16 + TH + 16 + 26 + 12;
    Fl_Double_Window Box(W, H);
    Box.copy_label(Title.c_str());
    Box.color(ToFl(clBtnFace));
    Fl_Box Icon(16, 16, 32, 32, "X");
    Icon.box(FL_OVAL_BOX);
    Icon.color(fl_rgb_color(200, 30, 30));
    Icon.labelcolor(FL_WHITE);
    Icon.labelfont(FL_HELVETICA_BOLD);
    Icon.labelsize(18);
    Fl_Box Message(16 + 32 + 12, 16, TW, TH);
    Message.copy_label(Text.c_str());
    Message.labelfont(CjkFont);
    Message.labelsize(12);
    Message.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    Fl_Button Ok((W - 75) / 2, H - 12 - 26, 75, 26, "OK");
    Ok.callback([](Fl_Widget* B, void*) { B->window()->hide(); });
    Box.end();
    Box.set_modal();
    Box.size_range(W, H, W, H);
    int X, Y, SW, SH;
    Fl::screen_work_area(X, Y, SW, SH, 0);
    Box.position(X + (SW - W) / 2, Y + (SH - H) / 2);
    Box.show();
    while (Box.shown() && GDisplay) {
        if (Application && Application->Terminated()) break;
        WaitMessage(-1);
        ProcessMessages();
    }
    Box.hide();
}

}  // namespace

std::unique_ptr<TPeer> CreateFormPeer(TForm& Form) {
    if (!GDisplay) return nullptr;
    return std::make_unique<TFltkFormPeer>(Form);
}

std::unique_ptr<TPeer> CreateControlPeer(TForm& Form, TControl& Control) {
    auto* FormPeer = dynamic_cast<TFltkFormPeer*>(Form.Peer());
    if (!FormPeer) return nullptr;
    if (auto* L = dynamic_cast<TLabel*>(&Control)) return std::make_unique<TFltkLabelPeer>(*FormPeer, *L);
    if (auto* B = dynamic_cast<TProgressBar*>(&Control)) return std::make_unique<TFltkBarPeer>(*FormPeer, *B);
    return nullptr;
}

bool HasDisplay() {
    return GDisplay != nullptr;
}

std::string ApplicationTitle() {
    std::string Name = program_invocation_short_name ? program_invocation_short_name : "";
    auto Dot = Name.rfind('.');
    if (Dot != std::string::npos && Dot > 0) Name.resize(Dot);
    return Name;
}

void InstallFormsHooks(TApplication& App) {
    // One thread does all the work; the host look-up's worker needs no malloc arena of its own.
    mallopt(M_ARENA_MAX, 1);
    App.InitializeHook = [] { OpenDisplay(); };
    App.ShowMainFormHook = [](TComponent* MainForm) {
        if (auto* F = dynamic_cast<TForm*>(MainForm)) F->Show();
    };
    App.MessageBoxHook = [](const std::string& Text) {
        if (GDisplay)
            ShowErrorBox(Text);
        else {
            std::fputs(Text.c_str(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    };
}

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps the patterns of opened faces for the life of the process in places the
// leak checker does not see; that is its cache, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

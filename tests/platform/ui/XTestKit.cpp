/*
 * Starts a virtual X server for a test process and looks at the windows on it through a separate X
 * connection. Construction of the server exports its display number in DISPLAY, which is where
 * both the program under test and the inspecting client find it, so the server has to come first.
 * Windows are found by title among the root's children, and the returned id is then used to read
 * properties, geometry and pixels or to send a close request. A window that is gone gives an empty
 * or false result instead of ending the process.
 */
#include "tests/platform/ui/XTestKit.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace varkelo::test {

namespace {

// Steady time, so a change of the system clock cannot stretch or cut short the deadlines built on
// it.
uint64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TXvfb::TXvfb() {
    int Pipe[2];
    // Both ends close on exec; only the copy made on descriptor 3 reaches the server.
    if (pipe2(Pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // Xvfb writes the display number it chose to descriptor 3.
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 3);
    int Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (Null >= 0) {
        posix_spawn_file_actions_adddup2(&Actions, Null, 1);
        posix_spawn_file_actions_adddup2(&Actions, Null, 2);
    }
    // The screen size is what the tests compute centred positions from: a form 554 wide is
    // expected at X = (1024 - 554) / 2 = 235. With -noreset the server keeps its state when the
    // last client disconnects.
    const char* Argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                          "1024x768x24", "-nolisten",  "tcp", "-noreset", nullptr};
    pid_t Pid = -1;
    int Err = posix_spawnp(&Pid, "Xvfb", &Actions, nullptr, const_cast<char**>(Argv), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Null >= 0) close(Null);
    // With our write end closed, the read below sees end of file if the server exits early;
    // otherwise the loop would wait out its whole deadline.
    close(Pipe[1]);
    if (Err != 0) {
        close(Pipe[0]);
        return;
    }
    // Kept before the display number is known, so the destructor also stops a server that never
    // reported one.
    FPid = Pid;
    std::string Number;
    const uint64_t Deadline = NowMs() + 15000;
    while (NowMs() < Deadline) {
        // Waits in slices of 100 ms so that the deadline is checked even while nothing arrives.
        // The digits end at a newline: "99\n" gives the display ":99".
        pollfd P{Pipe[0], POLLIN, 0};
        if (poll(&P, 1, 100) <= 0) continue;
        char C;
        ssize_t N = read(Pipe[0], &C, 1);
        if (N <= 0) break;
        if (C == '\n') break;
        Number += C;
    }
    close(Pipe[0]);
    if (Number.empty()) return;
    FDisplay = ":" + Number;
    setenv("DISPLAY", FDisplay.c_str(), 1);
}

// Allows about 3 seconds (300 waits of 10 ms) after SIGTERM, then kills. Either way waitpid reaps
// the child, so no zombie is left.
TXvfb::~TXvfb() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    for (int I = 0; I < 300; ++I) {
        int WaitStatus;
        if (waitpid(FPid, &WaitStatus, WNOHANG) == FPid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
}

namespace {
// The window looked at may go at any moment (the program under test ends); Xlib's default
// handler would then end the test process.
std::atomic<int> LastXError{0};
int RecordXError(Display*, XErrorEvent* E) {
    LastXError = E->error_code;
    return 0;
}
}  // namespace

TXClient::TXClient() : FDisplay(XOpenDisplay(nullptr)) {
    // Xlib has one error handler per process, so this also covers the connection of the forms
    // running in the same process.
    XSetErrorHandler(RecordXError);
}

TXClient::~TXClient() {
    if (FDisplay) XCloseDisplay(FDisplay);
}

// Returns the bytes of an 8-bit property; a missing property or one of another format gives an
// empty string. The length limit counts 32-bit units, so 1 << 20 allows 4 MiB.
std::string TXClient::Property(unsigned long Window, const char* Name) {
    if (!FDisplay) return {};
    Atom Prop = XInternAtom(FDisplay, Name, False);
    Atom Type;
    int Format;
    unsigned long Count, After;
    unsigned char* Data = nullptr;
    std::string Result;
    if (XGetWindowProperty(FDisplay, Window, Prop, 0, 1 << 20, False, AnyPropertyType, &Type, &Format, &Count,
                           &After, &Data) == Success &&
        Data) {
        if (Format == 8) Result.assign(reinterpret_cast<char*>(Data), Count);
        XFree(Data);
    }
    return Result;
}

std::vector<long> TXClient::Longs(unsigned long Window, const char* Name) {
    std::vector<long> Result;
    Atom Prop = XInternAtom(FDisplay, Name, False);
    Atom Type;
    int Format;
    unsigned long Count, After;
    unsigned char* Data = nullptr;
    if (XGetWindowProperty(FDisplay, Window, Prop, 0, 64, False, AnyPropertyType, &Type, &Format, &Count,
                           &After, &Data) == Success &&
        Data) {
        // Xlib hands 32-bit items over as longs.
        if (Format == 32) Result.assign(reinterpret_cast<long*>(Data), reinterpret_cast<long*>(Data) + Count);
        XFree(Data);
    }
    return Result;
}

// True only if the minimum and maximum sizes are both given and equal. Width and Height receive
// the minimum even when the two differ.
bool TXClient::FixedSize(unsigned long Window, int& Width, int& Height) {
    XSizeHints Hints{};
    long Supplied = 0;
    if (!XGetWMNormalHints(FDisplay, Window, &Hints, &Supplied)) return false;
    if (!(Hints.flags & PMinSize) || !(Hints.flags & PMaxSize)) return false;
    Width = Hints.min_width;
    Height = Hints.min_height;
    return Hints.min_width == Hints.max_width && Hints.min_height == Hints.max_height;
}

std::string TXClient::Title(unsigned long Window) {
    std::string T = Property(Window, "_NET_WM_NAME");
    if (T.empty()) T = Property(Window, "WM_NAME");
    return T;
}

// Makes at least one pass, so a timeout of 0 means a single look. Callers that pump the forms'
// messages on the same thread use that, since a long wait here would keep the window from
// appearing.
unsigned long TXClient::WaitWindow(const std::string& Wanted, int TimeoutMs) {
    if (!FDisplay) return 0;
    const uint64_t Deadline = NowMs() + TimeoutMs;
    do {
        ::Window Root, Parent, *Children = nullptr;
        unsigned int N = 0;
        unsigned long Found = 0;
        if (XQueryTree(FDisplay, DefaultRootWindow(FDisplay), &Root, &Parent, &Children, &N)) {
            for (unsigned I = 0; I < N && !Found; ++I)
                if (Title(Children[I]) == Wanted && Mapped(Children[I])) Found = Children[I];
            if (Children) XFree(Children);
        }
        if (Found) return Found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (NowMs() < Deadline);
    return 0;
}

bool TXClient::Exists(unsigned long Window) {
    XWindowAttributes A;
    return XGetWindowAttributes(FDisplay, Window, &A) != 0;
}

bool TXClient::Mapped(unsigned long Window) {
    XWindowAttributes A;
    if (!XGetWindowAttributes(FDisplay, Window, &A)) return false;
    return A.map_state == IsViewable;
}

TGeometry TXClient::Geometry(unsigned long Window) {
    TGeometry G;
    XWindowAttributes A;
    if (!XGetWindowAttributes(FDisplay, Window, &A)) return G;
    ::Window Child;
    // The attributes give a position relative to the parent; translating the window's origin gives
    // it relative to the root.
    XTranslateCoordinates(FDisplay, Window, DefaultRootWindow(FDisplay), 0, 0, &G.X, &G.Y, &Child);
    G.Width = A.width;
    G.Height = A.height;
    return G;
}

void TXClient::Destroy(unsigned long Window) {
    XDestroyWindow(FDisplay, Window);
    // Waits until the server has processed the request, so the window is gone for other clients on
    // return.
    XSync(FDisplay, False);
}

void TXClient::SendDelete(unsigned long Window) {
    XEvent E{};
    E.xclient.type = ClientMessage;
    E.xclient.window = Window;
    E.xclient.message_type = XInternAtom(FDisplay, "WM_PROTOCOLS", False);
    E.xclient.format = 32;
    E.xclient.data.l[0] = static_cast<long>(XInternAtom(FDisplay, "WM_DELETE_WINDOW", False));
    E.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, which decides
    // itself what closing means.
    XSendEvent(FDisplay, Window, False, NoEventMask, &E);
    XFlush(FDisplay);
}

// Pixels are stored row by row as 24-bit values, so (X, Y) is at Y * Width + X: in a window 554
// wide, (16, 44) is at 24392. Size is written only on success.
std::vector<uint32_t> TXClient::Pixels(unsigned long Window, TGeometry& Size) {
    std::vector<uint32_t> Result;
    XWindowAttributes A;
    if (!XGetWindowAttributes(FDisplay, Window, &A)) return Result;
    XImage* Image = XGetImage(FDisplay, Window, 0, 0, A.width, A.height, AllPlanes, ZPixmap);
    if (!Image) return Result;
    Size.Width = A.width;
    Size.Height = A.height;
    Result.reserve(static_cast<size_t>(A.width) * A.height);
    for (int Y = 0; Y < A.height; ++Y)
        for (int X = 0; X < A.width; ++X)
            Result.push_back(static_cast<uint32_t>(XGetPixel(Image, X, Y) & 0xFFFFFF));
    XDestroyImage(Image);
    return Result;
}

// Reads lines of name, visibility and text separated by tabs: "Size\t1\tabc" gives Visible true
// and Text "abc". Later tabs stay in the text. The first line with the name decides, and the
// outputs are untouched when the result is false.
bool ControlLine(const std::string& Controls, const std::string& Name, std::string& Text, bool& Visible) {
    std::istringstream In(Controls);
    for (std::string Line; std::getline(In, Line);) {
        auto T1 = Line.find('\t');
        if (T1 == std::string::npos || Line.substr(0, T1) != Name) continue;
        auto T2 = Line.find('\t', T1 + 1);
        if (T2 == std::string::npos) return false;
        Visible = Line.substr(T1 + 1, T2 - T1 - 1) == "1";
        Text = Line.substr(T2 + 1);
        return true;
    }
    return false;
}

}  // namespace varkelo::test

// What the window tests need from X: a private Xvfb server, and a second client connection that
// looks at windows the way a user or a window manager would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace varkelo::test {

// An Xvfb of its own on a free display (-displayfd), started within a bounded time and
// killed when destroyed. While it runs, DISPLAY names it.
class TXvfb {
public:
    TXvfb();
    ~TXvfb();
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;
    bool Running() const { return FPid > 0 && !FDisplay.empty(); }
    const std::string& DisplayName() const { return FDisplay; }

private:
    pid_t FPid = -1;
    std::string FDisplay;
};

struct TGeometry {
    int X = 0, Y = 0, Width = 0, Height = 0;
};

// A client connection of its own to the display in DISPLAY.
class TXClient {
public:
    TXClient();
    ~TXClient();
    TXClient(const TXClient&) = delete;
    TXClient& operator=(const TXClient&) = delete;
    bool Open() const { return FDisplay != nullptr; }

    // A top-level window whose title (_NET_WM_NAME, else WM_NAME) is Title; 0 when there is
    // none after TimeoutMs.
    unsigned long WaitWindow(const std::string& Title, int TimeoutMs);
    bool Exists(unsigned long Window);
    std::string Title(unsigned long Window);
    // Place on the root window and size of the window's client area.
    TGeometry Geometry(unsigned long Window);
    bool Mapped(unsigned long Window);
    // A text property of the window (empty when absent).
    std::string Property(unsigned long Window, const char* Name);
    // A property of 32-bit items (empty when absent).
    std::vector<long> Longs(unsigned long Window, const char* Name);
    // True when the window asks for one size only (minimum = maximum in its size hints).
    bool FixedSize(unsigned long Window, int& Width, int& Height);
    // Destroys the window from outside, as any X client may.
    void Destroy(unsigned long Window);
    // Asks the window to close, as a window manager's close box does.
    void SendDelete(unsigned long Window);
    // The window's pixels as 0xRRGGBB, row by row (empty on failure).
    std::vector<uint32_t> Pixels(unsigned long Window, TGeometry& Size);

private:
    struct _XDisplay* FDisplay = nullptr;
};

// The value of the line "Name\tVisible\tText" for Name in a _VKL_CONTROLS text; Visible is
// set from the second field. False when there is no such line.
bool ControlLine(const std::string& Controls, const std::string& Name, std::string& Text, bool& Visible);

}  // namespace varkelo::test

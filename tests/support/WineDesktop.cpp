// varkelo-wine-desktop: holds the Wine session's desktop for the wine fixture (tools/wine/server.sh).
// Wine starts its desktop process for the first window of a session and ends it about a second
// after the last window's process; the process that starts it passes on its standard handles.
// Held from the fixture's start, the desktop is never started by a test program, so it never holds
// one of theirs, and no program pays for starting it.
#include <windows.h>

#include <cstdio>

int main() {
    HWND Window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!Window) return 1;
    std::puts("desktop held");
    std::fflush(stdout);
    // Bounded, should the fixture's stop never come: every run starts the fixture afresh.
    Sleep(3 * 3600 * 1000);
    return 0;
}

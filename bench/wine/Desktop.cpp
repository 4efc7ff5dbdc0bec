// varkelo-bench-desktop: holds the Wine session's desktop for as long as it runs. A Windows
// session always has its desktop; Wine starts one (explorer.exe /desktop) for the first window
// of a session and ends it soon after the last, so without this every windowed program of the
// bench would pay for starting and ending it, and the window-less ones would not.
#include <windows.h>

int main() {
    HWND Window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!Window) return 1;
    Sleep(INFINITE);
    return 0;
}

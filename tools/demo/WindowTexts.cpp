// window-texts.exe [PERCENT SECONDS]: what the updater's window shows, read the way any other
// Windows program reads it (WM_GETTEXT of its controls, PBM_GETPOS of its bar), one control a
// line as "CLASS<tab>VISIBLE<tab>TEXT" in UTF-8, the window itself first. With PERCENT, it first
// waits (up to SECONDS) until the bar shows at least PERCENT. Exit code 1 when no window of the
// updater's class is open, 2 when the wait ran out. The demo runs it under Wine to see the
// download's progress.
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const std::wstring& W) {
    if (W.empty()) return {};
    const int N =
        WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), nullptr, 0, nullptr, nullptr);
    std::string S(static_cast<size_t>(N), '\0');
    WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), S.data(), N, nullptr, nullptr);
    return S;
}

std::wstring Text(HWND W) {
    std::wstring T(static_cast<size_t>(GetWindowTextLengthW(W)) + 1, L'\0');
    T.resize(static_cast<size_t>(GetWindowTextW(W, T.data(), static_cast<int>(T.size()))));
    return T;
}

void Line(HWND W, const std::string& Value) {
    wchar_t Class[64] = {};
    GetClassNameW(W, Class, 64);
    std::printf("%s\t%d\t%s\n", Utf8(Class).c_str(), IsWindowVisible(W) ? 1 : 0, Value.c_str());
}

}  // namespace

// The bar's position, or -1 while the window or its bar is not there.
int BarPosition() {
    HWND Form = FindWindowW(L"TForm1", nullptr);
    if (!Form) return -1;
    for (HWND C = GetWindow(Form, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) {
        wchar_t Class[64] = {};
        GetClassNameW(C, Class, 64);
        if (lstrcmpiW(Class, PROGRESS_CLASSW) == 0)
            return static_cast<int>(SendMessageW(C, PBM_GETPOS, 0, 0));
    }
    return -1;
}

int main(int argc, char** argv) {
    int Result = 0;
    if (argc == 3) {
        const int Percent = std::atoi(argv[1]);
        const ULONGLONG End = GetTickCount64() + 1000ull * static_cast<ULONGLONG>(std::atoi(argv[2]));
        while (BarPosition() < Percent) {
            if (GetTickCount64() >= End) {
                Result = 2;
                break;
            }
            Sleep(10);
        }
    }
    HWND Form = FindWindowW(L"TForm1", nullptr);
    if (!Form) return 1;
    Line(Form, Utf8(Text(Form)));
    for (HWND C = GetWindow(Form, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) {
        wchar_t Class[64] = {};
        GetClassNameW(C, Class, 64);
        if (lstrcmpiW(Class, PROGRESS_CLASSW) == 0)
            Line(C, std::to_string(SendMessageW(C, PBM_GETPOS, 0, 0)));
        else
            Line(C, Utf8(Text(C)));
    }
    return Result;
}

// The end-to-end tests' installer: a Windows program that, when started, writes its own path
// (UTF-8) to "<its path>.opened" and exits. The shell's "open" passes no arguments, so the
// marker's place comes from the program's own location. Written under another name first and
// then renamed, so a reader never sees half a marker. Only kernel32: nothing to go wrong in a
// runtime between the start and the marker.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    wchar_t Self[32768];
    const DWORD N = GetModuleFileNameW(nullptr, Self, 32768 - 16);
    if (N == 0 || N >= 32768 - 16) return 1;
    wchar_t Marker[32768], Partial[32768];
    lstrcpyW(Marker, Self);
    lstrcatW(Marker, L".opened");
    lstrcpyW(Partial, Marker);
    lstrcatW(Partial, L".part");

    char Text[3 * 32768];
    const int Length =
        WideCharToMultiByte(CP_UTF8, 0, Self, static_cast<int>(N), Text, sizeof Text, nullptr, nullptr);
    if (Length <= 0) return 2;
    HANDLE F = CreateFileW(Partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (F == INVALID_HANDLE_VALUE) return 3;
    DWORD Written = 0;
    const BOOL Ok = WriteFile(F, Text, static_cast<DWORD>(Length), &Written, nullptr);
    CloseHandle(F);
    if (!Ok || Written != static_cast<DWORD>(Length)) return 4;
    return MoveFileExW(Partial, Marker, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}

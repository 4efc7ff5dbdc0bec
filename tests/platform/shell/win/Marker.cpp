// A tiny Windows program for the shell's tests: once the file "<its own path>.go" exists (or 30 s
// have passed) it writes "<its own path>.ran" holding its command line and how it was let go.
// The record is written aside and renamed, so a reader never sees half of it.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    std::wstring Self(32768, L'\0');
    Self.resize(GetModuleFileNameW(nullptr, Self.data(), static_cast<DWORD>(Self.size())));
    const std::wstring Go = Self + L".go";
    bool Released = false;
    for (int I = 0; I < 3000 && !(Released = GetFileAttributesW(Go.c_str()) != INVALID_FILE_ATTRIBUTES); ++I)
        Sleep(10);
    const std::wstring Text = std::wstring(Released ? L"released\n" : L"not released\n") + GetCommandLineW();
    const int N = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string Utf8(static_cast<size_t>(N), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Utf8.data(), N, nullptr,
                        nullptr);
    const std::wstring Part = Self + L".part", Ran = Self + L".ran";
    HANDLE F = CreateFileW(Part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (F == INVALID_HANDLE_VALUE) return 1;
    DWORD Written = 0;
    WriteFile(F, Utf8.data(), static_cast<DWORD>(Utf8.size()), &Written, nullptr);
    CloseHandle(F);
    return MoveFileExW(Part.c_str(), Ran.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

// UTF-8 to UTF-16 for the W calls of the trust check.
#pragma once

#include <windows.h>

#include <climits>
#include <string>

namespace trust {

// False when Text is not valid UTF-8 (or holds a NUL, which no file name can).
inline bool Utf8ToWide(const std::string& Text, std::wstring& Out) {
    if (Text.size() > size_t(INT_MAX) || Text.find('\0') != std::string::npos) return false;
    Out.clear();
    if (Text.empty()) return true;
    int N = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), int(Text.size()), nullptr, 0);
    if (N <= 0) return false;
    Out.resize(size_t(N));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), int(Text.size()), Out.data(), N) ==
           N;
}

}  // namespace trust

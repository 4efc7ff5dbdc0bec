// The Windows half of rtl's interface (platform/rtl/Rtl.h, through WinApi.h): what a file is
// identified by, and the UTF-8 <-> UTF-16 helpers that every win/ source uses at the API.
#pragma once

#include <string>

// What the system identifies an open file by.
using THandle = HANDLE;
inline const THandle NoFileHandle = INVALID_HANDLE_VALUE;

// Strict, for names of files: false for bytes that are not UTF-8 and for a NUL, which would
// cut the name short.
bool Utf8ToWide(const std::string& Text, std::wstring& Wide);
// For texts that are shown: what is not UTF-8 becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& Text);
// An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(const std::wstring& Wide);
std::string WideToUtf8(const wchar_t* Wide);  // null: empty

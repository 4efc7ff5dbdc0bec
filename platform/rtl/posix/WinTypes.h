// The stand-in's Win32 base types, declared once for every platform folder: the names and
// widths of the 64-bit Windows headers. Include platform/rtl/WinApi.h, not this file.
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using HANDLE = void*;
using LPSTR = char*;

struct HWND__;
using HWND = HWND__*;  // null is no window
using HINSTANCE = void*;

// The calling convention of callbacks: empty where there is only one.
#define CALLBACK
#define WINAPI

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

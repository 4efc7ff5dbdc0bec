// The Win32 names every platform header builds on.
//   Windows: the real <winsock2.h> and <windows.h>, in that order (winsock2 must come first),
//            lean and without the min/max macros. Include our headers before any system
//            header of Windows, so that these settings hold.
//   POSIX:   the stand-in's base types (platform/rtl/posix/WinTypes.h): BYTE, WORD, DWORD,
//            UINT, WPARAM, LPARAM, LRESULT, LONG_PTR, UINT_PTR, HANDLE, LPSTR, HWND,
//            HINSTANCE, WNDPROC, CALLBACK, WINAPI. Each further Win32 name is declared by the folder that
//            stands in for it (msg: user32, sock: Winsock, shell: ShellExecuteA).
//   Both:    rtl's own platform half of its interface (RtlHandles.h in win/ and posix/): THandle.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
// The class library's DeleteFile (platform/rtl/Rtl.h: a UTF-8 path, true when removed) keeps
// its name; Win32 code calls DeleteFileW by its own name. windows.h is guarded, so the macro
// stays gone for the rest of the unit.
#undef DeleteFile
#include "platform/rtl/win/RtlHandles.h"
#else
#include "platform/rtl/posix/RtlHandles.h"
#include "platform/rtl/posix/WinTypes.h"
#endif

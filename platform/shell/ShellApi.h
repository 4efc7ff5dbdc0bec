// The shell's ShellExecuteA: "open" a file with the program the desktop associates with it.
//   Windows: <shellapi.h>, and ShellExecuteA taking the program's UTF-8 texts: the name is
//            defined to ShellExecuteUtf8 (platform/shell/win/), which calls ShellExecuteW with
//            UTF-16 texts, so a path of any letters opens whatever the ANSI code page. The
//            system header is included first, so its own declaration keeps the name; include
//            <shellapi.h> nowhere after this file expecting the system's ANSI call.
//   POSIX:   the stand-in (platform/shell/posix/Shell32.h) over xdg-open.
//   Both:    SW_*, SE_ERR_* and ShellResult.
#pragma once

#include <cstdint>

#include "platform/rtl/WinApi.h"

#ifdef _WIN32
#include <shellapi.h>
HINSTANCE ShellExecuteUtf8(HWND Owner, const char* Operation, const char* File, const char* Parameters,
                           const char* Directory, int ShowCmd);
#define ShellExecuteA ShellExecuteUtf8
#else
#include "platform/shell/posix/Shell32.h"
#endif

// ShellExecuteA's result as a number: above 32 is success.
inline long ShellResult(HINSTANCE H) {
    return static_cast<long>(reinterpret_cast<intptr_t>(H));
}

// The stand-in's ShellExecuteA and its numbers, with the Windows names. Include
// platform/shell/ShellApi.h, not this file.
#pragma once

#include "platform/rtl/WinApi.h"

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// Results at or below 32 are errors.
constexpr int SE_ERR_FNF = 2;  // the file does not exist
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;  // no program for this verb or file

// Operation null or "open": starts the desktop's opener (xdg-open) for File and returns without
// waiting for it. Parameters and ShowCmd do not apply to an opened document; Directory, when
// given, is the opener's working folder. Returns a value above 32 when the opener was started.
HINSTANCE ShellExecuteA(HWND Owner, const char* Operation, const char* File, const char* Parameters,
                        const char* Directory, int ShowCmd);

// A Windows program started as Windows starts one (a single command line it cuts itself), and
// waited for. Windows tests only.
#pragma once

#include <string>

#include "platform/rtl/WinApi.h"

namespace varkelo::test {

// The exit code of CommandLine's program, or -1 when it could not start; one still running after
// TimeoutMs is ended (exit code 9) so that a hang fails the test instead of stalling it.
inline long RunAndWait(std::wstring CommandLine, DWORD TimeoutMs) {
    STARTUPINFOW Si{};
    Si.cb = sizeof Si;
    PROCESS_INFORMATION Pi{};
    if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi))
        return -1;
    DWORD Code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(Pi.hProcess, TimeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(Pi.hProcess, &Code);
    else
        TerminateProcess(Pi.hProcess, 9);
    CloseHandle(Pi.hThread);
    CloseHandle(Pi.hProcess);
    return static_cast<long>(Code);
}

}  // namespace varkelo::test

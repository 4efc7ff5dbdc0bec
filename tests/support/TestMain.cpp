// The main of every Windows test program. An unhandled exception ends the process at once with
// the exception's code: under Wine a crash would otherwise sit in the debugger, or, with that
// off, often exit with 0 and pass. Standard output is unbuffered, and the crash is named on
// standard error, so a case that dies still shows how far it got.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* E) {
    // Straight to the handle: the crash may have happened inside the C runtime, holding its lock.
    char Line[128];
    const int N = std::snprintf(Line, sizeof Line, "test program crashed: exception 0x%08lx at %p\n",
                                static_cast<unsigned long>(E->ExceptionRecord->ExceptionCode),
                                E->ExceptionRecord->ExceptionAddress);
    DWORD Written = 0;
    if (N > 0)
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), Line, static_cast<DWORD>(N < int(sizeof Line) ? N : int(sizeof Line) - 1),
                  &Written, nullptr);
    TerminateProcess(GetCurrentProcess(), E->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnCrash);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

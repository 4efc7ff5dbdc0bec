// Linked into the updater's test build only: an unhandled exception ends the process at once
// with the exception's code, as in every Windows test program. Under Wine a crash would otherwise
// sit in the debugger, or exit with 0, which the end-to-end cases could not tell from a pass.
#include <windows.h>

namespace {

LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* E) {
    TerminateProcess(GetCurrentProcess(), E->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool Installed = [] {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnCrash);
    return true;
}();

}  // namespace

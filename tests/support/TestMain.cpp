// The main of every Windows test program. An unhandled exception ends the process at once with
// the exception's code: under Wine a crash would otherwise sit in the debugger, or, with that
// off, often exit with 0 and pass.
#include <gtest/gtest.h>
#include <windows.h>

namespace {

LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* E) {
    TerminateProcess(GetCurrentProcess(), E->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnCrash);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

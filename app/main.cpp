// The start: the process's command-line remainder as the platform gives it (POSIX: the arguments
// the shell split and unquoted, joined by blanks; Windows: the full command line cut after the
// program name) is the target path.
#include "app/Unit1.h"

int main(int argc, char** argv) {
    InstallFormsHooks(*Application);
    std::string Remainder = ProcessCommandLineRemainder(argc, argv);
    return WinMain(nullptr, nullptr, Remainder.data(), 1);
}

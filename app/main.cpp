// The POSIX start: the shell has split and unquoted the command line already, so the target
// path is the arguments after the program name joined by blanks.
#include "app/Unit1.h"

int main(int argc, char** argv) {
    InstallFormsHooks(*Application);
    const std::string Remainder = ArgumentsRemainder(argc, argv);
    return WinMain(nullptr, nullptr, Remainder.c_str(), 1);
}

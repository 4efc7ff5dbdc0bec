// The command line's remainder, cut by the start-up code's rule.
#include "platform/rtl/Rtl.h"

// ---- the command line -----------------------------------------------------

std::string CommandLineRemainder(const std::string& CommandLine) {
    // Skips the program's name and the blanks around it: "C:\My App\x.exe" in quotes followed by
    // /s 1 gives /s 1.
    const std::string& S = CommandLine;
    size_t I = 0;
    auto Blank = [&](size_t At) { return At < S.size() && (S[At] == ' ' || S[At] == '\t'); };
    while (Blank(I)) ++I;
    char End = ' ';
    if (I < S.size() && S[I] == '"') {
        // A quoted name runs over spaces to the closing quote.
        End = '"';
        ++I;
    }
    while (I < S.size() && S[I] != End && S[I] != '\t') ++I;
    if (I < S.size() && S[I] == '"') ++I;
    while (Blank(I)) ++I;
    return S.substr(I);
}

// Leaves out Argv[0] and joins with single spaces; quotes the shell removed do not come back.
std::string ArgumentsRemainder(int Argc, const char* const* Argv) {
    std::string Result;
    for (int I = 1; I < Argc; ++I) {
        if (I > 1) Result += ' ';
        Result += Argv[I];
    }
    return Result;
}

// Strips quotes only when one pair encloses everything: "a b" loses them, while "a" "b" keeps all
// four.
std::string UnquotedRemainder(const std::string& Remainder) {
    if (Remainder.size() >= 2 && Remainder.front() == '"' && Remainder.back() == '"' &&
        Remainder.find('"', 1) == Remainder.size() - 1)
        return Remainder.substr(1, Remainder.size() - 2);
    return Remainder;
}

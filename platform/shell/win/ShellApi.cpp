// ShellExecuteA for the program's UTF-8 texts: ShellExecuteW with UTF-16 ones, so a path of any
// letters opens whatever the system's ANSI code page.
#include "platform/shell/ShellApi.h"

#include <string>

#include "platform/rtl/Rtl.h"

namespace {

HINSTANCE Result(long Code) {
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(Code));
}

// Null stays null; the rest must be whole UTF-8, as a name cut or changed would name another file.
bool Wide(const char* Text, std::wstring& Out, const wchar_t*& Arg) {
    Arg = nullptr;
    if (!Text) return true;
    if (!Utf8ToWide(Text, Out)) return false;
    Arg = Out.c_str();
    return true;
}

}  // namespace

HINSTANCE ShellExecuteUtf8(HWND Owner, const char* Operation, const char* File, const char* Parameters,
                           const char* Directory, int ShowCmd) {
    // An empty name would open the current folder in the desktop's file manager.
    if (!File || !*File) return Result(SE_ERR_FNF);
    std::wstring WOperation, WFile, WParameters, WDirectory;
    const wchar_t *Op, *F, *Params, *Dir;
    if (!Wide(File, WFile, F)) return Result(SE_ERR_FNF);
    if (!Wide(Directory, WDirectory, Dir)) return Result(SE_ERR_PNF);
    if (!Wide(Operation, WOperation, Op) || !Wide(Parameters, WParameters, Params))
        return Result(SE_ERR_NOASSOC);
    return ShellExecuteW(Owner, Op, F, Params, Dir, ShowCmd);
}

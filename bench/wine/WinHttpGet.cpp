// varkelo-bench-winhttp HOST PORT PATH FILE: the system's own HTTP stack for the bench beside the
// updater. Fetches http://HOST:PORT/PATH into FILE with WinHTTP in its plain synchronous form.
#include <windows.h>
#include <winhttp.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    HINTERNET Session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET Connection =
        Session ? WinHttpConnect(Session, argv[1], INTERNET_PORT(_wtoi(argv[2])), 0) : nullptr;
    HINTERNET Request =
        Connection ? WinHttpOpenRequest(Connection, L"GET", argv[3], nullptr, nullptr, nullptr, 0) : nullptr;
    if (!Request || !WinHttpSendRequest(Request, nullptr, 0, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(Request, nullptr))
        return 1;
    HANDLE File = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) return 1;
    static char Buf[65536];
    DWORD N = 0, Written = 0;
    while (WinHttpReadData(Request, Buf, sizeof Buf, &N) && N > 0)
        if (!WriteFile(File, Buf, N, &Written, nullptr) || Written != N) return 1;
    CloseHandle(File);
    WinHttpCloseHandle(Request);
    WinHttpCloseHandle(Connection);
    WinHttpCloseHandle(Session);
    return N == 0 ? 0 : 1;
}

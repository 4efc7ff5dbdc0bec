// varkelo-bench-urlmon URL FILE: the system's own download call for the bench beside the
// updater: URLDownloadToFileW, which fetches through urlmon and WinINet.
#include <urlmon.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    return URLDownloadToFileW(nullptr, argv[1], argv[2], 0, nullptr) == S_OK ? 0 : 1;
}

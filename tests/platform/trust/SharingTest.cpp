// While the check holds the file, others may read it, and the shell may start it, but nobody can
// write, rename, replace or delete it; once it lets go they can. A file that someone has open for
// writing is not taken at all.
#include "platform/rtl/WinApi.h"
// first, so that its settings hold for windows.h
#include <gtest/gtest.h>

#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace {

const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

std::wstring Wide(const std::string& S) {
    std::wstring W;
    if (!Utf8ToWide(S, W)) throw std::invalid_argument("not UTF-8: " + S);
    return W;
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the file opens with that access; the error of the open otherwise.
DWORD OpenError(const std::wstring& Path, DWORD Access) {
    HANDLE H =
        CreateFileW(Path.c_str(), Access, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(H);
    return ERROR_SUCCESS;
}

// Whether the system maps the file as a program; started suspended and ended before any of it runs.
bool Starts(const std::wstring& Path) {
    STARTUPINFOW Si{};
    Si.cb = sizeof Si;
    PROCESS_INFORMATION Pi{};
    std::wstring CommandLine = L"\"" + Path + L"\"";
    if (!CreateProcessW(Path.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &Si, &Pi))
        return false;
    TerminateProcess(Pi.hProcess, 0);
    WaitForSingleObject(Pi.hProcess, INFINITE);
    CloseHandle(Pi.hThread);
    CloseHandle(Pi.hProcess);
    return true;
}

}  // namespace

TEST(TrustSharing, OthersCanOnlyReadAndStartTheHeldFile) {
    const std::string Path = F().Scratch("held.exe");
    WriteFileBytes(Path, ReadFile(F().Path("signed.exe")));
    WriteFileBytes(F().Scratch("other.exe"), ReadFile(F().Path("other.exe")));
    const std::wstring Held = Wide(Path), Moved = Wide(F().Scratch("moved.exe")),
                       Other = Wide(F().Scratch("other.exe"));
    {
        THeldFile File(Path);
        ASSERT_TRUE(File.IsOpen());
        TTrustVerdict V = File.Check(F().Policy());
        ASSERT_TRUE(V.Verified) << V.Reason;

        EXPECT_EQ(OpenError(Held, GENERIC_READ), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(OpenError(Held, GENERIC_WRITE), DWORD(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(OpenError(Held, FILE_APPEND_DATA), DWORD(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(OpenError(Held, DELETE), DWORD(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(DeleteFileW(Held.c_str()));
        EXPECT_FALSE(MoveFileExW(Held.c_str(), Moved.c_str(), 0));
        EXPECT_FALSE(MoveFileExW(Other.c_str(), Held.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_TRUE(Starts(Held));  // what ShellExecuteW needs of it

        EXPECT_TRUE(File.Check(F().Policy()).Verified);
        EXPECT_EQ(ReadFile(Path), ReadFile(F().Path("signed.exe")));
    }
    EXPECT_EQ(OpenError(Held, GENERIC_WRITE), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(MoveFileExW(Held.c_str(), Moved.c_str(), 0));
    EXPECT_TRUE(DeleteFileW(Moved.c_str()));
}

TEST(TrustSharing, AFileOpenForWritingIsNotTaken) {
    const std::string Path = F().Scratch("written.exe");
    WriteFileBytes(Path, ReadFile(F().Path("signed.exe")));
    HANDLE Writer = CreateFileW(Wide(Path).c_str(), GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(Writer, INVALID_HANDLE_VALUE);
    {
        THeldFile File(Path);
        EXPECT_FALSE(File.IsOpen());
        TTrustVerdict V = File.Check(F().Policy());
        EXPECT_FALSE(V.Verified);
        EXPECT_EQ(std::string(TrustStepName(V.Step)), TrustStepName(TTrustStep::tsFile)) << V.Reason;
    }
    CloseHandle(Writer);
    THeldFile After(Path);
    EXPECT_TRUE(After.IsOpen());
    EXPECT_TRUE(After.Check(F().Policy()).Verified);
}

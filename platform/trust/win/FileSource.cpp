// The file under check as a HANDLE, opened for reading and shared for reading only: while it is
// open nobody else can write, rename or delete the file, and opening it fails when someone
// already has it open for writing. So the file handed on after the check is the file checked.
#include "platform/trust/internal/FileSource.h"

#include "platform/rtl/Rtl.h"
#include "platform/rtl/WinApi.h"

namespace trust {

namespace {

struct TStamp {
    LARGE_INTEGER Size;
    LARGE_INTEGER LastWrite;
    LARGE_INTEGER Change;
};

bool StampOf(HANDLE H, TStamp& S) {
    FILE_STANDARD_INFO Standard;
    FILE_BASIC_INFO Basic;
    if (!GetFileInformationByHandleEx(H, FileStandardInfo, &Standard, sizeof Standard) ||
        !GetFileInformationByHandleEx(H, FileBasicInfo, &Basic, sizeof Basic))
        return false;
    if (Standard.Directory) return false;
    S.Size = Standard.EndOfFile;
    S.LastWrite = Basic.LastWriteTime;
    S.Change = Basic.ChangeTime;
    return true;
}

class TWinFile : public TFileHandle {
public:
    TWinFile(HANDLE H, const TStamp& Opened, bool Owned = true)
        : FHandle(H), FOpened(Opened), FOwned(Owned) {}
    ~TWinFile() override {
        if (FOwned) CloseHandle(FHandle);
    }
    uint64_t Size() const override { return uint64_t(FOpened.Size.QuadPart); }
    intptr_t Native() const override { return reinterpret_cast<intptr_t>(FHandle); }

    bool ReadExact(uint64_t Offset, unsigned char* P, size_t Length) override {
        while (Length > 0) {
            // The offset goes with each read, so reads on two threads do not share a position.
            OVERLAPPED At{};
            At.Offset = DWORD(Offset & 0xFFFFFFFFu);
            At.OffsetHigh = DWORD(Offset >> 32);
            DWORD Want = Length > (1u << 30) ? (1u << 30) : DWORD(Length);
            DWORD Got = 0;
            if (!ReadFile(FHandle, P, Want, &Got, &At) || Got == 0) return false;  // or it shrank
            P += Got;
            Offset += Got;
            Length -= Got;
        }
        return true;
    }

    bool Unchanged() const override {
        TStamp Now;
        return StampOf(FHandle, Now) && Now.Size.QuadPart == FOpened.Size.QuadPart &&
               Now.LastWrite.QuadPart == FOpened.LastWrite.QuadPart &&
               Now.Change.QuadPart == FOpened.Change.QuadPart;
    }

private:
    HANDLE FHandle;
    TStamp FOpened;
    bool FOwned;
};

}  // namespace

bool FileStampOf(intptr_t Native, TFileStamp& S) {
    HANDLE H = reinterpret_cast<HANDLE>(Native);
    BY_HANDLE_FILE_INFORMATION Info;
    TStamp Times;
    if (!GetFileInformationByHandle(H, &Info) || !StampOf(H, Times)) return false;
    S.Volume = Info.dwVolumeSerialNumber;
    S.Index = (uint64_t(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
    S.Size = uint64_t(Times.Size.QuadPart);
    S.WriteTime = Times.LastWrite.QuadPart;
    S.ChangeTime = Times.Change.QuadPart;
    S.Links = Info.nNumberOfLinks;
    return true;
}

std::unique_ptr<TFileHandle> BorrowFileHandle(intptr_t Native, std::string& Why) {
    const HANDLE H = reinterpret_cast<HANDLE>(Native);
    TStamp St;
    if (GetFileType(H) != FILE_TYPE_DISK || !StampOf(H, St) || St.Size.QuadPart < 0) {
        Why = "not a regular file";
        return nullptr;
    }
    return std::make_unique<TWinFile>(H, St, false);
}

intptr_t NativeHandle(THandle Handle) {
    return reinterpret_cast<intptr_t>(Handle);
}

bool HashWhileWriting() {
    return true;
}

bool HasSystemVerifier() {
    return true;
}

bool WriterBlocksTheShell() {
    return true;
}

std::unique_ptr<TFileHandle> OpenFileHandle(const std::string& Path, std::string& Why) {
    std::wstring Wide;
    if (Path.empty() || !Utf8ToWide(Path, Wide)) {
        Why = "cannot open: not a file name";
        return nullptr;
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; a device or pipe is turned down below.
    HANDLE H = CreateFileW(Wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (H == INVALID_HANDLE_VALUE) {
        Why = "cannot open: error " + std::to_string(GetLastError());
        return nullptr;
    }
    TStamp St;
    if (GetFileType(H) != FILE_TYPE_DISK || !StampOf(H, St) || St.Size.QuadPart < 0) {
        Why = "not a regular file";
        CloseHandle(H);
        return nullptr;
    }
    try {
        return std::make_unique<TWinFile>(H, St);
    } catch (...) {
        CloseHandle(H);
        throw;
    }
}

}  // namespace trust

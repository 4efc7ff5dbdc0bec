// The file under check as the platform opens it: posix/FileSource.cpp over a descriptor,
// win/FileSource.cpp over a HANDLE. The reads ahead and the digest over it are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Rtl.h"
#include "platform/trust/internal/ImageSource.h"

namespace trust {

class TFileHandle {
public:
    virtual ~TFileHandle() = default;
    // The size when it was opened.
    virtual uint64_t Size() const = 0;
    // Exactly Length bytes at Offset, or false. Positional: calls on other threads do not disturb it.
    virtual bool ReadExact(uint64_t Offset, unsigned char* P, size_t Length) = 0;
    // Not grown, cut or written to since it was opened.
    virtual bool Unchanged() const = 0;
    // The platform's handle: the descriptor, or the HANDLE.
    virtual intptr_t Native() const = 0;
};

// What tells one state of a file from another: its identity, size, times and links.
struct TFileStamp {
    uint64_t Volume = 0, Index = 0;  // device and inode, or volume serial and file index
    uint64_t Size = 0;
    int64_t WriteTime = 0;   // nanoseconds, or 100-nanosecond ticks
    int64_t ChangeTime = 0;  // also moved by a rename, a link or a change of times
    uint32_t Links = 0;
    bool OthersMayWrite = false;  // POSIX: group or world write permission
    bool Ours = true;             // POSIX: owned by this process's user
};
// Through the platform's handle (a descriptor, or a HANDLE); false when it cannot be asked.
bool FileStampOf(intptr_t Native, TFileStamp& Stamp);

// A regular file opened for reading, without blocking on whatever else the name may be; on
// Windows others may then read it, but not write, rename or delete it while it is open. Null, with
// the reason, when it is missing, not a regular file, or cannot be read.
std::unique_ptr<TFileHandle> OpenFileHandle(const std::string& Path, std::string& Why);

// The same file through a handle already open (the fresh file that was written), which stays its
// owner's and must outlive the result; null, with the reason, when it is no regular file.
std::unique_ptr<TFileHandle> BorrowFileHandle(intptr_t Native, std::string& Why);

// The platform's handle as the number TFileHandle::Native gives.
intptr_t NativeHandle(THandle Handle);

// Whether the image hash is taken while the installer is written: both platforms. On Windows
// WinVerifyTrust reads and hashes the whole file after our check anyway; measured under Wine, our
// own read and hash is still about a fifth of the check (bench/RESULTS.md), and the file is open
// without sharing from its creation to its naming, so nobody else can write it meanwhile.
bool HashWhileWriting();

// A source that reads through File, which must outlive it.
std::unique_ptr<TImageSource> FileSourceOf(TFileHandle& File);

}  // namespace trust

namespace trust {
// Whether the system has a verifier of its own that a file we accept must pass too: Windows.
bool HasSystemVerifier();
// WinVerifyTrust's verdict on the file open as File, as SystemVerdictAccepts reads it. False,
// with the reason, for anything else. POSIX: true.
bool SystemAccepts(TFileHandle& File, const std::string& Path, bool PinnedAnchors, std::string& Why);
// Whether WinVerifyTrust's Status lets a file through that our own check has passed: S_OK; with
// pinned anchors also a root the system does not know (CERT_E_UNTRUSTEDROOT) or a chain it cannot
// build to one (CERT_E_CHAINING), as the pinned root is ours and in no system store.
bool SystemVerdictAccepts(long Status, bool PinnedAnchors);
// Whether nobody but this user, root (Windows: SYSTEM and the Administrators) can change what
// FileName leads to: every folder from the root down, each link on the way and what it leads
// to. Named: the file once it has the name, which the name must then lead to; null before the
// naming, when the name may still be free. Why: the folder and why not.
bool PathKeepsOthersOut(const std::string& FileName, const TFileHandle* Named, std::string& Why);
#ifdef _WIN32
// The rule for one folder from its security descriptor, its owner and access list: the part of
// the walk that reads no file.
bool DescriptorKeepsOthersOut(void* Descriptor, const std::string& Folder, std::string& Why);
#endif
// Whether the handle that wrote a file keeps the shell from opening it (Windows: its write access
// conflicts with the shell's sharing), so that it must give way to a read-only one.
bool WriterBlocksTheShell();
}  // namespace trust

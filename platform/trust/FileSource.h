// The file under check as the platform opens it: posix/FileSource.cpp over a descriptor,
// win/FileSource.cpp over a HANDLE. The reads ahead and the digest over it are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/trust/ImageSource.h"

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
};
// Through the platform's handle (a descriptor, or a HANDLE); false when it cannot be asked.
bool FileStampOf(intptr_t Native, TFileStamp& Stamp);

// A regular file opened for reading, without blocking on whatever else the name may be; on
// Windows others may then read it, but not write, rename or delete it while it is open. Null, with
// the reason, when it is missing, not a regular file, or cannot be read.
std::unique_ptr<TFileHandle> OpenFileHandle(const std::string& Path, std::string& Why);

// A source that reads through File, which must outlive it.
std::unique_ptr<TImageSource> FileSourceOf(TFileHandle& File);

}  // namespace trust

#ifdef _WIN32
namespace trust {
// WinVerifyTrust's verdict on the file open as File: S_OK, or an untrusted root when the policy
// pins its own anchors. False, with the reason, for anything else.
bool SystemAccepts(TFileHandle& File, const std::string& Path, bool PinnedAnchors, std::string& Why);
// The DER certificates of the system's root store: the anchors when the policy pins none.
std::vector<std::string> SystemRootCertificates();
}  // namespace trust
#endif

// The watcher of the installer's fresh file while it is written (platform/rtl TFreshFileWatcher),
// given to it by the download (TInstallerDownload, Trust.h). It does two things with the bytes as
// they land, in the order written:
//
// It judges the first bytes: as soon as they show that the body cannot be a signed PE image (no
// MZ or PE header, no certificate table, a table too large, one that would not end at the
// announced length, or more bytes than the headers allow), it ends the write by throwing, so the
// transfer stops there and the unnamed file goes. A redirect's body is not judged.
//
// Where the platform hashes while writing (both do), it also takes the image hash: it holds the first
// bytes until the PE headers are in, hashes up to where the certificate table starts, and keeps the
// table, so that the check after the last byte only completes the digest. It vouches for that digest
// only for the file it followed, checked through the very descriptor that wrote it (no reopen by
// name), which nobody but this user could write: POSIX: made without a name, or under an
// unguessable one, mode 0644 whatever the umask, owned by this user, of the size written; Windows:
// open without sharing from its creation, so that no other open of it succeeds. A process of the
// same user can write the file through /proc or a handle it got, within or between our writes,
// and the digest does not see it: such a process is outside what the check defends against (it could
// as well replace the file after the check, before the shell opens it, or write our memory).
// Anything it cannot follow (headers beyond its first bytes, a seek, a digest other than SHA-256)
// makes the check read and hash the whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"

namespace trust {
class TFileHandle;
struct TByteRange;
}  // namespace trust
struct evp_md_ctx_st;  // EVP_MD_CTX

class TImageFollower : public TFreshFileWatcher {
public:
    // Hash: take the image hash as the bytes land; else only judge them.
    explicit TImageFollower(bool Hash);
    ~TImageFollower() override;
    TImageFollower(const TImageFollower&) = delete;
    TImageFollower& operator=(const TImageFollower&) = delete;

    void Created(TReplacingFileStream& Stream) override;
    void Writing(TReplacingFileStream& Stream) override;
    void Written(TReplacingFileStream& Stream, const void* Data, int64_t Count) override;
    void Disturbed(TReplacingFileStream& Stream) override;
    void Finished(std::unique_ptr<TFreshFile> File) override;
    void Ended(TReplacingFileStream& Stream) override;

    // Asked as each body begins: its status and its announced length (-1: none). Unset: judged,
    // length unknown.
    std::function<void(int& Status, int64_t& Length)> Response;

    // The last body's file, written, still open and unnamed; null when none finished, or when the
    // body was cut.
    TFreshFile* File() const { return FFile.get(); }
    // Lets it go (it leaves no trace).
    void Drop() { FFile.reset(); }
    // The write was ended because the body cannot be a signed program; why.
    bool Cut() const;
    const std::string& CutWhy() const;
    // The bytes of the last body written so far.
    uint64_t Written() const;

    // Nothing has gone wrong yet with the hash of the file followed last; otherwise why not.
    bool Following() const;
    const std::string& WhyNot() const;

    // For the check. Vouches: File is the file followed, as written (else why not). Agrees: bytes
    // the check read equal what was written there, where kept. CopyDigest: Ctx takes the digest so
    // far, when Ranges are the ones hashed and its algorithm is the one used.
    bool Vouches(trust::TFileHandle& File, std::string& Why) const;
    bool Agrees(uint64_t Offset, const unsigned char* P, size_t Length) const;
    bool CopyDigest(const std::vector<trust::TByteRange>& Ranges, evp_md_ctx_st* Ctx) const;

private:
    struct TState;
    std::unique_ptr<TState> F;
    std::unique_ptr<TFreshFile> FFile;
    bool FHash;
};

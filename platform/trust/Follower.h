// The image hash of the installer, taken while it is written: a watcher of the fresh file that
// hashes each block as it lands (the very bytes written, in the order written), so that the check
// after the last byte only completes the digest. It holds the first bytes until the PE headers are
// in, hashes up to where the certificate table starts, and keeps the table's bytes.
//
// It vouches for its digest only for the file it followed, as that file is at the check: the same
// identity, size and write time, one link, and no write but ours in between (the file's times and
// size are compared before and after each of our writes); on POSIX also only if no other user may
// write the fresh file, since a write within one tick of the file clock leaves its times as they were.
// Anything else, and anything it cannot follow (headers it cannot read in its first bytes, a seek, a digest
// other than SHA-256), makes the check read and hash the whole file as before: it never turns a file into
// "verified" that the full check would refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Rtl.h"

namespace trust {
class TFileHandle;
struct TByteRange;
}  // namespace trust
struct evp_md_ctx_st;  // EVP_MD_CTX

class TImageFollower : public TFreshFileWatcher {
public:
    TImageFollower();
    ~TImageFollower() override;
    TImageFollower(const TImageFollower&) = delete;
    TImageFollower& operator=(const TImageFollower&) = delete;

    void Created(TReplacingFileStream& Stream) override;
    void Writing(TReplacingFileStream& Stream) override;
    void Written(TReplacingFileStream& Stream, const void* Data, int64_t Count) override;
    void Disturbed(TReplacingFileStream& Stream) override;
    void Committed(TReplacingFileStream& Stream) override;
    void Ended(TReplacingFileStream& Stream) override;

    // Nothing has gone wrong yet with the file followed last; otherwise why not.
    bool Following() const;
    const std::string& WhyNot() const;

    // For the check. Vouches: File, opened after the commit, is the file followed as it was
    // left (else why not). Agrees: bytes the check read equal what was written there, where
    // kept. CopyDigest: Ctx takes the digest so far, when Ranges are the ones hashed and its
    // algorithm is the one used.
    bool Vouches(trust::TFileHandle& File, std::string& Why) const;
    bool Agrees(uint64_t Offset, const unsigned char* P, size_t Length) const;
    bool CopyDigest(const std::vector<trust::TByteRange>& Ranges, evp_md_ctx_st* Ctx) const;

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// While it lives, the fresh files' bytes go to Follower (none: to nobody).
class TFollowing {
public:
    explicit TFollowing(TImageFollower* Follower) { SetFreshFileWatcher(Follower); }
    ~TFollowing() { SetFreshFileWatcher(nullptr); }
    TFollowing(const TFollowing&) = delete;
    TFollowing& operator=(const TFollowing&) = delete;
};

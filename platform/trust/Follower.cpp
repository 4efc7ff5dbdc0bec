#include "platform/trust/Follower.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/trust/FileSource.h"
#include "platform/trust/ImageSource.h"
#include "platform/trust/OpenSslPtr.h"
#include "platform/trust/PeImage.h"

using namespace trust;

namespace {

// The headers of a real installer fit in a few KiB; beyond this the follower gives up.
constexpr size_t MaxHead = 64 << 10;
// As the check itself allows.
constexpr uint64_t MaxCertTable = 2 << 20;

intptr_t NativeOf(THandle H) {
#ifdef _WIN32
    return reinterpret_cast<intptr_t>(H);
#else
    return H;
#endif
}

bool SameStamp(const TFileStamp& A, const TFileStamp& B, bool WithChangeTime) {
    return A.Volume == B.Volume && A.Index == B.Index && A.Size == B.Size && A.WriteTime == B.WriteTime &&
           A.Links == B.Links && (!WithChangeTime || A.ChangeTime == B.ChangeTime);
}

// The first bytes as a source whose end is not known yet: a read past what arrived fails and
// says so, so that too few bytes are told from bad ones.
class THeadSource : public TImageSource {
public:
    explicit THeadSource(const std::string& Head) : FHead(Head) {}
    uint64_t Size() const override { return std::numeric_limits<uint32_t>::max() * uint64_t(4); }
    bool ReadAt(uint64_t Offset, void* Buffer, size_t Length) override {
        if (Offset > FHead.size() || Length > FHead.size() - Offset) {
            Short = true;
            return false;
        }
        if (Length > 0) memcpy(Buffer, FHead.data() + Offset, Length);
        return true;
    }
    bool Digest(const std::vector<TByteRange>&, EVP_MD_CTX*) override { return false; }
    bool Short = false;

private:
    const std::string& FHead;
};

}  // namespace

struct TImageFollower::TState {
    TReplacingFileStream* Stream = nullptr;  // the one followed, while it writes
    bool Broken = true;
    std::string Why = "nothing followed";
    bool Committed = false;
    uint64_t Fed = 0;
    TFileStamp Last;  // after our last write
    std::string Head;
    bool HaveLayout = false;
    TPeLayout Layout;
    std::string Tail;  // the certificate table
    TMdCtx Ctx;

    void Fail(const char* Text) {
        if (!Broken) Why = Text;
        Broken = true;
        Ctx.reset();
    }

    bool Stamp(TReplacingFileStream& S, TFileStamp& Out) {
        try {
            return FileStampOf(NativeOf(S.Handle()), Out);
        } catch (...) {
            return false;
        }
    }

    // Bytes at Pos, in order: the hashed ranges to the digest, the table kept.
    void Take(uint64_t Pos, const unsigned char* P, size_t N) {
        const uint64_t End = Pos + N;
        for (const TByteRange& R : ImageHashRanges(Layout)) {
            const uint64_t From = std::max(Pos, R.Offset), To = std::min(End, R.Offset + R.Length);
            if (From < To && EVP_DigestUpdate(Ctx.get(), P + (From - Pos), size_t(To - From)) != 1)
                return Fail("digest failed");
        }
        if (End > Layout.CertTableOffset) {
            const uint64_t From = std::max(Pos, Layout.CertTableOffset);
            if (End - Layout.CertTableOffset > Layout.CertTableSize)
                return Fail("longer than its headers say");
            Tail.append(reinterpret_cast<const char*>(P) + (From - Pos), size_t(End - From));
        }
    }

    void Feed(const unsigned char* P, size_t N) {
        const uint64_t Pos = Fed;
        Fed += N;
        if (HaveLayout) return Take(Pos, P, N);
        // Until the headers are in, the bytes wait in Head.
        const size_t Held = std::min(N, MaxHead - Head.size());
        Head.append(reinterpret_cast<const char*>(P), Held);
        THeadSource Source(Head);
        std::string Reason;
        if (!ReadPeHeaders(Source, Layout, Reason)) {
            if (!Source.Short) return Fail("headers it cannot follow");
            if (Head.size() == MaxHead) return Fail("headers beyond its first bytes");
            return;
        }
        if (Layout.CertTableSize > MaxCertTable) return Fail("certificate table too large");
        Ctx.reset(EVP_MD_CTX_new());
        if (!Ctx || EVP_DigestInit_ex(Ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("no digest");
        HaveLayout = true;
        Take(0, reinterpret_cast<const unsigned char*>(Head.data()), Head.size());
        if (!Broken && Held < N) Take(Head.size(), P + Held, N - Held);
    }
};

TImageFollower::TImageFollower() : F(std::make_unique<TState>()) {}

TImageFollower::~TImageFollower() = default;

void TImageFollower::Created(TReplacingFileStream& Stream) {
    InitLibcrypto();
    // A new capture (a redirect's answer, say): only the last one counts.
    F = std::make_unique<TState>();
    F->Stream = &Stream;
    F->Broken = false;
    F->Why.clear();
    if (!F->Stamp(Stream, F->Last) || F->Last.Size != 0 || F->Last.Links != 1)
        F->Fail("the fresh file is not what was made");
    // Then another user could write it between our writes within one tick of the file clock.
    else if (F->Last.OthersMayWrite)
        F->Fail("others may write the fresh file");
}

void TImageFollower::Writing(TReplacingFileStream& Stream) {
    if (&Stream != F->Stream || F->Broken) return;
    TFileStamp Now;
    // Since our last write nobody wrote, cut, grew, linked or re-timed it.
    if (!F->Stamp(Stream, Now) || !SameStamp(Now, F->Last, true)) F->Fail("changed between our writes");
}

void TImageFollower::Written(TReplacingFileStream& Stream, const void* Data, int64_t Count) {
    if (&Stream != F->Stream || F->Broken) return;
    try {
        if (Count > 0) F->Feed(static_cast<const unsigned char*>(Data), size_t(Count));
    } catch (...) {
        F->Fail("out of memory");
    }
    if (F->Broken) return;
    if (!F->Stamp(Stream, F->Last) || F->Last.Size != F->Fed || F->Last.Links != 1)
        F->Fail("the file is not what was written");
}

void TImageFollower::Disturbed(TReplacingFileStream& Stream) {
    if (&Stream == F->Stream) F->Fail("not written in order");
}

void TImageFollower::Committed(TReplacingFileStream& Stream) {
    if (&Stream != F->Stream) return;
    F->Stream = nullptr;
    F->Committed = true;
}

void TImageFollower::Ended(TReplacingFileStream& Stream) {
    if (&Stream != F->Stream) return;
    F->Stream = nullptr;
    F->Fail("never put in place");
}

bool TImageFollower::Following() const {
    return !F->Broken;
}

const std::string& TImageFollower::WhyNot() const {
    return F->Why;
}

bool TImageFollower::Vouches(TFileHandle& File, std::string& Why) const {
    const TState& S = *F;
    if (S.Broken) {
        Why = S.Why;
        return false;
    }
    if (!S.Committed || !S.HaveLayout) {
        Why = S.Committed ? "headers never complete" : "not put in place";
        return false;
    }
    TFileStamp Now;
    // The rename moved the change time; identity, size, write time and links did not move.
    if (!FileStampOf(File.Native(), Now) || !SameStamp(Now, S.Last, false) || File.Size() != S.Fed) {
        Why = "not the file as written";
        return false;
    }
    if (S.Fed != S.Layout.CertTableOffset + S.Layout.CertTableSize ||
        S.Tail.size() != S.Layout.CertTableSize) {
        Why = "the certificate table does not end it";
        return false;
    }
    return true;
}

bool TImageFollower::Agrees(uint64_t Offset, const unsigned char* P, size_t Length) const {
    const TState& S = *F;
    auto Compare = [&](uint64_t Start, const std::string& Kept) {
        const uint64_t From = std::max(Offset, Start), To = std::min(Offset + Length, Start + Kept.size());
        return From >= To ||
               memcmp(P + (From - Offset), Kept.data() + (From - Start), size_t(To - From)) == 0;
    };
    return Compare(0, S.Head) && (!S.HaveLayout || Compare(S.Layout.CertTableOffset, S.Tail));
}

bool TImageFollower::CopyDigest(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) const {
    const TState& S = *F;
    if (S.Broken || !S.Ctx || EVP_MD_get_type(EVP_MD_CTX_get0_md(Ctx)) != NID_sha256) return false;
    TPeLayout L = S.Layout;
    L.FileSize = S.Fed;
    const std::vector<TByteRange> Mine = ImageHashRanges(L);
    if (Mine.size() != Ranges.size()) return false;
    for (size_t I = 0; I < Mine.size(); ++I)
        if (Mine[I].Offset != Ranges[I].Offset || Mine[I].Length != Ranges[I].Length) return false;
    return EVP_MD_CTX_copy_ex(Ctx, S.Ctx.get()) == 1;
}

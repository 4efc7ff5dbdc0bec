#include "platform/trust/internal/Follower.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "platform/ossl/Handles.h"
#include "platform/trust/internal/FileSource.h"
#include "platform/trust/internal/ImageSource.h"
#include "platform/trust/internal/PeImage.h"

using namespace ossl;
using namespace trust;

namespace {

// The headers of a real installer fit in a few KiB; beyond this the follower gives up.
constexpr size_t MaxHead = 64 << 10;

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
    bool Broken = true;                      // the hash is not followed (any more)
    std::string Why = "nothing followed";
    bool Judge = true;       // a body that counts: not a redirect's
    int64_t Announced = -1;  // its announced length, -1: none
    bool GaveUp = false;     // headers beyond the first bytes: neither judged nor hashed
    bool IsCut = false;
    std::string CutWhy;
    bool Finished = false;
    uint64_t Fed = 0;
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

    // The body cannot be a signed program: the write ends here.
    [[noreturn]] void Cut(const std::string& Text) {
        IsCut = true;
        CutWhy = Text;
        Fail("cut");
        throw EStreamError("Not a signed program: " + Text);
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
        if (GaveUp) return;
        if (!HaveLayout) {
            // Until the headers are in, the bytes wait in Head.
            const size_t Held = std::min(N, MaxHead - Head.size());
            Head.append(reinterpret_cast<const char*>(P), Held);
            // Even a body shorter than a DOS header shows at once that it is none.
            if (Judge && (Head[0] != 'M' || (Head.size() > 1 && Head[1] != 'Z'))) Cut("no MZ signature");
            THeadSource Source(Head);
            std::string Reason;
            if (!ReadPeHeaders(Source, Layout, Reason)) {
                if (!Source.Short) {
                    if (Judge) Cut(Reason);
                    return Fail("headers it cannot follow");
                }
                if (Head.size() == MaxHead) {
                    GaveUp = true;
                    Fail("headers beyond its first bytes");
                }
                return;
            }
            HaveLayout = true;
            const uint64_t End = Layout.CertTableOffset + Layout.CertTableSize;
            if (Judge && Layout.CertTableSize > MaxCertTableSize) Cut("certificate table too large");
            if (Judge && Announced >= 0 && End != uint64_t(Announced))
                Cut("its certificate table would not end the announced length");
            if (!Broken) {
                Ctx.reset(EVP_MD_CTX_new());
                if (!Ctx || EVP_DigestInit_ex(Ctx.get(), EVP_sha256(), nullptr) != 1) Fail("no digest");
            }
            if (!Broken) Take(0, reinterpret_cast<const unsigned char*>(Head.data()), Head.size());
            if (!Broken && Held < N) Take(Head.size(), P + Held, N - Held);
        } else if (!Broken) {
            Take(Pos, P, N);
        }
        // The table must end the file: a byte beyond it is one too many.
        if (Judge && Fed > Layout.CertTableOffset + Layout.CertTableSize) Cut("longer than its headers say");
    }
};

TImageFollower::TImageFollower(bool Hash) : F(std::make_unique<TState>()), FHash(Hash) {}

TImageFollower::~TImageFollower() = default;

void TImageFollower::Created(TReplacingFileStream& Stream) {
    InitLibcrypto();
    // A new body (a redirect's answer, say): only the last one counts.
    FFile.reset();
    F = std::make_unique<TState>();
    F->Stream = &Stream;
    F->Broken = !FHash;
    F->Why = FHash ? "" : "not hashed while written here";
    int Status = 200;
    int64_t Length = -1;
    if (Response) Response(Status, Length);
    F->Judge = Status < 300 || Status > 399;
    F->Announced = Length;
}

void TImageFollower::Writing(TReplacingFileStream&) {}

void TImageFollower::Written(TReplacingFileStream& Stream, const void* Data, int64_t Count) {
    if (&Stream != F->Stream || F->IsCut) return;
    try {
        if (Count > 0) F->Feed(static_cast<const unsigned char*>(Data), size_t(Count));
    } catch (const std::bad_alloc&) {
        F->Fail("out of memory");
    }
}

void TImageFollower::Disturbed(TReplacingFileStream& Stream) {
    if (&Stream != F->Stream) return;
    F->Judge = false;  // positions are no longer the body's
    F->GaveUp = true;
    F->Fail("not written in order");
}

void TImageFollower::Finished(std::unique_ptr<TFreshFile> File) {
    F->Stream = nullptr;
    if (F->IsCut) return;  // File goes, and takes the junk with it
    F->Finished = true;
    FFile = std::move(File);
}

void TImageFollower::Ended(TReplacingFileStream& Stream) {
    if (&Stream != F->Stream) return;
    F->Stream = nullptr;
    F->Fail("never finished");
}

bool TImageFollower::Cut() const {
    return F->IsCut;
}

const std::string& TImageFollower::CutWhy() const {
    return F->CutWhy;
}

uint64_t TImageFollower::Written() const {
    return F->Fed;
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
    if (!S.Finished || !FFile || !S.HaveLayout) {
        Why = S.Finished ? "headers never complete" : "not finished";
        return false;
    }
    if (!FFile || File.Native() != NativeHandle(FFile->Handle())) {
        Why = "not the descriptor that wrote it";
        return false;
    }
    TFileStamp Now;
    // Only we could have written it: no one else may, and it is the size we wrote.
    if (!FileStampOf(File.Native(), Now) || Now.Size != S.Fed || File.Size() != S.Fed) {
        Why = "not the file as written";
        return false;
    }
    if (Now.OthersMayWrite || !Now.Ours) {
        Why = "others may write the fresh file";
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

// The checks as the updater and the tests make them on files: a file held open by name, and the
// installer's download, checked through the handle that wrote it and named only once verified.
#include <openssl/evp.h>

#include <memory>

#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "platform/trust/internal/Check.h"
#include "platform/trust/internal/FileSource.h"
#include "platform/trust/internal/Follower.h"
#include "platform/trust/internal/ImageSource.h"

using namespace trust;

namespace {

// The held file, with the follower's digest standing in for reading it all when the follower
// vouches for this very file and every byte the check reads agrees with what was written.
class TFollowedSource : public TImageSource {
public:
    TFollowedSource(TImageSource& Inner, TFileHandle& File, const TImageFollower& Follower)
        : FInner(Inner), FFile(File), FFollower(Follower) {}
    uint64_t Size() const override { return FInner.Size(); }
    bool ReadAt(uint64_t Offset, void* Buffer, size_t Length) override {
        if (!FInner.ReadAt(Offset, Buffer, Length)) return false;
        if (!FFollower.Agrees(Offset, static_cast<const unsigned char*>(Buffer), Length)) FDisagrees = true;
        return true;
    }
    bool Digest(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) override {
        std::string Why;
        if (!FDisagrees && FFollower.Vouches(FFile, Why) && FFollower.CopyDigest(Ranges, Ctx) &&
            FFile.Unchanged()) {
            Used = true;
            return true;
        }
        // Start afresh: the context may hold a partial copy.
        if (EVP_DigestInit_ex(Ctx, EVP_MD_CTX_get0_md(Ctx), nullptr) != 1) return false;
        return FInner.Digest(Ranges, Ctx);
    }
    bool Used = false;

private:
    TImageSource& FInner;
    TFileHandle& FFile;
    const TImageFollower& FFollower;
    bool FDisagrees = false;
};

// The check through File, which Path names for the system's own verifier. OpenWhy: why there is
// no File.
TTrustVerdict CheckThrough(TFileHandle* File, const std::string& OpenWhy, const std::string& Path,
                           const TTrustPolicy& Policy, const TImageFollower* Follower) {
    std::unique_ptr<TImageSource> Source;
    std::unique_ptr<TFollowedSource> Followed;
    std::string Why = OpenWhy;
    try {
        if (File) Source = FileSourceOf(*File);
        if (Source && Follower) Followed = std::make_unique<TFollowedSource>(*Source, *File, *Follower);
    } catch (...) {
        Source.reset();
        Followed.reset();
        Why = "cannot read";
    }
    TTrustVerdict V = GuardedCheck(Followed ? Followed.get() : Source.get(), Why, Policy);
    V.Followed = Followed && Followed->Used;
    if (V.Verified && HasSystemVerifier()) {
        std::string Refusal;
        bool Accepted = false;
        try {
            Accepted = SystemAccepts(*File, Path, !Policy.AnchorsPem.empty(), Refusal);
        } catch (...) {
            Refusal = "the system's check failed";
        }
        if (!Accepted) {
            V.Verified = false;
            V.Step = TTrustStep::tsSystem;
            V.Reason = Refusal;
        }
    }
    return V;
}

TTrustVerdict Refused(TTrustStep Step, std::string Why) {
    TTrustVerdict V;
    V.Step = Step;
    V.Reason = std::move(Why);
    return V;
}

}  // namespace

THeldFile::THeldFile(const std::string& Path) : FPath(Path) {
    try {
        FFile = OpenFileHandle(Path, FWhy);
    } catch (...) {
        FFile.reset();
        FWhy = "cannot open";
    }
}

THeldFile::~THeldFile() = default;

TTrustVerdict THeldFile::Check(const TTrustPolicy& Policy) {
    return CheckThrough(FFile.get(), FWhy, FPath, Policy, nullptr);
}

struct TInstallerDownload::TState {
    explicit TState(bool Hash) : Follower(Hash) {}
    TImageFollower Follower;
    std::unique_ptr<TFileHandle> Held;  // the named file, reopened for the hand-over
};

TInstallerDownload::TInstallerDownload(bool Hash) : F(std::make_unique<TState>(Hash && HashWhileWriting())) {}

TInstallerDownload::~TInstallerDownload() = default;

TFreshFileWatcher* TInstallerDownload::Watcher() {
    return &F->Follower;
}

void TInstallerDownload::SetResponse(std::function<void(int& Status, int64_t& Length)> Response) {
    F->Follower.Response = std::move(Response);
}

bool TInstallerDownload::Cut() const {
    return F->Follower.Cut();
}

std::string TInstallerDownload::CutWhy() const {
    return F->Follower.CutWhy();
}

uint64_t TInstallerDownload::Written() const {
    return F->Follower.Written();
}

void TInstallerDownload::Discard() {
    F->Follower.Drop();
}

TTrustVerdict TInstallerDownload::CheckAndName(const TTrustPolicy& Policy) {
    TImageFollower& Follower = F->Follower;
    TFreshFile* File = Follower.File();
    if (!File) return Refused(TTrustStep::tsFile, Follower.Cut() ? "cut: " + Follower.CutWhy() : "no body");
    TTrustVerdict V;
    try {
        std::string Why;
        std::unique_ptr<TFileHandle> Writer = BorrowFileHandle(NativeHandle(File->Handle()), Why);
        V = CheckThrough(Writer.get(), Why, File->FileName(), Policy, &Follower);
        if (!V.Verified) {
            Follower.Drop();
            return V;
        }
        // The shell opens it by name: nobody else may change what the name leads to, before the
        // naming and once it holds.
        if (!PathKeepsOthersOut(File->FileName(), nullptr, Why)) {
            Follower.Drop();
            return Refused(TTrustStep::tsFile, Why);
        }
        // Only now does the file get its name, through the handle that wrote it.
        File->Name();
        if (!PathKeepsOthersOut(File->FileName(), Writer.get(), Why)) {
            Follower.Drop();
            return Refused(TTrustStep::tsFile, Why);
        }
        if (!WriterBlocksTheShell()) return V;
        // Windows: the writer's handle keeps the shell out; a read-only one that denies writing
        // takes its place, and the name must still hold the very file checked.
        TFileStamp Before, After;
        const bool Stamped = FileStampOf(Writer->Native(), Before);
        const std::string Path = File->FileName();
        Writer.reset();
        Follower.Drop();
        F->Held = OpenFileHandle(Path, Why);
        if (!Stamped || !F->Held || !FileStampOf(F->Held->Native(), After) || After.Volume != Before.Volume ||
            After.Index != Before.Index || After.Size != Before.Size || After.WriteTime != Before.WriteTime ||
            After.ChangeTime != Before.ChangeTime) {
            F->Held.reset();
            return Refused(TTrustStep::tsFile, "not the file checked at the hand-over");
        }
        return V;
    } catch (...) {
        Follower.Drop();
        return Refused(TTrustStep::tsFile, "cannot give the file its name");
    }
}

TTrustVerdict CheckPublisherSignature(const std::string& Path, const TTrustPolicy& Policy) {
    THeldFile File(Path);
    return File.Check(Policy);
}

TTrustVerdict CheckPublisherSignature(const unsigned char* Data, size_t Size, const TTrustPolicy& Policy) {
    TMemorySource Source(Data ? Data : reinterpret_cast<const unsigned char*>(""), Data ? Size : 0);
    return GuardedCheck(&Source, "", Policy);
}

bool VerifyPublisherSignature(const std::string& Path, const TTrustPolicy& Policy) {
    return CheckPublisherSignature(Path, Policy).Verified;
}

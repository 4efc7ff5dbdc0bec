// The portable half of the replacing stream and its fresh file; making, naming and removing
// the file are the platform's (posix/, win/).
#include "platform/rtl/FreshFile.h"

#include <atomic>
#include <chrono>
#include <random>

#include "platform/rtl/internal/Seam.h"

// ---- the replacing stream and its fresh file -------------------------------

std::string FreshNameBeside(const std::string& FileName, unsigned Try) {
    static std::atomic<uint64_t> Counter{0};
    // Process id, counter and try number sit in separate bit ranges: process 5, counter 2, try 1
    // gives 0000000500020001 before the random bits are mixed in.
    uint64_t Bits = (CurrentProcessId() << 32) ^ (Counter++ << 16) ^ Try;
    try {
        std::random_device R;
        Bits ^= (static_cast<uint64_t>(R()) << 32) | R();
    } catch (const std::exception&) {
        // random_device may throw where no source is available; the clock then varies the name
        // instead.
        Bits ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return FileName.substr(0, FolderPartLength(FileName)) +
           Format(".~%016llx.part", static_cast<unsigned long long>(Bits));
}

TFreshFile::TFreshFile(const std::string& FileName, bool Replace, bool Kept)
    : FFileName(FileName), FReplace(Replace), FKept(Kept) {
    // What a killed process left beside FileName goes first.
    if (Kept) SweepStaleFreshFiles(FileName);
    THandle H;
    // On this path FFreshName stays empty, which is how FreshName tells that the file has no name.
    if (Kept && OpenUnnamedBeside(FileName, H)) {
        FFile = std::make_unique<TFileStream>(H, FileName);
        return;
    }
    // A name that cannot be created costs one try, and the next try builds a different one; the
    // loop ends at the first file opened.
    for (unsigned Try = 0; Try < FreshNameTries && !FFile; ++Try) {
        const std::string Fresh = FreshNameBeside(FileName, Try);
        if (OpenFreshNamed(Fresh, Kept, H)) {
            FFreshName = Fresh;
            FFile = std::make_unique<TFileStream>(H, Fresh);
        }
    }
    if (!FFile) CannotCreate();
}

void TFreshFile::CannotCreate() const {
    throw EFCreateError(Format("Cannot create file %s", FFileName.c_str()));
}

TReplacingFileStream::TReplacingFileStream(const std::string& FileName, TFreshFileWatcher* Watcher)
    : FFileName(FileName), FWatcher(Watcher) {
    bool Replace = false;
    if (!MayReplace(FileName, Replace)) CannotCreate();
    // Having a watcher is what makes the fresh file a kept one.
    FFresh = std::make_unique<TFreshFile>(FileName, Replace, Watcher != nullptr);
    if (FWatcher) FWatcher->Created(*this);
}

TReplacingFileStream::~TReplacingFileStream() {
    if (FWatcher) FWatcher->Ended(*this);
}

const std::string& TReplacingFileStream::FreshName() const {
    // Static, because the caller gets a reference that must outlive this call.
    static const std::string None;
    return FFresh ? FFresh->FreshName() : None;
}

int64_t TReplacingFileStream::Write(const void* Buffer, int64_t Count) {
    // Fetched before the watcher is told, so a write after Commit throws without the watcher
    // hearing of it.
    TFileStream& F = File();
    if (FWatcher) FWatcher->Writing(*this);
    const int64_t Done = F.Write(Buffer, Count);
    if (FWatcher) FWatcher->Written(*this, Buffer, Done);
    return Done;
}

int64_t TReplacingFileStream::Seek(int64_t Offset, int Origin) {
    TFileStream& F = File();
    // Asking for the position moves nothing.
    if (FWatcher && !(Offset == 0 && Origin == 1)) FWatcher->Disturbed(*this);
    return F.Seek(Offset, Origin);
}

void TReplacingFileStream::SetSize(int64_t NewSize) {
    TFileStream& F = File();
    if (FWatcher) FWatcher->Disturbed(*this);
    F.SetSize(NewSize);
}

void TReplacingFileStream::Restart() {
    TFileStream& F = File();
    // Works on the file directly, since this stream's own SetSize and Seek would report Disturbed
    // before the watcher gets Created.
    F.SetSize(0);
    F.Seek(0, 0);
    if (FWatcher) FWatcher->Created(*this);
}

void TReplacingFileStream::Commit() {
    if (!FFresh) CannotCreate();
    // Emptying FFresh first makes Commit single-use: even if a later step throws, a second Commit
    // fails, and the local owner ends the fresh file on the way out.
    std::unique_ptr<TFreshFile> Fresh = std::move(FFresh);
    if (FWatcher) {
        FWatcher->Finished(std::move(Fresh));
        return;
    }
    Fresh->CloseAndRename();
}

void TReplacingFileStream::CannotCreate() const {
    throw EFCreateError(Format("Cannot create file %s", FFileName.c_str()));
}

TFileStream& TReplacingFileStream::File() {
    // FFresh is null once Commit has taken it, so reading, writing, seeking, resizing, Restart and
    // Handle all end here from then on.
    if (!FFresh) throw EStreamError("Invalid stream operation");
    return FFresh->Stream();
}

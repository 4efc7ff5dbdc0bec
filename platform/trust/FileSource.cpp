// The file under check, read through the platform's handle (posix/ and win/ supply the reads).
// The digest reads ahead on a second thread into a small ring of buffers, so reading and hashing
// overlap and memory stays about 1 MiB for any file size.
#include "platform/trust/internal/FileSource.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace trust {

namespace {

constexpr size_t ChunkSize = 256 << 10;
constexpr size_t RingSlots = 4;

class TFileSource : public TImageSource {
public:
    explicit TFileSource(TFileHandle& File) : FFile(File), FSize(File.Size()) {}
    uint64_t Size() const override { return FSize; }

    bool ReadAt(uint64_t Offset, void* Buffer, size_t Length) override {
        if (Offset > FSize || Length > FSize - Offset) return false;
        auto* P = static_cast<unsigned char*>(Buffer);
        if (!FFile.ReadExact(Offset, P, Length)) return false;
        FReads.push_back({Offset, std::string(reinterpret_cast<char*>(P), Length)});
        return true;
    }

    bool Digest(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) override {
        for (const TByteRange& R : Ranges)
            if (R.Offset > FSize || R.Length > FSize - R.Offset) return false;
        bool Ok;
        try {
            Ok = DigestAhead(Ranges, Ctx);
        } catch (const std::system_error&) {  // no thread to spare: read and hash in turn
            Ok = DigestInTurn(Ranges, Ctx);
        }
        // The digest is the last read of a check: the file must still be the one that was opened.
        return Ok && FFile.Unchanged();
    }

private:
    struct TRead {
        uint64_t Offset;
        std::string Bytes;
    };
    TFileHandle& FFile;
    uint64_t FSize;
    std::vector<TRead> FReads;  // what ReadAt gave, so that the digest sees the same bytes

    // Bytes read a second time must be the bytes read the first time, or the headers checked
    // would not be the headers hashed.
    bool SameAsBefore(uint64_t Offset, const unsigned char* P, size_t Length) const {
        for (const TRead& R : FReads) {
            uint64_t From = std::max(Offset, R.Offset);
            uint64_t To = std::min(Offset + Length, R.Offset + R.Bytes.size());
            if (From < To &&
                memcmp(P + (From - Offset), R.Bytes.data() + (From - R.Offset), size_t(To - From)) != 0)
                return false;
        }
        return true;
    }

    bool DigestInTurn(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) {
        std::vector<unsigned char> Buffer(ChunkSize);
        for (const TByteRange& R : Ranges) {
            for (uint64_t Done = 0; Done < R.Length;) {
                size_t N = size_t(std::min<uint64_t>(ChunkSize, R.Length - Done));
                if (!FFile.ReadExact(R.Offset + Done, Buffer.data(), N)) return false;
                if (!SameAsBefore(R.Offset + Done, Buffer.data(), N)) return false;
                if (EVP_DigestUpdate(Ctx, Buffer.data(), N) != 1) return false;
                Done += N;
            }
        }
        return true;
    }

    struct TSlot {
        std::vector<unsigned char> Data;
        size_t Length = 0;
        bool Full = false;
    };

    bool DigestAhead(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) {
        std::array<TSlot, RingSlots> Ring;
        for (TSlot& S : Ring) S.Data.resize(ChunkSize);
        std::mutex Lock;
        std::condition_variable Changed;
        bool ReadFailed = false, ReaderDone = false, Stop = false;

        auto Reader = [&] {
            size_t Slot = 0;
            bool Ok = true;
            for (const TByteRange& R : Ranges) {
                for (uint64_t Done = 0; Ok && Done < R.Length;) {
                    TSlot& S = Ring[Slot];
                    {
                        std::unique_lock<std::mutex> G(Lock);
                        Changed.wait(G, [&] { return !S.Full || Stop; });
                        if (Stop) return;
                    }
                    size_t N = size_t(std::min<uint64_t>(ChunkSize, R.Length - Done));
                    Ok = FFile.ReadExact(R.Offset + Done, S.Data.data(), N) &&
                         SameAsBefore(R.Offset + Done, S.Data.data(), N);
                    std::lock_guard<std::mutex> G(Lock);
                    if (!Ok) break;
                    S.Length = N;
                    S.Full = true;
                    Changed.notify_all();
                    Slot = (Slot + 1) % RingSlots;
                    Done += N;
                }
            }
            std::lock_guard<std::mutex> G(Lock);
            ReadFailed = !Ok;
            ReaderDone = true;
            Changed.notify_all();
        };
        std::thread Worker(Reader);

        bool Ok = true;
        size_t Slot = 0;
        for (;;) {
            TSlot& S = Ring[Slot];
            {
                std::unique_lock<std::mutex> G(Lock);
                Changed.wait(G, [&] { return S.Full || ReaderDone; });
                if (!S.Full) {  // the reader has finished and left nothing more
                    Ok = !ReadFailed;
                    break;
                }
            }
            if (EVP_DigestUpdate(Ctx, S.Data.data(), S.Length) != 1) {
                Ok = false;
                break;
            }
            std::lock_guard<std::mutex> G(Lock);
            S.Full = false;
            Changed.notify_all();
            Slot = (Slot + 1) % RingSlots;
        }
        {
            std::lock_guard<std::mutex> G(Lock);
            Stop = true;
            Changed.notify_all();
        }
        Worker.join();
        return Ok;
    }
};

// A source that owns the handle it reads through.
class TOwningFileSource : public TFileSource {
public:
    explicit TOwningFileSource(std::unique_ptr<TFileHandle> File)
        : TFileSource(*File), FOwned(std::move(File)) {}

private:
    std::unique_ptr<TFileHandle> FOwned;
};

}  // namespace

std::unique_ptr<TImageSource> FileSourceOf(TFileHandle& File) {
    return std::make_unique<TFileSource>(File);
}

std::unique_ptr<TImageSource> OpenFileSource(const std::string& Path, std::string& Why) {
    std::unique_ptr<TFileHandle> File = OpenFileHandle(Path, Why);
    if (!File) return nullptr;
    return std::make_unique<TOwningFileSource>(std::move(File));
}

}  // namespace trust

// Where the bytes of the file under check come from: the file itself, read piecewise, or a
// buffer already in memory. Reads are exact: a short read is a failure.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trust {

struct TByteRange {
    uint64_t Offset;
    uint64_t Length;
};

class TImageSource {
public:
    virtual ~TImageSource() = default;
    virtual uint64_t Size() const = 0;
    // Exactly Length bytes at Offset, or false.
    virtual bool ReadAt(uint64_t Offset, void* Buffer, size_t Length) = 0;
    // Feeds the ranges, in order, to the digest; memory use does not grow with their lengths.
    // False also when a byte differs from what ReadAt gave for it, or the file changed since it
    // was opened.
    virtual bool Digest(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) = 0;
};

class TMemorySource : public TImageSource {
public:
    TMemorySource(const unsigned char* Data, size_t Size) : FData(Data), FSize(Size) {}
    uint64_t Size() const override { return FSize; }
    bool ReadAt(uint64_t Offset, void* Buffer, size_t Length) override;
    bool Digest(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) override;

private:
    const unsigned char* FData;
    size_t FSize;
};

// Opens a regular file for reading; null (with the reason) when it is missing, not a regular
// file, or cannot be read.
std::unique_ptr<TImageSource> OpenFileSource(const std::string& Path, std::string& Why);

}  // namespace trust

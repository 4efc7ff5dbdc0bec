// The parts of a PE file that the signature check needs: where the checksum field, the
// certificate-table entry and the certificate table are, every one checked against the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/trust/internal/ImageSource.h"

namespace trust {

// A PE file's little-endian fields.
inline uint16_t Get16(const unsigned char* P) {
    return uint16_t(P[0] | (P[1] << 8));
}
inline uint32_t Get32(const unsigned char* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}
// Offset + Length lies within Size, computed so that it cannot wrap.
inline bool Within(uint64_t Offset, uint64_t Length, uint64_t Size) {
    return Offset <= Size && Length <= Size - Offset;
}

// The largest certificate table the check reads, and so the largest a download may announce: real
// signatures, chains and timestamps included, are a few KiB; this leaves room for many nested ones
// and still bounds what a hostile file can make us hold.
constexpr uint64_t MaxCertTableSize = 2 << 20;

struct TPeLayout {
    uint64_t FileSize = 0;
    uint64_t ChecksumOffset = 0;   // 4 bytes, not covered by the signature
    uint64_t CertEntryOffset = 0;  // the certificate-table data directory entry, 8 bytes
    uint64_t CertTableOffset = 0;  // the table runs from here to the end of the file
    uint64_t CertTableSize = 0;
};

// The headers and the certificate-table entry alone, whatever follows them; false, with the
// reason, unless they are sound.
bool ReadPeHeaders(TImageSource& Source, TPeLayout& Layout, std::string& Why);

// False, with the reason, unless the headers are sound and a certificate table ends the file.
bool ReadPeLayout(TImageSource& Source, TPeLayout& Layout, std::string& Why);

// The ranges the Authenticode image hash covers: all of the file but the checksum field, the
// certificate-table entry and the table itself.
std::vector<TByteRange> ImageHashRanges(const TPeLayout& Layout);

}  // namespace trust

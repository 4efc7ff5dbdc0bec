/*
 * Serves reads and digests from a block of memory, testing each range against FSize by subtraction
 * so that an offset near 2^64 cannot wrap round.
 */
#include <cstring>

#include "platform/trust/internal/ImageSource.h"

namespace trust {

bool TMemorySource::ReadAt(uint64_t Offset, void* Buffer, size_t Length) {
    if (Offset > FSize || Length > FSize - Offset) return false;
    if (Length > 0) memcpy(Buffer, FData + Offset, Length);
    return true;
}

// On false, Ctx may already hold earlier ranges and must be dropped.
bool TMemorySource::Digest(const std::vector<TByteRange>& Ranges, EVP_MD_CTX* Ctx) {
    for (const TByteRange& R : Ranges) {
        if (R.Offset > FSize || R.Length > FSize - R.Offset) return false;
        if (R.Length > 0 && EVP_DigestUpdate(Ctx, FData + R.Offset, size_t(R.Length)) != 1) return false;
    }
    return true;
}

}  // namespace trust

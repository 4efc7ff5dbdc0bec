// The file version of a PE image: the fixed part (VS_FIXEDFILEINFO) of its one version resource
// (RT_VERSION, VS_VERSION_INFO), found through the resource directory. Every offset and length
// read comes from the file and is checked against it before use; the walk has a fixed depth.
#pragma once

#include <cstdint>
#include <string>

#include "platform/trust/internal/ImageSource.h"

namespace trust {

struct TVersionRead {
    enum TOutcome { Found, Absent, Malformed };
    TOutcome Outcome = Malformed;
    uint64_t Version = 0;  // dwFileVersionMS in the high half, dwFileVersionLS in the low one
    std::string Why;       // Absent or Malformed: what is missing or wrong
};

// Reads only through Source.ReadAt, and only bytes before End: a signed file's version must come
// from the part its signature covers, not from its certificate table. Never throws but for
// std::bad_alloc.
TVersionRead ReadFileVersion(TImageSource& Source, uint64_t End);

}  // namespace trust

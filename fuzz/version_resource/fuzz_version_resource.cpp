// libFuzzer target: any bytes, read for the file version of their version resource, whole and with
// the end of what may be read moved inside them. The seeds are varkelo-mkpe's images with sound
// and broken version resources (make_seeds.sh).
#include <cstddef>
#include <cstdint>

#include "platform/trust/internal/ImageSource.h"
#include "platform/trust/internal/VersionResource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    trust::TMemorySource Source(Data, Size);
    const trust::TVersionRead Whole = trust::ReadFileVersion(Source, UINT64_MAX);
    if (Whole.Outcome != trust::TVersionRead::Found && Whole.Why.empty()) __builtin_trap();
    // A limit inside the bytes never finds what the whole did not.
    const trust::TVersionRead Part = trust::ReadFileVersion(Source, Size / 2);
    if (Part.Outcome == trust::TVersionRead::Found &&
        (Whole.Outcome != trust::TVersionRead::Found || Whole.Version != Part.Version))
        __builtin_trap();
    return 0;
}

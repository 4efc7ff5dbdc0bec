// libFuzzer target: any bytes, checked as a downloaded file would be, against the root that
// signed the seed corpus, so that mutations of real signatures get deep into the check.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/trust/internal/Der.h"
#include "platform/trust/Trust.h"

namespace {

const TTrustPolicy& Policy() {
    static const TTrustPolicy P = [] {
        std::ifstream In(VARKELO_FUZZ_ANCHORS, std::ios::binary);
        std::ostringstream Pem;
        Pem << In.rdbuf();
        return TTrustPolicy{"test publisher", Pem.str()};
    }();
    return P;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TTrustVerdict V = CheckPublisherSignature(Data, Size, Policy());
    if (V.Verified && V.Step != TTrustStep::tsNone) __builtin_trap();
    trust::DerWellFormed(Data, Size);
    return 0;
}

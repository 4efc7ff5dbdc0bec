#include "platform/trust/Trust.h"

TTrustVerdict CheckPublisherSignature(const std::string&, const TTrustPolicy&) {
    TTrustVerdict V;
    V.Reason = "not implemented";
    return V;
}

TTrustVerdict CheckPublisherSignature(const unsigned char*, size_t, const TTrustPolicy&) {
    TTrustVerdict V;
    V.Reason = "not implemented";
    return V;
}

bool VerifyPublisherSignature(const std::string& Path, const TTrustPolicy& Policy) {
    return CheckPublisherSignature(Path, Policy).Verified;
}

const char* TrustStepName(TTrustStep) { return "file"; }

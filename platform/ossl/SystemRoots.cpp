/*
 * Builds the ServerAuth anchors on the first call and reuses them.
 */
#include "platform/ossl/SystemRoots.h"

namespace ossl {

bool AddSystemRoots(x509_store_st* Store) {
    static const TSystemAnchors System(TRootUse::ServerAuth);
    return System.AddTo(Store);
}

}  // namespace ossl

#include "platform/tls/Roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/trust/FileSource.h"

namespace tls {

bool AddSystemRoots(X509_STORE* Store) {
    // The same reader of the ROOT store that the signature check uses for its anchors.
    for (const std::string& Der : trust::SystemRootCertificates()) {
        const auto* P = reinterpret_cast<const unsigned char*>(Der.data());
        X509* Cert = d2i_X509(nullptr, &P, static_cast<long>(Der.size()));
        if (!Cert) continue;
        X509_STORE_add_cert(Store, Cert);
        X509_free(Cert);
    }
    ERR_clear_error();
    return true;
}

}  // namespace tls

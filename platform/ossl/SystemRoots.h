// The system's trust anchors: what a signature policy that pins none trusts, and the https
// check too when the build pins no roots for it.
#pragma once

#include <string>
#include <vector>

struct x509_store_st;  // X509_STORE

namespace ossl {

// What the roots are asked to vouch for. Windows takes only those the store lets serve that use,
// never a disabled one nor anything in its Disallowed store; POSIX keeps no uses per root.
enum class TRootUse { ServerAuth, CodeSigning };
// The system's trust anchors, read once. Windows: the certificates of its root store
// (libcrypto's built-in paths mean nothing there). POSIX: libcrypto's default file and folder at
// the paths built into it, never its default lookups, which would let SSL_CERT_FILE and
// SSL_CERT_DIR in our environment choose the anchors.
class TSystemAnchors {
public:
    explicit TSystemAnchors(TRootUse Use);
    // False when no store could be set up.
    bool AddTo(x509_store_st* Store) const;

private:
    std::vector<std::string> FDer;
};

// The system's roots for servers, read once, added to Store. False when no store could be set
// up.
bool AddSystemRoots(x509_store_st* Store);

}  // namespace ossl

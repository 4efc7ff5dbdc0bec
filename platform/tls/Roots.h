// The system's roots for the session's store (internal to platform/tls).
//   Windows: the ROOT certificate store, read through the trust check's reader of it.
//   POSIX:   libcrypto's built-in default file and folder, never SSL_CERT_FILE/SSL_CERT_DIR of
//            the environment, which would let whoever starts the program pick the roots.
#pragma once

#include <openssl/x509_vfy.h>

namespace tls {

// Adds them to Store; a root that libcrypto cannot read is left out. False when none could be
// reached at all.
bool AddSystemRoots(X509_STORE* Store);

}  // namespace tls

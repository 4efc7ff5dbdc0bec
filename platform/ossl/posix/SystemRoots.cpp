/*
 * Gives the store two lookups, so roots come from libcrypto's built-in certificate file and folder
 * rather than from FDer.
 */
#include "platform/ossl/SystemRoots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace ossl {

TSystemAnchors::TSystemAnchors(TRootUse) {}

bool TSystemAnchors::AddTo(X509_STORE* S) const {
    X509_LOOKUP* File = X509_STORE_add_lookup(S, X509_LOOKUP_file());
    X509_LOOKUP* Dir = X509_STORE_add_lookup(S, X509_LOOKUP_hash_dir());
    if (!File || !Dir) return false;
    // Either may be missing.
    X509_LOOKUP_load_file(File, X509_get_default_cert_file(), X509_FILETYPE_PEM);
    X509_LOOKUP_add_dir(Dir, X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    // A missing file leaves errors queued, which a later reader of the queue could misattribute.
    ERR_clear_error();
    return true;
}

}  // namespace ossl

// Owning handles for the OpenSSL objects that the signature check and the TLS session use.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace ossl {

// Before libcrypto's first use: no configuration file (whose name an environment variable
// could pick, and which could load other providers or change the defaults of the checks) and no
// error texts (nothing shows them; they cost memory). Later calls change nothing.
inline void InitLibcrypto() {
    OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

template <class T, void (*Free)(T*)>
struct TFreeWith {
    void operator()(T* P) const { Free(P); }
};

inline void FreeX509Stack(STACK_OF(X509) * S) {
    sk_X509_pop_free(S, X509_free);
}
inline void FreeOpenSsl(unsigned char* P) {
    OPENSSL_free(P);
}

using TPkcs7 = std::unique_ptr<PKCS7, TFreeWith<PKCS7, PKCS7_free>>;
using TX509 = std::unique_ptr<X509, TFreeWith<X509, X509_free>>;
using TX509Stack = std::unique_ptr<STACK_OF(X509), TFreeWith<STACK_OF(X509), FreeX509Stack>>;
using TX509Store = std::unique_ptr<X509_STORE, TFreeWith<X509_STORE, X509_STORE_free>>;
using TX509StoreCtx = std::unique_ptr<X509_STORE_CTX, TFreeWith<X509_STORE_CTX, X509_STORE_CTX_free>>;
using TVerifyParam = std::unique_ptr<X509_VERIFY_PARAM, TFreeWith<X509_VERIFY_PARAM, X509_VERIFY_PARAM_free>>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TFreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using TTstInfo = std::unique_ptr<TS_TST_INFO, TFreeWith<TS_TST_INFO, TS_TST_INFO_free>>;
using TTsVerifyCtx = std::unique_ptr<TS_VERIFY_CTX, TFreeWith<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using TAsn1Object = std::unique_ptr<ASN1_OBJECT, TFreeWith<ASN1_OBJECT, ASN1_OBJECT_free>>;
using TBio = std::unique_ptr<BIO, TFreeWith<BIO, BIO_free_all>>;
using TOpenSslBytes = std::unique_ptr<unsigned char, TFreeWith<unsigned char, FreeOpenSsl>>;

}  // namespace ossl

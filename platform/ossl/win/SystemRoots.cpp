// The system's roots are read as the store keeps them: each only for the use the store allows
// it, and nothing the Disallowed store holds, as Windows itself would refuse those.
#include "platform/rtl/WinApi.h"
// these need windows.h first
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/ossl/SystemRoots.h"

namespace ossl {

namespace {

using TDigests = std::set<std::string>;

std::string Sha256(const unsigned char* Der, size_t Size) {
    unsigned char Md[EVP_MAX_MD_SIZE];
    unsigned int N = 0;
    if (EVP_Digest(Der, Size, Md, &N, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(Md), N);
}

// The digests of everything in the Disallowed store (the user's, which shows the machine's too),
// read once; null when it cannot be read, and then no root is trusted.
const TDigests* Disallowed() {
    static const std::unique_ptr<TDigests> Digests = []() -> std::unique_ptr<TDigests> {
        HCERTSTORE Store = CertOpenSystemStoreW(0, L"Disallowed");
        if (!Store) return nullptr;
        auto D = std::make_unique<TDigests>();
        for (PCCERT_CONTEXT C = nullptr; (C = CertEnumCertificatesInStore(Store, C)) != nullptr;)
            D->insert(Sha256(C->pbCertEncoded, C->cbCertEncoded));
        CertCloseStore(Store, 0);
        return D;
    }();
    return Digests.get();
}

// Whether the store lets C vouch for Oid. Without a usage property it restricts nothing; a
// property that lists no usage at all disables the root.
bool StoreAllows(PCCERT_CONTEXT C, const char* Oid) {
    DWORD Size = 0;
    if (!CertGetCertificateContextProperty(C, CERT_ENHKEY_USAGE_PROP_ID, nullptr, &Size))
        return GetLastError() == DWORD(CRYPT_E_NOT_FOUND);
    std::vector<BYTE> Encoded(Size);
    if (!CertGetCertificateContextProperty(C, CERT_ENHKEY_USAGE_PROP_ID, Encoded.data(), &Size)) return false;
    DWORD Decoded = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, Encoded.data(), Size, 0, nullptr,
                           &Decoded))
        return false;
    std::vector<BYTE> Usage(Decoded);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, Encoded.data(), Size, 0, Usage.data(),
                           &Decoded))
        return false;
    const auto* U = reinterpret_cast<const CERT_ENHKEY_USAGE*>(Usage.data());
    for (DWORD I = 0; I < U->cUsageIdentifier; ++I)
        if (std::strcmp(U->rgpszUsageIdentifier[I], Oid) == 0) return true;
    return false;
}

// Every certificate of a chain, the server's or the signer's included, is refused when the
// Disallowed store holds it.
int RefuseDisallowed(int Ok, X509_STORE_CTX* Ctx) {
    X509* Cert = X509_STORE_CTX_get_current_cert(Ctx);
    if (!Ok || !Cert) return Ok;
    unsigned char Md[EVP_MAX_MD_SIZE];
    unsigned int N = 0;
    const TDigests* D = Disallowed();
    if (!D || X509_digest(Cert, EVP_sha256(), Md, &N) != 1 ||
        D->count(std::string(reinterpret_cast<const char*>(Md), N)) != 0) {
        X509_STORE_CTX_set_error(Ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return Ok;
}

}  // namespace

TSystemAnchors::TSystemAnchors(TRootUse Use) {
    const char* Oid = Use == TRootUse::ServerAuth ? szOID_PKIX_KP_SERVER_AUTH : szOID_PKIX_KP_CODE_SIGNING;
    const TDigests* Refused = Disallowed();
    if (!Refused) return;
    HCERTSTORE Store = CertOpenSystemStoreW(0, L"ROOT");
    if (!Store) return;
    for (PCCERT_CONTEXT C = nullptr; (C = CertEnumCertificatesInStore(Store, C)) != nullptr;) {
        if (!StoreAllows(C, Oid) || Refused->count(Sha256(C->pbCertEncoded, C->cbCertEncoded)) != 0) continue;
        FDer.emplace_back(reinterpret_cast<const char*>(C->pbCertEncoded), C->cbCertEncoded);
    }
    CertCloseStore(Store, 0);
}

bool TSystemAnchors::AddTo(X509_STORE* S) const {
    if (!Disallowed()) return false;
    X509_STORE_set_verify_cb(S, RefuseDisallowed);
    for (const std::string& Der : FDer) {
        const auto* P = reinterpret_cast<const unsigned char*>(Der.data());
        X509* Cert = d2i_X509(nullptr, &P, long(Der.size()));
        // A root that libcrypto cannot read cannot anchor a chain either.
        if (Cert) X509_STORE_add_cert(S, Cert);
        X509_free(Cert);
    }
    ERR_clear_error();
    return true;
}

}  // namespace ossl

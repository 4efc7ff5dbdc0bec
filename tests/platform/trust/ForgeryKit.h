// What an attacker does to signed files: take the signature apart, change it, put it back;
// certificates and timestamps made on the spot with fresh keys or the test PKI's own.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ossl/Handles.h"
#include "tests/platform/trust/PeFields.h"

namespace forge {

using TKey = std::unique_ptr<EVP_PKEY, ossl::TFreeWith<EVP_PKEY, EVP_PKEY_free>>;

// The DER of the PKCS#7 in the file's one certificate entry.
std::string SignatureDer(const std::string& File);
// The file with its certificate table replaced by one entry holding Der, zero-padded to 8; its length
// counts the padding, as signing tools write it, unless LengthWithPadding is false.
std::string WithSignature(const std::string& File, const std::string& Der, bool LengthWithPadding = true);
// The image hash as the signer computes it, over the file as its headers lay it out.
std::string ImageHash(const std::string& File, const EVP_MD* Md);
std::string Hash(const EVP_MD* Md, const std::string& Data);

ossl::TPkcs7 ParsePkcs7(const std::string& Der);
std::string Pkcs7Der(PKCS7* P7);
PKCS7_SIGNER_INFO* SignerOf(PKCS7* P7, int Index = 0);

// A DER element of that tag around Content.
std::string Tlv(uint8_t Tag, const std::string& Content);
// Der with its one element Old replaced by New, of any length, and the lengths of the elements
// around it encoded anew.
std::string SpliceDer(const std::string& Der, const std::string& Old, const std::string& New);
// The SpcIndirectDataContent, whole, and the octets within its SEQUENCE that the signer hashes.
std::string ContentDer(PKCS7* P7);
std::string ContentOctets(PKCS7* P7);
// An SpcIndirectDataContent of PE image data with that digest.
std::string IndirectData(int DigestNid, const std::string& Digest);
// Replaces the signed content (a whole DER element) without touching the signer.
void SetContent(PKCS7* P7, const std::string& Der);
void SetSignedAttribute(PKCS7_SIGNER_INFO* Si, int Nid, int Type, const std::string& Value);
void SetCertificates(PKCS7* P7, const std::vector<X509*>& Bag);
// A fresh signature by Leaf's key over Si's signed attributes; drops the unsigned attributes.
void Resign(PKCS7_SIGNER_INFO* Si, X509* Leaf, EVP_PKEY* Key, const EVP_MD* Md = EVP_sha256());
void AddUnsignedAttribute(PKCS7_SIGNER_INFO* Si, const char* Oid, int Type, const std::string& Value);

TKey NewEcKey();
TKey NewRsaKey(int Bits);
ossl::TX509 LoadCert(const std::string& Path);
TKey LoadKey(const std::string& Path);
std::string CertPem(X509* Cert);

struct TNameEntry {
    int Nid;
    int Type;  // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...: Value is taken as its raw content octets
    std::string Value;
};

struct TCertRecipe {
    std::vector<TNameEntry> Subject;
    std::vector<std::pair<int, std::string>> Extensions;  // as in an openssl configuration
    std::string ConfigSections;                           // sections the extensions refer to
    int FromDays = -1, ToDays = 365;
    const EVP_MD* Md = EVP_sha256();
    bool Version1 = false;
};

TCertRecipe CodeSigningRecipe(const std::string& CommonName);
TCertRecipe IntermediateRecipe(const std::string& CommonName);
TCertRecipe TsaRecipe(const std::string& CommonName);
// Issued by Issuer's name with IssuerKey (which need not be Issuer's key); self-signed without Issuer.
ossl::TX509 MakeCert(const TCertRecipe& Recipe, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey);

// An RFC 3161 token over the hash of SignatureValue, signed by Tsa with Key, at GenTime.
std::string StampToken(const std::string& SignatureValue, X509* Tsa, EVP_PKEY* Key,
                       const std::vector<X509*>& Certs, time_t GenTime,
                       const EVP_MD* ImprintMd = EVP_sha256());
std::string SignatureValue(PKCS7_SIGNER_INFO* Si);

// Cert's DER with From replaced by To (of the same length) in its to-be-signed part, signed anew
// by IssuerKey: certificates no library would write, validly signed all the same. The signature's
// length may differ from the old one's (ECDSA), so put it in place with SpliceDer.
std::string PatchedCertDer(X509* Cert, const std::string& From, const std::string& To, EVP_PKEY* IssuerKey);
std::string CertDer(X509* Cert);

}  // namespace forge

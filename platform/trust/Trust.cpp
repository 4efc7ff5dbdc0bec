// The Authenticode check, one step after the other; the first step that fails decides.
#include "platform/trust/Trust.h"

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include "platform/ossl/Handles.h"
#include "platform/ossl/SystemRoots.h"
#include "platform/ossl/UtcTime.h"
#include "platform/rtl/Rtl.h"
#include "platform/trust/internal/Check.h"
#include "platform/trust/internal/Der.h"
#include "platform/trust/internal/FileSource.h"
#include "platform/trust/internal/ImageSource.h"
#include "platform/trust/internal/PeImage.h"
#include "platform/trust/internal/VersionResource.h"

using namespace ossl;
using namespace trust;

namespace {

// Four bytes of length, two of revision and two of type; ReadCertEntry reads them at offsets 0, 4
// and 6.
constexpr size_t WinCertHeaderSize = 8;
constexpr uint16_t WinCertRevision2 = 0x0200;
constexpr uint16_t WinCertTypePkcsSignedData = 0x0002;
constexpr size_t WinCertAlignment = 8;
constexpr int MinSecurityBits = 112;  // RSA 2048, P-224 and up
// OpenSSL's level 2 asks for at least 112 bits of security from the keys and signatures in a
// chain, the same floor that MinSecurityBits sets for the signer's own key.
constexpr int ChainAuthLevel = 2;

const char* const SpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
const char* const Rfc3161CountersignatureOid = "1.3.6.1.4.1.311.3.3.1";
// 1.3.6.1.4.1.311.2.1.15, SPC_PE_IMAGE_DATA, as DER content octets
const uint8_t SpcPeImageDataOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};

// Carries the failed step along with the reason, so that GuardedCheck can put both into the
// verdict.
class ETrustError : public Exception {
public:
    ETrustError(TTrustStep AStep, std::string Msg) : Exception(std::move(Msg)), Step(AStep) {}
    TTrustStep Step;
};

[[noreturn]] void Refuse(TTrustStep Step, std::string Why) {
    throw ETrustError(Step, std::move(Why));
}

// OpenSSL's error queue is per thread; leave it as clean as we found it.
struct TErrorQueueGuard {
    TErrorQueueGuard() { ERR_clear_error(); }
    ~TErrorQueueGuard() { ERR_clear_error(); }
};

// The one list of accepted digests, used for the image digest, the signer's digest and the
// timestamp's imprint. Whatever is not listed is refused, SHA-1 and MD5 among them.
bool IsStrongDigest(int Nid) {
    return Nid == NID_sha256 || Nid == NID_sha384 || Nid == NID_sha512;
}

// The 1 makes OpenSSL accept only the dotted form, never a name. The texts passed in are
// constants, so a null result is treated as lack of memory.
TAsn1Object Oid(const char* Text) {
    TAsn1Object O(OBJ_txt2obj(Text, 1));
    if (!O) throw std::bad_alloc();
    return O;
}

// Gives the raw digest octets, not hex: 32 of them for SHA-256. They may include zero bytes, so
// the string is built with its length.
std::string Digest(const EVP_MD* Md, const void* Data, size_t Size) {
    unsigned char Out[EVP_MAX_MD_SIZE];
    unsigned int N = 0;
    if (EVP_Digest(Data, Size, Out, &N, Md, nullptr) != 1) throw std::bad_alloc();
    return std::string(reinterpret_cast<char*>(Out), N);
}

// The sizes are compared first, since CRYPTO_memcmp reads BSize bytes from both sides.
bool SameBytes(const std::string& A, const unsigned char* B, size_t BSize) {
    return A.size() == BSize && CRYPTO_memcmp(A.data(), B, BSize) == 0;
}

// ---- step 2: the one certificate entry --------------------------------------------------

// The DER bytes of the PKCS#7 blob inside the table's one WIN_CERTIFICATE.
std::string ReadCertEntry(TImageSource& Source, const TPeLayout& L) {
    // The size comes from the file's headers, so it is capped before it decides how much memory to
    // allocate.
    if (L.CertTableSize > MaxCertTableSize) Refuse(TTrustStep::tsCertEntry, "certificate table too large");
    std::string Table(size_t(L.CertTableSize), '\0');
    if (!Source.ReadAt(L.CertTableOffset, Table.data(), Table.size()))
        Refuse(TTrustStep::tsFile, "cannot read the certificate table");
    const auto* P = reinterpret_cast<const unsigned char*>(Table.data());
    if (Table.size() < WinCertHeaderSize) Refuse(TTrustStep::tsCertEntry, "certificate table too small");
    // Length counts the 8-byte header too. Whether it also counts the padding is left open: for a
    // DER element of 1234 bytes in a table of 1248, both 1242 and 1248 pass.
    const uint64_t Length = Get32(P);
    if (Length < WinCertHeaderSize)
        Refuse(TTrustStep::tsCertEntry, "certificate entry shorter than its header");
    if (Length > Table.size()) Refuse(TTrustStep::tsCertEntry, "certificate entry runs past the table");
    // A second entry would start at the next 8-byte boundary; the table must end before it.
    if (Table.size() - Length >= WinCertAlignment)
        Refuse(TTrustStep::tsCertEntry, "more than one certificate entry");
    if (Get16(P + 4) != WinCertRevision2)
        Refuse(TTrustStep::tsCertEntry, "certificate entry revision is not 2.0");
    if (Get16(P + 6) != WinCertTypePkcsSignedData)
        Refuse(TTrustStep::tsCertEntry, "certificate entry is not PKCS signed data");
    const unsigned char* Blob = P + WinCertHeaderSize;
    // Room runs to the end of the table, not to the end of Length, so the padding tests below
    // cover the bytes after the entry as well.
    const size_t Room = Table.size() - WinCertHeaderSize;
    size_t DerSize;
    // The element has to fit both the table and the entry's own length. The DER's header decides
    // where the blob ends, and only that part is returned.
    if (!DerElementSize(Blob, Room, DerSize) || DerSize + WinCertHeaderSize > Length)
        Refuse(TTrustStep::tsCertEntry, "certificate entry does not hold one DER element");
    // The certificate table is outside the hashed ranges, so the image hash would not notice a
    // change in these bytes. Only zeros are accepted.
    for (size_t I = DerSize; I < Room; ++I)
        if (Blob[I] != 0) Refuse(TTrustStep::tsCertEntry, "certificate entry padding is not zero");
    // Padding only fills up to the next 8-byte boundary, so at most 7 bytes can remain. In a table
    // of 1248 bytes, a 1234-byte element leaves 1240 - 1234 = 6.
    if (Room - DerSize >= WinCertAlignment)
        Refuse(TTrustStep::tsCertEntry, "certificate entry padding too long");
    return std::string(reinterpret_cast<const char*>(Blob), DerSize);
}

// ---- step 3: SignedData and its SPC_INDIRECT_DATA content ---------------------------------

struct TIndirectData {
    // The algorithm and digest that the signed content claims for the image. They are only a claim
    // until CheckSigner has tied the content to the signature.
    const EVP_MD* Md = nullptr;
    std::string ImageDigest;
    // Borrowed from the parsed PKCS#7 structure, which must outlive this struct; ImageDigest is a
    // copy.
    const unsigned char* SignedContent = nullptr;  // the content's SEQUENCE without tag and length
    size_t SignedContentSize = 0;
};

const EVP_MD* StrongDigestByOid(const TDerElement& OidElement) {
    // d2i_ASN1_OBJECT wants the complete element with tag and length, hence Begin and Size rather
    // than Content and Length. Null means an unreadable or unaccepted algorithm, and the caller
    // refuses on it.
    const unsigned char* P = OidElement.Begin;
    TAsn1Object O(d2i_ASN1_OBJECT(nullptr, &P, long(OidElement.Size)));
    if (!O) return nullptr;
    int Nid = OBJ_obj2nid(O.get());
    return IsStrongDigest(Nid) ? EVP_get_digestbynid(Nid) : nullptr;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
TIndirectData ParseIndirectData(const unsigned char* Der, size_t Size) {
    // Bad does not return, since Refuse throws. The code after each test may therefore rely on the
    // elements read before it.
    auto Bad = [](const char* Why) { Refuse(TTrustStep::tsSignedData, Why); };
    // The whole content is tested for DER form first; the readers below then step through it one
    // level at a time, and AtEnd makes sure that no extra field goes unnoticed.
    if (!DerWellFormed(Der, Size)) Bad("signed content is not DER");
    TDerReader Top(Der, Size);
    TDerElement Content, Data, DataType, DigestInfo, Algorithm, AlgorithmOid, DigestValue;
    if (!Top.Next(Content) || Content.Tag != DerSequence || !Top.AtEnd())
        Bad("signed content is not one SEQUENCE");

    TDerReader Fields(Content);
    if (!Fields.Next(Data) || Data.Tag != DerSequence) Bad("no SpcAttributeTypeAndOptionalValue");
    TDerReader DataFields(Data);
    if (!DataFields.Next(DataType) || DataType.Tag != DerOid || DataType.Length != sizeof SpcPeImageDataOid ||
        memcmp(DataType.Content, SpcPeImageDataOid, sizeof SpcPeImageDataOid) != 0)
        Bad("signed content is not PE image data");
    // The value is optional, and one element of whatever kind is accepted without looking inside.
    // It is still part of the content that the message digest covers.
    TDerElement DataValue;
    if (!DataFields.AtEnd() && (!DataFields.Next(DataValue) || !DataFields.AtEnd()))
        Bad("SpcAttributeTypeAndOptionalValue has extra fields");

    if (!Fields.Next(DigestInfo) || DigestInfo.Tag != DerSequence || !Fields.AtEnd()) Bad("no DigestInfo");
    TDerReader DigestFields(DigestInfo);
    if (!DigestFields.Next(Algorithm) || Algorithm.Tag != DerSequence) Bad("no digest algorithm");
    TDerReader AlgorithmFields(Algorithm);
    if (!AlgorithmFields.Next(AlgorithmOid) || AlgorithmOid.Tag != DerOid)
        Bad("no digest algorithm identifier");
    // Parameters may be absent or an explicit NULL, as both forms occur for the SHA-2 algorithms.
    // Anything else is refused.
    if (!AlgorithmFields.AtEnd()) {
        TDerElement Params;
        if (!AlgorithmFields.Next(Params) || Params.Tag != DerNull || !AlgorithmFields.AtEnd())
            Bad("digest algorithm parameters are not NULL");
    }
    if (!DigestFields.Next(DigestValue) || DigestValue.Tag != DerOctetString || !DigestFields.AtEnd())
        Bad("no digest value");

    TIndirectData R;
    R.Md = StrongDigestByOid(AlgorithmOid);
    if (!R.Md) Bad("image digest algorithm is not SHA-256 or stronger");
    // The length must be that of the named algorithm, 32 bytes for SHA-256 and 64 for SHA-512, so
    // a shortened digest is never compared.
    if (DigestValue.Length != size_t(EVP_MD_get_size(R.Md))) Bad("image digest has the wrong length");
    R.ImageDigest.assign(reinterpret_cast<const char*>(DigestValue.Content), DigestValue.Length);
    // PKCS#7 computes the message digest over the content octets without the outer tag and length.
    // Hashing the whole SEQUENCE in CheckSigner would give a different value.
    R.SignedContent = Content.Content;
    R.SignedContentSize = Content.Length;
    return R;
}

// Establishes what later steps rely on without testing again: the type is signed, the contents are
// present and they hold a SEQUENCE. IndirectDataOf follows these pointers directly.
TPkcs7 ParseSignedData(const std::string& Der) {
    const auto* P = reinterpret_cast<const unsigned char*>(Der.data());
    const unsigned char* Start = P;
    TPkcs7 P7(d2i_PKCS7(nullptr, &P, long(Der.size())));
    // d2i_PKCS7 moves P past what it parsed, so a difference from the full size means trailing
    // bytes, and these are refused.
    if (!P7 || size_t(P - Start) != Der.size()) Refuse(TTrustStep::tsSignedData, "not a PKCS#7 structure");
    if (!PKCS7_type_is_signed(P7.get()) || !P7->d.sign || !P7->d.sign->contents)
        Refuse(TTrustStep::tsSignedData, "not PKCS#7 SignedData");
    PKCS7* Inner = P7->d.sign->contents;
    TAsn1Object Spc = Oid(SpcIndirectDataOid);
    if (!Inner->type || OBJ_cmp(Inner->type, Spc.get()) != 0)
        Refuse(TTrustStep::tsSignedData, "content type is not SPC_INDIRECT_DATA");
    ASN1_TYPE* Other = Inner->d.other;
    if (!Other || Other->type != V_ASN1_SEQUENCE || !Other->value.sequence)
        Refuse(TTrustStep::tsSignedData, "SPC_INDIRECT_DATA content missing");
    return P7;
}

TIndirectData IndirectDataOf(PKCS7* P7) {
    // Call only with a structure that ParseSignedData returned. For a SEQUENCE, OpenSSL keeps the
    // full encoding with tag and length in the string, which is the form ParseIndirectData
    // expects.
    const ASN1_STRING* Seq = P7->d.sign->contents->d.other->value.sequence;
    return ParseIndirectData(ASN1_STRING_get0_data(Seq), size_t(ASN1_STRING_length(Seq)));
}

// ---- step 5: the signer ---------------------------------------------------------------------

// The one value of the one attribute of that type, or null when it is missing or ambiguous.
const ASN1_TYPE* SingleAttribute(const STACK_OF(X509_ATTRIBUTE) * Attrs, const ASN1_OBJECT* Type) {
    const ASN1_TYPE* Found = nullptr;
    int Seen = 0;
    for (int I = 0; I < sk_X509_ATTRIBUTE_num(Attrs); ++I) {
        X509_ATTRIBUTE* A = sk_X509_ATTRIBUTE_value(Attrs, I);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(A), Type) != 0) continue;
        // A second attribute of the type, or one with no value or several, ends the search with
        // null. Taking the first would leave open which one was meant.
        if (++Seen > 1 || X509_ATTRIBUTE_count(A) != 1) return nullptr;
        Found = X509_ATTRIBUTE_get0_type(A, 0);
    }
    return Found;
}

bool SignatureAlgorithmFits(const PKCS7_SIGNER_INFO* Si, int DigestNid, EVP_PKEY* Key) {
    int Enc = OBJ_obj2nid(Si->digest_enc_alg->algorithm);
    int KeyType = EVP_PKEY_get_base_id(Key);
    // Plain rsaEncryption names no digest, so only the key type can be compared; the digest then
    // comes from the signer info's digest algorithm.
    if (Enc == NID_rsaEncryption) return KeyType == EVP_PKEY_RSA;
    int MdNid = NID_undef, PkNid = NID_undef;
    // A combined identifier names a digest too, and it must be the signer's. With SHA-256 as the
    // signer's digest, sha384WithRSAEncryption is refused here although the key is RSA.
    if (!OBJ_find_sigid_algs(Enc, &MdNid, &PkNid) || MdNid != DigestNid) return false;
    if (PkNid == NID_rsaEncryption) return KeyType == EVP_PKEY_RSA;
    if (PkNid == NID_X9_62_id_ecPublicKey) return KeyType == EVP_PKEY_EC;
    return false;  // PSS and the rest need parameters we do not take on trust
}

// Ties the signature to the image in two links: the signature covers the signed attributes, and
// their message digest covers the content that holds the image digest. Both are needed, as the
// signature alone says nothing about the content. The returned certificate and SignerOut belong to
// P7 and must not be freed or used after it.
X509* CheckSigner(PKCS7* P7, const TIndirectData& Content, PKCS7_SIGNER_INFO*& SignerOut) {
    auto Bad = [](std::string Why) { Refuse(TTrustStep::tsSigner, std::move(Why)); };
    STACK_OF(PKCS7_SIGNER_INFO)* Signers = PKCS7_get_signer_info(P7);
    // With several signers it would be unclear whose name and chain the later steps should judge,
    // so exactly one is accepted.
    if (!Signers || sk_PKCS7_SIGNER_INFO_num(Signers) != 1) Bad("not exactly one signer");
    PKCS7_SIGNER_INFO* Si = sk_PKCS7_SIGNER_INFO_value(Signers, 0);
    if (!Si->issuer_and_serial || !Si->digest_alg || !Si->digest_enc_alg || !Si->enc_digest)
        Bad("signer info incomplete");
    // The issuer and serial only select a certificate from those in the blob. That it holds the
    // right key is shown by the signature check below, and that it is trusted by CheckChain.
    X509* Signer = X509_find_by_issuer_and_serial(P7->d.sign->cert, Si->issuer_and_serial->issuer,
                                                  Si->issuer_and_serial->serial);
    if (!Signer) Bad("signer certificate not in the signature");

    const int DigestNid = OBJ_obj2nid(Si->digest_alg->algorithm);
    if (!IsStrongDigest(DigestNid)) Bad("signer digest is not SHA-256 or stronger");
    const EVP_MD* Md = EVP_get_digestbynid(DigestNid);
    if (!Md) Bad("signer digest unavailable");

    STACK_OF(X509_ATTRIBUTE)* Signed = Si->auth_attr;
    // Without signed attributes a PKCS#7 signature would cover the content directly. That form is
    // not supported here, so their absence is a refusal.
    if (!Signed || sk_X509_ATTRIBUTE_num(Signed) == 0) Bad("no signed attributes");
    // OBJ_nid2obj returns OpenSSL's built-in objects. Freeing those does nothing, so they may sit
    // in the same owner as the allocated ones.
    TAsn1Object ContentTypeOid(OBJ_nid2obj(NID_pkcs9_contentType));
    TAsn1Object DigestOid(OBJ_nid2obj(NID_pkcs9_messageDigest));
    TAsn1Object Spc = Oid(SpcIndirectDataOid);
    const ASN1_TYPE* ContentType = SingleAttribute(Signed, ContentTypeOid.get());
    if (!ContentType || ContentType->type != V_ASN1_OBJECT ||
        OBJ_cmp(ContentType->value.object, Spc.get()) != 0)
        Bad("content-type attribute is not SPC_INDIRECT_DATA");
    const ASN1_TYPE* MessageDigest = SingleAttribute(Signed, DigestOid.get());
    if (!MessageDigest || MessageDigest->type != V_ASN1_OCTET_STRING)
        Bad("no single message-digest attribute");
    std::string ContentDigest = Digest(Md, Content.SignedContent, Content.SignedContentSize);
    if (!SameBytes(ContentDigest, ASN1_STRING_get0_data(MessageDigest->value.octet_string),
                   size_t(ASN1_STRING_length(MessageDigest->value.octet_string))))
        Bad("message digest does not match the signed content");

    EVP_PKEY* Key = X509_get0_pubkey(Signer);
    if (!Key) Bad("signer key unreadable");
    if (EVP_PKEY_get_security_bits(Key) < MinSecurityBits) Bad("signer key too weak");
    if (!SignatureAlgorithmFits(Si, DigestNid, Key))
        Bad("signature algorithm does not fit the key and digest");
    unsigned char* AttrDer = nullptr;
    // The signature is made over the attributes encoded as a SET OF, not with the context tag they
    // carry inside the message, so they are encoded anew with the template for verifying. AttrDer
    // starts as null, which makes OpenSSL allocate the buffer; AttrOwner frees it.
    int AttrLength =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(Signed), &AttrDer, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (AttrLength <= 0) Bad("cannot encode the signed attributes");
    TOpenSslBytes AttrOwner(AttrDer);
    TMdCtx Ctx(EVP_MD_CTX_new());
    // Only 1 means a good signature. Zero and negative results are a mismatch or an error, so a
    // test for non-zero would accept failures.
    if (!Ctx || EVP_DigestVerifyInit(Ctx.get(), nullptr, Md, nullptr, Key) != 1 ||
        EVP_DigestVerify(Ctx.get(), ASN1_STRING_get0_data(Si->enc_digest),
                         size_t(ASN1_STRING_length(Si->enc_digest)), AttrDer, size_t(AttrLength)) != 1)
        Bad("signature does not verify");
    SignerOut = Si;
    return Signer;
}

// ---- steps 6 and 7: anchors, chains, time --------------------------------------------------

std::vector<TX509> LoadAnchors(const std::string& Pem) {
    std::vector<TX509> Anchors;
    // BIO_new_mem_buf takes the length as an int, and a larger size would not survive the cast
    // below.
    if (Pem.size() > size_t(INT_MAX)) Refuse(TTrustStep::tsChain, "trust anchors too large");
    TBio In(BIO_new_mem_buf(Pem.data(), int(Pem.size())));
    if (!In) throw std::bad_alloc();
    for (;;) {
        TX509 Cert(PEM_read_bio_X509(In.get(), nullptr, nullptr, nullptr));
        if (!Cert) break;
        Anchors.push_back(std::move(Cert));
    }
    // The loop ends on the first failed read, be it the end of the text or a damaged certificate.
    // Only "no start line" is the normal end. With two good certificates followed by a broken one,
    // the whole set is refused instead of continuing with two.
    unsigned long E = ERR_peek_last_error();
    bool CleanEnd = ERR_GET_LIB(E) == ERR_LIB_PEM && ERR_GET_REASON(E) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (Anchors.empty() || !CleanEnd) Refuse(TTrustStep::tsChain, "trust anchors unreadable");
    return Anchors;
}

// Holds the trust anchors for one check: the certificates the policy pins or, if it pins none, the
// system's. They are loaded once and then used for both the timestamp's chain and the signer's,
// which may be checked at different times; each gets a store of its own from Store.
class TAnchors {
public:
    explicit TAnchors(const std::string& Pem) {
        if (!Pem.empty())
            FCerts = LoadAnchors(Pem);
        else
            FSystem = std::make_unique<TSystemAnchors>(TRootUse::CodeSigning);
    }
    // A store of the anchors that checks chains at the given time.
    TX509Store Store(time_t At) const {
        TX509Store S(X509_STORE_new());
        if (!S) throw std::bad_alloc();
        if (FSystem) {
            if (!FSystem->AddTo(S.get())) Refuse(TTrustStep::tsChain, "no system trust store");
        } else {
            // X509_STORE_add_cert takes its own reference, so FCerts keeps its certificates and
            // can fill another store later.
            for (const TX509& C : FCerts)
                if (X509_STORE_add_cert(S.get(), C.get()) != 1)
                    Refuse(TTrustStep::tsChain, "bad trust anchor");
        }
        X509_VERIFY_PARAM* P = X509_STORE_get0_param(S.get());
        // Without a set time OpenSSL would check validity periods against the current clock, and a
        // timestamped signature would stop verifying once its certificate expired.
        X509_VERIFY_PARAM_set_time(P, At);
        X509_VERIFY_PARAM_set_auth_level(P, ChainAuthLevel);
        return S;
    }

private:
    std::vector<TX509> FCerts;
    std::unique_ptr<TSystemAnchors> FSystem;  // when the policy pins none
};

std::optional<time_t> AsTime(const ASN1_GENERALIZEDTIME* T) {
    struct tm Tm {};
    // A missing or unreadable time gives no value; TimestampTime then treats the stamp as absent.
    if (!T || ASN1_TIME_to_tm(T, &Tm) != 1) return std::nullopt;
    return UtcTime(Tm);
}

// The genTime of a valid RFC 3161 countersignature on the signer's signature, if there is one.
std::optional<time_t> TimestampTime(PKCS7* P7, PKCS7_SIGNER_INFO* Si, const TAnchors& Anchors, time_t Now) {
    // An unusable timestamp is no refusal by itself: the function returns no value and Check uses
    // the current time instead. A file with a broken stamp thus still passes while its signer's
    // certificate is valid today. Only lack of memory, or a trust store that cannot be built,
    // throws.
    if (!Si->unauth_attr) return std::nullopt;
    TAsn1Object Type = Oid(Rfc3161CountersignatureOid);
    const ASN1_TYPE* Value = SingleAttribute(Si->unauth_attr, Type.get());
    if (!Value || Value->type != V_ASN1_SEQUENCE || !Value->value.sequence) return std::nullopt;
    const unsigned char* P = ASN1_STRING_get0_data(Value->value.sequence);
    const unsigned char* Start = P;
    const long Size = ASN1_STRING_length(Value->value.sequence);
    TPkcs7 Token(d2i_PKCS7(nullptr, &P, Size));
    // As with the main blob, the token must fill its attribute value exactly and be SignedData.
    if (!Token || P - Start != Size || !PKCS7_type_is_signed(Token.get())) return std::nullopt;
    TTstInfo Info(PKCS7_to_TS_TST_INFO(Token.get()));
    if (!Info) return std::nullopt;

    TS_MSG_IMPRINT* Imprint = TS_TST_INFO_get_msg_imprint(Info.get());
    X509_ALGOR* ImprintAlg = Imprint ? TS_MSG_IMPRINT_get_algo(Imprint) : nullptr;
    int ImprintNid = ImprintAlg ? OBJ_obj2nid(ImprintAlg->algorithm) : NID_undef;
    if (!IsStrongDigest(ImprintNid)) return std::nullopt;
    std::optional<time_t> At = AsTime(TS_TST_INFO_get_time(Info.get()));
    if (!At || *At > Now) return std::nullopt;  // a stamp from the future proves nothing

    // The imprint must be the hash of the signature value it countersigns.
    std::string Expected = Digest(EVP_get_digestbynid(ImprintNid), ASN1_STRING_get0_data(Si->enc_digest),
                                  size_t(ASN1_STRING_length(Si->enc_digest)));
    TTsVerifyCtx V(TS_VERIFY_CTX_new());
    if (!V) throw std::bad_alloc();
    // The store checks at the stamp's own time, so a timestamping certificate that has expired
    // since then does not spoil the stamp.
    TX509Store Store = Anchors.Store(*At);
    // The context frees the imprint with OPENSSL_free, so it needs a copy from OpenSSL's
    // allocator, not the string's buffer.
    auto* ImprintCopy = static_cast<unsigned char*>(OPENSSL_memdup(Expected.data(), Expected.size()));
    // The certificates of the outer signature are offered as well, as the token need not contain
    // its whole chain. X509_chain_up_ref makes a new stack with its own references, so the context
    // can free it without touching P7.
    STACK_OF(X509)* Extra = P7->d.sign->cert ? X509_chain_up_ref(P7->d.sign->cert) : sk_X509_new_null();
    if (!ImprintCopy || !Extra) {
        // One of the two may have succeeded, and nothing owns it yet.
        OPENSSL_free(ImprintCopy);
        FreeX509Stack(Extra);
        throw std::bad_alloc();
    }
    // The context takes the store, the certificates and the imprint over.
    TS_VERIFY_CTX_set_imprint(V.get(), ImprintCopy, long(Expected.size()));
    TS_VERIFY_CTX_set_certs(V.get(), Extra);
    // release() gives up ownership; otherwise the store would be freed twice, by Store and by the
    // context.
    TS_VERIFY_CTX_set_store(V.get(), Store.release());
    // The signer's chain is checked with the timestamping purpose, at genTime.
    TS_VERIFY_CTX_set_flags(V.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
    if (TS_RESP_verify_token(V.get(), Token.get()) != 1) {
        // The failure is not passed on, so its errors are dropped here before the chain check
        // starts.
        ERR_clear_error();
        return std::nullopt;
    }
    return At;
}

bool AllowsCodeSigning(X509* Cert) {
    // A certificate without an extended key usage is unrestricted, which is common for roots. If
    // the extension is present, it has to name code signing or any usage.
    if (!(X509_get_extension_flags(Cert) & EXFLAG_XKUSAGE)) return true;
    return X509_get_extended_key_usage(Cert) & (XKU_CODE_SIGN | XKU_ANYEKU);
}

void CheckSignerCertificate(X509* Signer) {
    auto Bad = [](const char* Why) { Refuse(TTrustStep::tsChain, Why); };
    if (X509_get_extension_flags(Signer) & EXFLAG_INVALID) Bad("signer certificate has invalid extensions");
    // X509_check_ca says 0 for CA:TRUE when the key usage lacks keyCertSign; the flag alone is enough.
    if (X509_check_ca(Signer) != 0 || (X509_get_extension_flags(Signer) & EXFLAG_CA))
        Bad("signer certificate is a CA");
    // An absent key usage leaves the key unrestricted (RFC 5280), as Windows reads it too.
    if ((X509_get_extension_flags(Signer) & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(Signer) & KU_DIGITAL_SIGNATURE))
        Bad("signer certificate's key usage lacks digitalSignature");
    // Stricter than AllowsCodeSigning: the signer's certificate must have the extension and name
    // code signing itself. Neither a missing extension nor "any usage" is enough here.
    if (!(X509_get_extension_flags(Signer) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(Signer) & XKU_CODE_SIGN))
        Bad("signer certificate lacks the code-signing extended usage");
}

// Builds and verifies the chain from the signer to an anchor at time At. The certificates from the
// signature only help to find the path; they are passed as untrusted, and trust comes from the
// store alone.
void CheckChain(PKCS7* P7, X509* Signer, const TAnchors& Anchors, time_t At) {
    TX509Store Store = Anchors.Store(At);
    TX509StoreCtx Ctx(X509_STORE_CTX_new());
    if (!Ctx || X509_STORE_CTX_init(Ctx.get(), Store.get(), Signer, P7->d.sign->cert) != 1)
        throw std::bad_alloc();
    if (X509_verify_cert(Ctx.get()) != 1) {
        int E = X509_STORE_CTX_get_error(Ctx.get());
        std::string Why = std::string("chain: ") + X509_verify_cert_error_string(E);
        // A certificate outside its validity period is reported as a time failure, so the verdict
        // tells it from a chain that is not trusted at all.
        bool TimeOnly = E == X509_V_ERR_CERT_HAS_EXPIRED || E == X509_V_ERR_CERT_NOT_YET_VALID;
        Refuse(TimeOnly ? TTrustStep::tsTime : TTrustStep::tsChain, Why);
    }
    // An issuer restricted to other uses cannot vouch for code.
    STACK_OF(X509)* Chain = X509_STORE_CTX_get0_chain(Ctx.get());
    // The verified chain starts with the signer, which has already passed the stricter test in
    // CheckSignerCertificate, and runs up to and including the anchor.
    for (int I = 0; I < sk_X509_num(Chain); ++I)
        if (!AllowsCodeSigning(sk_X509_value(Chain, I)))
            Refuse(TTrustStep::tsChain, "an issuer's extended usage excludes code signing");
}

// ---- step 8: the publisher --------------------------------------------------------------------

void CheckPublisher(X509* Signer, const std::string& Publisher) {
    X509_NAME* Subject = X509_get_subject_name(Signer);
    int At = X509_NAME_get_index_by_NID(Subject, NID_commonName, -1);
    // The second search starts after the first hit, so it finds another common name if there is
    // one. Two names are refused, since comparing just one would ignore what the other says.
    if (At < 0 || X509_NAME_get_index_by_NID(Subject, NID_commonName, At) >= 0)
        Refuse(TTrustStep::tsPublisher, "signer has not exactly one common name");
    unsigned char* Utf8 = nullptr;
    // Converting to UTF-8 makes the comparison independent of the string type used in the
    // certificate. The returned length is used, not a terminator, so a zero byte inside the name
    // counts as part of it.
    int N = ASN1_STRING_to_UTF8(&Utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Subject, At)));
    if (N < 0) Refuse(TTrustStep::tsPublisher, "signer common name unreadable");
    TOpenSslBytes Owner(Utf8);
    // The match is exact, including case and spaces. An empty publisher in the policy matches
    // nobody, so a policy that was not filled in refuses every file.
    if (Publisher.empty() || std::string(reinterpret_cast<char*>(Utf8), size_t(N)) != Publisher)
        Refuse(TTrustStep::tsPublisher, "signer is not the publisher");
}

// ---- step 9: newer than the product ----------------------------------------------------------

// Read before the image is hashed, so that the hash covers the very bytes the version came from;
// refused only after the signer is known, so that a stranger's file is refused as such.
struct TVersionRule {
    // False when the policy names no product version; CheckNewer then accepts whatever the
    // installer says, or its silence.
    bool Set = false;
    uint64_t Product = 0;
    TVersionRead Installer;
};

TVersionRule ReadVersionRule(TImageSource& Source, const TPeLayout& Layout,
                             const std::string& ProductVersion) {
    TVersionRule R;
    if (ProductVersion.empty()) return R;
    R.Set = true;
    // An unreadable product version is refused at once. It is a fault in the policy, not in the
    // file, so it need not wait until the signer is known.
    if (!ParseVersion(ProductVersion, R.Product))
        Refuse(TTrustStep::tsVersion, "the product's version \"" + ProductVersion + "\" is not a version");
    // What is wrong with the installer's version is only recorded here; CheckNewer turns it into a
    // refusal later.
    R.Installer = ReadFileVersion(Source, Layout.CertTableOffset);
    return R;
}

void CheckNewer(const TVersionRule& R) {
    if (!R.Set) return;
    const std::string Product = VersionText(R.Product);
    switch (R.Installer.Outcome) {
        case TVersionRead::Absent:
            Refuse(TTrustStep::tsVersion, "the installer has no version (" + R.Installer.Why +
                                              "): nothing shows it is newer than " + Product);
        case TVersionRead::Malformed:
            Refuse(TTrustStep::tsVersion, "the installer's version resource is malformed (" +
                                              R.Installer.Why + "): nothing shows it is newer than " +
                                              Product);
        case TVersionRead::Found:
            // An equal version is refused too: the installer has to be strictly newer, so neither
            // a reinstall nor a downgrade passes.
            if (R.Installer.Version <= R.Product)
                Refuse(TTrustStep::tsVersion, "the installer's version " + VersionText(R.Installer.Version) +
                                                  " is not newer than " + Product + ", this product's");
            return;
    }
    // Reached only if Outcome holds none of the values above, so an unexpected value refuses
    // instead of passing.
    Refuse(TTrustStep::tsVersion, "the installer's version is unknown");
}

// ---- the whole check ----------------------------------------------------------------------

TTrustVerdict Check(TImageSource& Source, const TTrustPolicy& Policy) {
    // Runs the steps in order, and each one reports failure by throwing. V is therefore returned
    // only when all have passed, and a half-filled verdict never leaves this function.
    TTrustVerdict V;
    TPeLayout Layout;
    std::string Why;
    if (!ReadPeLayout(Source, Layout, Why)) Refuse(TTrustStep::tsPeHeaders, Why);  // 1
    std::string Blob = ReadCertEntry(Source, Layout);                              // 2
    TPkcs7 P7 = ParseSignedData(Blob);                                             // 3
    TIndirectData Content = IndirectDataOf(P7.get());
    const TVersionRule Version = ReadVersionRule(Source, Layout, Policy.ProductVersion);

    TMdCtx Ctx(EVP_MD_CTX_new());  // 4
    unsigned char Hash[EVP_MAX_MD_SIZE];
    unsigned int HashSize = 0;
    // The algorithm is the one named in the signed content, which ParseIndirectData has limited to
    // the strong ones.
    if (!Ctx || EVP_DigestInit_ex(Ctx.get(), Content.Md, nullptr) != 1) throw std::bad_alloc();
    if (!Source.Digest(ImageHashRanges(Layout), Ctx.get()))
        Refuse(TTrustStep::tsFile, "cannot read the image");
    if (EVP_DigestFinal_ex(Ctx.get(), Hash, &HashSize) != 1) throw std::bad_alloc();
    // This shows only that the file matches the digest in its own blob. CheckSigner must still
    // follow, because that digest is not yet tied to a signature.
    if (!SameBytes(Content.ImageDigest, Hash, HashSize))
        Refuse(TTrustStep::tsImageHash, "image hash differs");

    PKCS7_SIGNER_INFO* Si = nullptr;  // 5
    X509* Signer = CheckSigner(P7.get(), Content, Si);

    CheckSignerCertificate(Signer);  // 6 and 7
    // The clock is read once, so the test for a stamp from the future and the chain check without
    // a stamp use the same moment.
    const time_t Now = time(nullptr);
    TAnchors Anchors(Policy.AnchorsPem);
    std::optional<time_t> Stamp = TimestampTime(P7.get(), Si, Anchors, Now);
    V.Timestamped = Stamp.has_value();
    // With a valid stamp the signer's chain is judged at the time of signing. A certificate that
    // ran out last year still passes if the stamp dates from before that.
    V.CheckTime = Stamp ? *Stamp : Now;
    CheckChain(P7.get(), Signer, Anchors, V.CheckTime);

    CheckPublisher(Signer, Policy.Publisher);  // 8
    CheckNewer(Version);                       // 9
    V.Verified = true;
    V.Step = TTrustStep::tsNone;
    V.Reason = "verified";
    return V;
}

}  // namespace

// Turns whatever the check throws into a verdict, so callers need to look only at the result. A
// null Source means that the file could not be opened, and OpenWhy becomes the reason.
TTrustVerdict trust::GuardedCheck(TImageSource* Source, const std::string& OpenWhy,
                                  const TTrustPolicy& Policy) {
    InitLibcrypto();
    // Declared outside the try block, so it clears the queue after the objects of Check are gone,
    // including on a refusal.
    TErrorQueueGuard Errors;
    TTrustVerdict V;
    try {
        if (!Source) Refuse(TTrustStep::tsFile, OpenWhy);
        return Check(*Source, Policy);
    } catch (const ETrustError& E) {
        V.Step = E.Step;
        V.Reason = E.Message();
    } catch (const std::exception& E) {
        // Failures that are no refusal, such as lack of memory, are filed under the file step.
        // They never count as verified.
        V.Step = TTrustStep::tsFile;
        V.Reason = std::string("internal failure: ") + E.what();
    } catch (...) {
        V.Step = TTrustStep::tsFile;
        V.Reason = "internal failure";
    }
    // Every path that gets here has failed; success returned from inside the try block.
    V.Verified = false;
    return V;
}

const char* TrustStepName(TTrustStep Step) {
    // The switch has no default, so compilers can warn when a new step lacks a name. A value
    // outside the enumeration ends at "unknown". The results are string literals and must not be
    // freed.
    switch (Step) {
        case TTrustStep::tsNone:
            return "verified";
        case TTrustStep::tsFile:
            return "file";
        case TTrustStep::tsPeHeaders:
            return "PE headers";
        case TTrustStep::tsCertEntry:
            return "certificate entry";
        case TTrustStep::tsSignedData:
            return "signed data";
        case TTrustStep::tsImageHash:
            return "image hash";
        case TTrustStep::tsSigner:
            return "signer";
        case TTrustStep::tsChain:
            return "chain";
        case TTrustStep::tsTime:
            return "time";
        case TTrustStep::tsPublisher:
            return "publisher";
        case TTrustStep::tsVersion:
            return "version";
        case TTrustStep::tsSystem:
            return "system";
    }
    return "unknown";
}

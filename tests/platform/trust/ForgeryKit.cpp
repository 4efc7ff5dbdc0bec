#include "tests/platform/trust/ForgeryKit.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace forge {

using namespace ossl;

namespace {

// Empties libcrypto's error queue before throwing, because the queue belongs to the thread and old
// entries could be taken for the errors of a later call. What is copied into the exception, so a
// temporary string's c_str() will do.
void Must(bool Ok, const char* What) {
    if (!Ok) {
        ERR_clear_error();
        throw std::runtime_error(std::string("forgery kit: ") + What);
    }
}

// Shared by MakeCert and StampToken. Both increment before use, so the first number given out is
// 0x5A000001, and certificates and tokens of one process do not share serials.
std::atomic<long> NextSerial{0x5A000000};

// The bytes belong to the BIO, so they are copied out before the caller frees it.
std::string BioText(BIO* B) {
    char* P = nullptr;
    long N = BIO_get_mem_data(B, &P);
    return std::string(P, size_t(N));
}

}  // namespace

// Skips the 8-byte header of the first certificate table entry and measures the signature by its
// own DER length, so the zero padding behind it is left out. For 30 82 01 0A, N is 2, Length is
// 0x010A = 266 and Head is 4: 270 bytes are returned.
std::string SignatureDer(const std::string& File) {
    TPeFields O(File);
    const auto* P = reinterpret_cast<const unsigned char*>(File.data()) + O.CertTable + 8;
    size_t Left = File.size() - O.CertTable - 8;
    // Only the length of the outer element is needed.
    Must(Left >= 4 && P[0] == 0x30, "no signature");
    size_t Length, Head;
    if (P[1] < 0x80) {
        Length = P[1];
        Head = 2;
    } else {
        size_t N = P[1] & 0x7F;
        Length = 0;
        for (size_t I = 0; I < N; ++I) Length = (Length << 8) | P[2 + I];
        Head = 2 + N;
    }
    Must(Head + Length <= Left, "signature runs past the table");
    return std::string(reinterpret_cast<const char*>(P), Head + Length);
}

// Drops everything from the old table on and appends one new entry. A Der of 270 bytes makes 278
// with the header and is padded by 2 to 280; the entry's own length says 280 or, without
// LengthWithPadding, 278. Only the size half of the directory entry is rewritten, so File must
// already have the table's address there.
std::string WithSignature(const std::string& File, const std::string& Der, bool LengthWithPadding) {
    TPeFields O(File);
    std::string B = File.substr(0, O.CertTable);
    std::string Entry(8, '\0');
    Put16(Entry, 4, 0x0200);
    Put16(Entry, 6, 0x0002);
    Entry += Der;
    // The outer % 8 keeps an entry that is already aligned from getting 8 more bytes.
    Entry.append((8 - Entry.size() % 8) % 8, '\0');
    Put32(Entry, 0, uint32_t(LengthWithPadding ? Entry.size() : 8 + Der.size()));
    Put32(B, O.CertEntry + 4, uint32_t(Entry.size()));
    return B + Entry;
}

std::string Hash(const EVP_MD* Md, const std::string& Data) {
    unsigned char Out[EVP_MAX_MD_SIZE];
    unsigned int N = 0;
    Must(EVP_Digest(Data.data(), Data.size(), Out, &N, Md, nullptr) == 1, "digest");
    return std::string(reinterpret_cast<char*>(Out), N);
}

// The Authenticode digest: it leaves out the 4-byte checksum, the 8-byte directory entry of the
// certificate table, and everything from the table on. These are the parts signing changes, so the
// hash stays the same when WithSignature swaps the signature.
std::string ImageHash(const std::string& File, const EVP_MD* Md) {
    TPeFields O(File);
    return Hash(Md, File.substr(0, O.Checksum) + File.substr(O.Checksum + 4, O.CertEntry - O.Checksum - 4) +
                        File.substr(O.CertEntry + 8, O.CertTable - O.CertEntry - 8));
}

TPkcs7 ParsePkcs7(const std::string& Der) {
    const auto* P = reinterpret_cast<const unsigned char*>(Der.data());
    TPkcs7 P7(d2i_PKCS7(nullptr, &P, long(Der.size())));
    Must(P7 != nullptr, "PKCS#7 does not parse");
    return P7;
}

// With Out null, libcrypto allocates the buffer itself, which is why it is copied and then freed
// here.
std::string Pkcs7Der(PKCS7* P7) {
    unsigned char* Out = nullptr;
    int N = i2d_PKCS7(P7, &Out);
    Must(N > 0, "PKCS#7 does not encode");
    std::string R(reinterpret_cast<char*>(Out), size_t(N));
    OPENSSL_free(Out);
    return R;
}

// The result still belongs to P7 and must not outlive it. An index outside the list gives null,
// which throws.
PKCS7_SIGNER_INFO* SignerOf(PKCS7* P7, int Index) {
    PKCS7_SIGNER_INFO* Si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7), Index);
    Must(Si != nullptr, "no such signer");
    return Si;
}

// Writes the shortest length form, as DER demands: 127 bytes of content get the single octet 7F,
// 128 get 81 80, and 300 get 82 01 2C. Only one-byte tags can be written.
std::string Tlv(uint8_t Tag, const std::string& Content) {
    std::string R(1, char(Tag));
    size_t N = Content.size();
    if (N < 0x80) {
        R += char(N);
    } else {
        std::string L;
        for (; N > 0; N >>= 8) L.insert(L.begin(), char(N & 0xFF));
        R += char(0x80 | L.size());
        R += L;
    }
    return R + Content;
}

namespace {

struct TElement {
    uint8_t Tag;
    size_t Head, Size;  // the header's length, and the whole element's
};

// Reads one header at At and checks the element against the end of D, which callers make the end
// of its parent. Multi-byte tags, the indefinite length (N is 0) and lengths of more than 4 octets
// are refused.
TElement ElementAt(const std::string& D, size_t At) {
    Must(At + 2 <= D.size() && (uint8_t(D[At]) & 0x1F) != 0x1F, "no DER element");
    TElement E{uint8_t(D[At]), 2, 0};
    size_t Length = uint8_t(D[At + 1]);
    if (Length & 0x80) {
        const size_t N = Length & 0x7F;
        Must(N >= 1 && N <= 4 && At + 2 + N <= D.size(), "DER length");
        Length = 0;
        for (size_t I = 0; I < N; ++I) Length = (Length << 8) | uint8_t(D[At + 2 + I]);
        E.Head += N;
    }
    // Subtracting on the right cannot wrap, since the checks above have shown that the header lies
    // inside D.
    Must(Length <= D.size() - At - E.Head, "DER element runs past its parent");
    E.Size = E.Head + Length;
    return E;
}

// Elem, one whole element, with its descendant of OldSize bytes at At replaced by New.
std::string Replaced(const std::string& Elem, size_t At, size_t OldSize, const std::string& New) {
    // The recursion ends here, once the range is exactly the element in hand. On the way back Tlv
    // writes each enclosing header anew, so the lengths follow New. Replacing 02 01 05 by 02 02 01
    // 00 in 30 06 02 01 05 04 01 AA gives 30 07 02 02 01 00 04 01 AA. New itself is not examined;
    // it may be empty or hold several elements.
    if (At == 0 && OldSize == Elem.size()) return New;
    const TElement E = ElementAt(Elem, 0);
    // Only a constructed element (bit 0x20) has children to descend into, so a match inside a
    // primitive value is refused.
    Must(E.Size == Elem.size() && (E.Tag & 0x20), "the bytes replaced are not a whole element");
    std::string Content;
    bool Found = false;
    for (size_t P = E.Head; P < Elem.size();) {
        const size_t End = P + ElementAt(Elem, P).Size;
        std::string Child = Elem.substr(P, End - P);
        if (At >= P && At + OldSize <= End) {
            Child = Replaced(Child, At - P, OldSize, New);
            Found = true;
        } else {
            // A sibling must lie wholly before or after the range; one that overlaps it means the
            // range cuts through an element.
            Must(At + OldSize <= P || At >= End, "the bytes replaced are not a whole element");
        }
        Content += Child;
        P = End;
    }
    Must(Found, "the bytes replaced are not a whole element");
    return Tlv(E.Tag, Content);
}

}  // namespace

// Old must occur once, overlapping matches counted, and must be a whole element; otherwise it
// throws rather than change the wrong place. Signatures over the changed bytes are not renewed.
std::string SpliceDer(const std::string& Der, const std::string& Old, const std::string& New) {
    const size_t At = Der.find(Old);
    Must(At != std::string::npos && Der.find(Old, At + 1) == std::string::npos,
         "the element to replace is not there once");
    return Replaced(Der, At, Old.size(), New);
}

// Returns the whole SEQUENCE, tag and length included, because that is how libcrypto keeps a value
// of this type. P7 must be signed data whose content is held as such a SEQUENCE; this is not
// checked.
std::string ContentDer(PKCS7* P7) {
    const ASN1_STRING* S = P7->d.sign->contents->d.other->value.sequence;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(S)),
                       size_t(ASN1_STRING_length(S)));
}

// Strips the outer header, since the messageDigest of PKCS#7 covers the content without its tag
// and length. A header of 30 82 xx xx has 2 + 2 = 4 bytes to drop.
std::string ContentOctets(PKCS7* P7) {
    std::string D = ContentDer(P7);
    size_t Head = uint8_t(D.at(1)) < 0x80 ? 2 : 2 + (uint8_t(D.at(1)) & 0x7F);
    return D.substr(Head);
}

// Builds the content that binds a signature to an image: a description of the PE data, then the
// digest with its algorithm. Digest goes in as given, its length not compared with DigestNid, so
// content that contradicts itself can be made.
std::string IndirectData(int DigestNid, const std::string& Digest) {
    // 1.3.6.1.4.1.311.2.1.15 and SpcPeImageData as signing tools write it: no flags, the file an
    // obsolete link.
    std::string Obsolete;
    // Each character gets a zero byte in front, which makes it big-endian UTF-16: 14 characters
    // become 28 bytes.
    for (char C : std::string("<<<Obsolete>>>")) Obsolete += std::string(1, '\0') + C;
    const std::string PeImageData =
        Tlv(0x30, Tlv(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F") +
                      Tlv(0x30, Tlv(0x03, "\x07\x80") + Tlv(0xA0, Tlv(0xA2, Tlv(0x80, Obsolete)))));
    unsigned char* OidDer = nullptr;
    int Len = i2d_ASN1_OBJECT(OBJ_nid2obj(DigestNid), &OidDer);
    Must(Len > 0, "digest OID");
    // i2d_ASN1_OBJECT has already written the OID's tag and length, so only the algorithm's
    // SEQUENCE and its NULL are added.
    std::string Algorithm =
        Tlv(0x30, std::string(reinterpret_cast<char*>(OidDer), size_t(Len)) + Tlv(0x05, ""));
    OPENSSL_free(OidDer);
    return Tlv(0x30, PeImageData + Tlv(0x30, Algorithm + Tlv(0x04, Digest)));
}

// Der must be a complete SEQUENCE with its header, because it is encoded as it stands.
// ASN1_TYPE_set frees the old content and takes over S. The messageDigest attribute keeps its old
// value until SetSignedAttribute changes it.
void SetContent(PKCS7* P7, const std::string& Der) {
    ASN1_STRING* S = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    Must(S && ASN1_STRING_set(S, Der.data(), int(Der.size())) == 1, "content");
    ASN1_TYPE_set(P7->d.sign->contents->d.other, V_ASN1_SEQUENCE, S);
}

// For V_ASN1_OBJECT, Value is an OID in dotted digits; for other types it is the raw value, and
// for a SEQUENCE that includes the header. An attribute with the same Nid is replaced, and Si
// takes over V.
void SetSignedAttribute(PKCS7_SIGNER_INFO* Si, int Nid, int Type, const std::string& Value) {
    void* V;
    if (Type == V_ASN1_OBJECT) {
        V = OBJ_txt2obj(Value.c_str(), 1);
    } else {
        ASN1_STRING* S = ASN1_STRING_type_new(Type);
        Must(S && ASN1_STRING_set(S, Value.data(), int(Value.size())) == 1, "attribute");
        V = S;
    }
    Must(V && PKCS7_add_signed_attribute(Si, Nid, Type, V) == 1, "signed attribute");
}

// The bag owns one reference to each certificate, so the count is raised before the push; without
// that, P7 and the caller would both free the same one. Duplicates are kept, and the signer's
// certificate is in the bag only if the caller lists it.
void SetCertificates(PKCS7* P7, const std::vector<X509*>& Bag) {
    sk_X509_pop_free(P7->d.sign->cert, X509_free);
    P7->d.sign->cert = sk_X509_new_null();
    for (X509* C : Bag) {
        X509_up_ref(C);
        Must(sk_X509_push(P7->d.sign->cert, C) > 0, "certificate bag");
    }
}

// Signs the signed attributes as they are now, naming Leaf by issuer and serial. Whether Key
// belongs to Leaf is not checked here. Unsigned attributes are dropped first, because a time stamp
// over the old signature value would not fit the new one.
void Resign(PKCS7_SIGNER_INFO* Si, X509* Leaf, EVP_PKEY* Key, const EVP_MD* Md) {
    sk_X509_ATTRIBUTE_pop_free(Si->unauth_attr, X509_ATTRIBUTE_free);
    Si->unauth_attr = nullptr;
    // PKCS7_SIGNER_INFO_set overwrites this pointer without freeing the key it held.
    EVP_PKEY_free(Si->pkey);
    Si->pkey = nullptr;
    Must(PKCS7_SIGNER_INFO_set(Si, Leaf, Key, Md) == 1, "signer info");
    Must(PKCS7_SIGNER_INFO_sign(Si) == 1, "signing");
}

// Appends even when Oid is already present, unlike SetSignedAttribute, so an attribute can be
// given twice. The signature does not cover these, so no Resign is needed; one made afterwards
// would remove them.
void AddUnsignedAttribute(PKCS7_SIGNER_INFO* Si, const char* Oid, int Type, const std::string& Value) {
    TAsn1Object O(OBJ_txt2obj(Oid, 1));
    X509_ATTRIBUTE* A = X509_ATTRIBUTE_create_by_OBJ(
        nullptr, O.get(), Type, reinterpret_cast<const unsigned char*>(Value.data()), int(Value.size()));
    Must(A != nullptr, "unsigned attribute");
    if (!Si->unauth_attr) Si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
    Must(sk_X509_ATTRIBUTE_push(Si->unauth_attr, A) > 0, "unsigned attribute");
}

TKey NewEcKey() {
    TKey K(EVP_EC_gen("P-256"));
    Must(K != nullptr, "EC key");
    return K;
}

TKey NewRsaKey(int Bits) {
    TKey K(EVP_RSA_gen(unsigned(Bits)));
    Must(K != nullptr, "RSA key");
    return K;
}

TX509 LoadCert(const std::string& Path) {
    TBio In(BIO_new_file(Path.c_str(), "r"));
    Must(In != nullptr, "certificate file");
    TX509 C(PEM_read_bio_X509(In.get(), nullptr, nullptr, nullptr));
    Must(C != nullptr, "certificate");
    return C;
}

// No passphrase callback is given, so the key file should be unencrypted: libcrypto would
// otherwise ask at the terminal.
TKey LoadKey(const std::string& Path) {
    TBio In(BIO_new_file(Path.c_str(), "r"));
    Must(In != nullptr, "key file");
    TKey K(PEM_read_bio_PrivateKey(In.get(), nullptr, nullptr, nullptr));
    Must(K != nullptr, "key");
    return K;
}

std::string CertPem(X509* Cert) {
    TBio Out(BIO_new(BIO_s_mem()));
    Must(Out && PEM_write_bio_X509(Out.get(), Cert) == 1, "PEM");
    return BioText(Out.get());
}

TCertRecipe CodeSigningRecipe(const std::string& CommonName) {
    TCertRecipe S;
    S.Subject = {{NID_commonName, V_ASN1_UTF8STRING, CommonName}};
    // The order matters. TsaRecipe overwrites the third entry, and the authority key identifier is
    // copied from the issuer's subject key identifier, which in a self-signed certificate must
    // have been added just before.
    S.Extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                    {NID_key_usage, "critical,digitalSignature"},
                    {NID_ext_key_usage, "codeSigning"},
                    {NID_subject_key_identifier, "hash"},
                    {NID_authority_key_identifier, "keyid:always"}};
    return S;
}

TCertRecipe IntermediateRecipe(const std::string& CommonName) {
    TCertRecipe S;
    S.Subject = {{NID_commonName, V_ASN1_UTF8STRING, CommonName}};
    S.Extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"},
                    {NID_authority_key_identifier, "keyid:always"}};
    return S;
}

// Starting 400 days back lets a token carry a GenTime well in the past, say 300 days ago, and
// still fall within the certificate's validity. RFC 3161 asks for the extended key usage to be
// critical.
TCertRecipe TsaRecipe(const std::string& CommonName) {
    TCertRecipe S = CodeSigningRecipe(CommonName);
    S.Extensions[2] = {NID_ext_key_usage, "critical,timeStamping"};
    S.FromDays = -400;
    return S;
}

// Without Issuer the certificate names itself as issuer; without IssuerKey it is signed with its
// own Key. The two are independent: an Issuer with no IssuerKey gives a certificate that names a
// CA which did not sign it.
TX509 MakeCert(const TCertRecipe& Recipe, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey) {
    TX509 C(X509_new());
    Must(C != nullptr, "certificate");
    X509_set_version(C.get(), Recipe.Version1 ? X509_VERSION_1 : X509_VERSION_3);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(C.get()), ++NextSerial);
    X509_NAME* Subject = X509_get_subject_name(C.get());
    // Value is taken as bytes already encoded for Type, with no conversion. The -1 and 0 append
    // each entry as a name component of its own, so order and repetitions stay as in the recipe.
    for (const TNameEntry& E : Recipe.Subject)
        Must(X509_NAME_add_entry_by_NID(Subject, E.Nid, E.Type,
                                        reinterpret_cast<const unsigned char*>(E.Value.data()),
                                        int(E.Value.size()), -1, 0) == 1,
             ("subject entry of type " + std::to_string(E.Type)).c_str());
    // Comes after the subject is filled in, since a self-issued certificate copies it here.
    Must(X509_set_issuer_name(C.get(), Issuer ? X509_get_subject_name(Issuer) : Subject) == 1, "issuer");
    X509_time_adj_ex(X509_getm_notBefore(C.get()), Recipe.FromDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(C.get()), Recipe.ToDays, 0, nullptr);
    // Must precede the extensions: the subject key identifier "hash" is computed from this key.
    Must(X509_set_pubkey(C.get(), Key) == 1, "public key");

    std::unique_ptr<CONF, TFreeWith<CONF, NCONF_free>> Conf(NCONF_new(nullptr));
    Must(Conf != nullptr, "configuration");
    if (!Recipe.ConfigSections.empty()) {
        TBio In(BIO_new_mem_buf(Recipe.ConfigSections.data(), int(Recipe.ConfigSections.size())));
        long Line = 0;
        Must(In && NCONF_load_bio(Conf.get(), In.get(), &Line) == 1, "configuration sections");
    }
    X509V3_CTX Ctx;
    X509V3_set_ctx_nodb(&Ctx);
    X509V3_set_ctx(&Ctx, Issuer ? Issuer : C.get(), C.get(), nullptr, nullptr, 0);
    // Lets extension values refer to sections: "@names" is looked up as [names] in ConfigSections.
    X509V3_set_nconf(&Ctx, Conf.get());
    for (const auto& [Nid, Value] : Recipe.Extensions) {
        X509_EXTENSION* E = X509V3_EXT_nconf_nid(Conf.get(), &Ctx, Nid, Value.c_str());
        Must(E != nullptr, "extension");
        // X509_add_ext stores a copy, so E is freed here.
        X509_add_ext(C.get(), E, -1);
        X509_EXTENSION_free(E);
    }
    // Signing comes last because the signature covers every field and extension set above.
    Must(X509_sign(C.get(), IssuerKey ? IssuerKey : Key, Recipe.Md) > 0, "certificate signature");
    return C;
}

std::string SignatureValue(PKCS7_SIGNER_INFO* Si) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Si->enc_digest)),
                       size_t(ASN1_STRING_length(Si->enc_digest)));
}

// Makes an RFC 3161 token whose imprint is the ImprintMd hash of SignatureValue, the bytes the
// function of that name returns. The token itself is signed with SHA-256 whatever ImprintMd is.
// Tsa is not embedded unless it is also in Certs, and GenTime is not compared with its validity.
std::string StampToken(const std::string& SignatureValue, X509* Tsa, EVP_PKEY* Key,
                       const std::vector<X509*>& Certs, time_t GenTime, const EVP_MD* ImprintMd) {
    TTstInfo Info(TS_TST_INFO_new());
    Must(Info && TS_TST_INFO_set_version(Info.get(), 1) == 1, "TSTInfo");
    TAsn1Object Policy(OBJ_txt2obj("1.2.3.4.1", 1));
    Must(Policy && TS_TST_INFO_set_policy_id(Info.get(), Policy.get()) == 1, "TSA policy");

    // The TS setters copy what they are given, so these objects stay owned here and are freed on
    // return.
    std::unique_ptr<TS_MSG_IMPRINT, TFreeWith<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>> Imprint(
        TS_MSG_IMPRINT_new());
    std::unique_ptr<X509_ALGOR, TFreeWith<X509_ALGOR, X509_ALGOR_free>> Alg(X509_ALGOR_new());
    Must(Imprint && Alg, "imprint");
    X509_ALGOR_set_md(Alg.get(), ImprintMd);
    std::string Digest = Hash(ImprintMd, SignatureValue);
    Must(TS_MSG_IMPRINT_set_algo(Imprint.get(), Alg.get()) == 1 &&
             TS_MSG_IMPRINT_set_msg(Imprint.get(), reinterpret_cast<unsigned char*>(Digest.data()),
                                    int(Digest.size())) == 1 &&
             TS_TST_INFO_set_msg_imprint(Info.get(), Imprint.get()) == 1,
         "imprint");
    std::unique_ptr<ASN1_INTEGER, TFreeWith<ASN1_INTEGER, ASN1_INTEGER_free>> Serial(ASN1_INTEGER_new());
    Must(Serial && ASN1_INTEGER_set(Serial.get(), ++NextSerial) == 1 &&
             TS_TST_INFO_set_serial(Info.get(), Serial.get()) == 1,
         "serial");
    std::unique_ptr<ASN1_GENERALIZEDTIME, TFreeWith<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>> Time(
        ASN1_GENERALIZEDTIME_set(nullptr, GenTime));
    Must(Time && TS_TST_INFO_set_time(Info.get(), Time.get()) == 1, "genTime");

    TPkcs7 Token(PKCS7_new());
    // The type comes first, as it creates d.sign. CMS asks for version 3 when the signed content
    // is not plain data.
    Must(Token && PKCS7_set_type(Token.get(), NID_pkcs7_signed) == 1 &&
             ASN1_INTEGER_set(Token->d.sign->version, 3) == 1,
         "token");
    for (X509* C : Certs) Must(PKCS7_add_certificate(Token.get(), C) == 1, "token certificate");
    PKCS7_SIGNER_INFO* Si = PKCS7_add_signature(Token.get(), Tsa, Key, EVP_sha256());
    Must(Si != nullptr, "token signer");
    Must(PKCS7_add_signed_attribute(Si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                    OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1,
         "token content type");
    // Binds the token to the hash of Tsa's certificate, as RFC 3161 requires, so another
    // certificate for the same key does not fit.
    std::unique_ptr<ESS_SIGNING_CERT_V2, TFreeWith<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>> Ess(
        OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), Tsa, nullptr, 0));
    Must(Ess != nullptr, "ESS");
    unsigned char* EssDer = nullptr;
    int EssLength = i2d_ESS_SIGNING_CERT_V2(Ess.get(), &EssDer);
    Must(EssLength > 0, "ESS encoding");
    ASN1_STRING* EssValue = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    Must(EssValue != nullptr, "ESS value");
    // Hands EssDer over to EssValue, which the next call hands to Si; neither is freed here.
    ASN1_STRING_set0(EssValue, EssDer, EssLength);
    Must(PKCS7_add_signed_attribute(Si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, EssValue) == 1,
         "ESS attribute");

    // PKCS7_set_type does not know TSTInfo, so the type and its value are set by hand. The value
    // must be an OCTET STRING, which PKCS7_dataFinal then fills with the bytes written.
    PKCS7* Inner = PKCS7_new();
    Must(Inner != nullptr, "inner content");
    Inner->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
    Inner->d.other = ASN1_TYPE_new();
    Must(Inner->d.other != nullptr, "inner content");
    ASN1_TYPE_set(Inner->d.other, V_ASN1_OCTET_STRING, ASN1_OCTET_STRING_new());
    Must(PKCS7_set_content(Token.get(), Inner) == 1, "inner content");
    // Needs the signer to be in place already: adding it registered the digest that this BIO chain
    // computes while Info is written. PKCS7_dataFinal then adds messageDigest and signs the
    // attributes.
    TBio Data(PKCS7_dataInit(Token.get(), nullptr));
    Must(Data && i2d_TS_TST_INFO_bio(Data.get(), Info.get()) == 1 &&
             PKCS7_dataFinal(Token.get(), Data.get()) == 1,
         "token signature");
    return Pkcs7Der(Token.get());
}

}  // namespace forge

namespace forge {

// Changes bytes in the to-be-signed part and signs it again, leaving Cert as it was. Equal sizes
// keep all the DER lengths right. Only the first match is changed, and the issuer's name comes
// before the subject's, so a text found in both is patched in the issuer.
std::string PatchedCertDer(X509* Cert, const std::string& From, const std::string& To, EVP_PKEY* IssuerKey) {
    Must(From.size() == To.size(), "patch of another length");
    unsigned char* TbsDer = nullptr;
    int TbsLength = i2d_re_X509_tbs(Cert, &TbsDer);
    Must(TbsLength > 0, "to-be-signed part");
    std::string Tbs(reinterpret_cast<char*>(TbsDer), size_t(TbsLength));
    OPENSSL_free(TbsDer);
    size_t At = Tbs.find(From);
    Must(At != std::string::npos, "nothing to patch");
    Tbs.replace(At, From.size(), To);

    // The algorithm identifier is copied from Cert while the new signature uses SHA-256, so the
    // two agree only if Cert was signed with SHA-256 and the same kind of key.
    const X509_ALGOR* Alg = nullptr;
    X509_get0_signature(nullptr, &Alg, Cert);
    unsigned char* AlgDer = nullptr;
    int AlgLength = i2d_X509_ALGOR(Alg, &AlgDer);
    Must(AlgLength > 0, "signature algorithm");
    std::string AlgBytes(reinterpret_cast<char*>(AlgDer), size_t(AlgLength));
    OPENSSL_free(AlgDer);
    TMdCtx Ctx(EVP_MD_CTX_new());
    unsigned char Sig[1024];
    // Passed in as the room available and returned as the length used. 1024 bytes hold an RSA
    // signature of up to 8192 bits; a longer one makes the call fail and Must throw.
    size_t SigLength = sizeof Sig;
    Must(Ctx && EVP_DigestSignInit(Ctx.get(), nullptr, EVP_sha256(), nullptr, IssuerKey) == 1 &&
             EVP_DigestSign(Ctx.get(), Sig, &SigLength, reinterpret_cast<const unsigned char*>(Tbs.data()),
                            Tbs.size()) == 1,
         "certificate signature");
    // The zero byte says that the BIT STRING has no unused bits, so a 256-byte signature becomes
    // 257 bytes of content, headed 03 82 01 01.
    return Tlv(0x30,
               Tbs + AlgBytes +
                   Tlv(0x03, std::string(1, '\0') + std::string(reinterpret_cast<char*>(Sig), SigLength)));
}

std::string CertDer(X509* Cert) {
    unsigned char* Der = nullptr;
    int N = i2d_X509(Cert, &Der);
    Must(N > 0, "certificate encoding");
    std::string R(reinterpret_cast<char*>(Der), size_t(N));
    OPENSSL_free(Der);
    return R;
}

}  // namespace forge

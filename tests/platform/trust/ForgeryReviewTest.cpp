// An attacker's attempts on the signature check: one genuine signed file of the publisher, any
// number of other signatures and certificates, and any bytes. Each forgery is a case of a table;
// none may pass unless the bytes that run are exactly the ones the publisher signed.
// Here: the signed content, the signer and its chain, the publisher's name.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "platform/trust/internal/ImageSource.h"
#include "platform/trust/internal/PeImage.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/ForgeryKit.h"
#include "tests/platform/trust/ForgeryReview.h"
#include "tests/platform/trust/TrustFixtures.h"

using namespace forge;
using namespace ossl;
using namespace trust;

// ---- the signed content --------------------------------------------------------------------

TEST(ForgerySignedContent, TheDigestSignedIsTheImageHashed) {
    const std::string S = Base("small-signed.exe");
    // P is a different image that still carries a signature with the genuine content, so its own
    // hash disagrees with the digest in there until a case puts a new one in.
    const std::string P = Payload(S);
    TX509 Other = Cert("other"), Root = Cert("root");
    TKey OtherKey = Key("other");
    std::vector<X509*> OtherBag = {Other.get()};
    // Makes a case whose content names algorithm Nid and carries Digest, soundly signed by the
    // other publisher. Nid and Digest are captured by value because they are gone once Content
    // returns; the rest is captured by reference and must outlive the run of the table.
    auto Content = [&](int Nid, const std::string& Digest) {
        return [&, Nid, Digest] {
            return SignContentAs(P, IndirectData(Nid, Digest), Other.get(), OtherKey.get(), OtherBag);
        };
    };
    // Both are hashes of P, not of S. A SHA-384 digest has 48 bytes and does not fit the name
    // SHA-256, which stops it at tsSignedData; cut to 32 bytes it fits, and gets as far as the
    // comparison with the image.
    const std::string Sha256 = ImageHash(P, EVP_sha256()), Sha384 = ImageHash(P, EVP_sha384());
    // A row holds a label, a function that builds the file, the publisher to accept, and the step
    // expected to refuse it, or Passes. The exact step matters: a refusal elsewhere means that the
    // case met a different check from the one it is there for.
    RunCases({
        // The payload's digest put in the signed content: the signature no longer covers it.
        {"payload digest in the genuine content",
         [&] {
             return ChangeSignature(P, [&](PKCS7* P7) {
                 std::string C = ContentDer(P7);
                 // The digest is the last field of the content, so the last 32 bytes are the
                 // SHA-256 value. The replacement is just as long, so no DER length around it
                 // changes. The message digest attribute still holds the hash of the old content.
                 C.replace(C.size() - 32, 32, Sha256);
                 SetContent(P7, C);
             });
         },
         "test publisher", TTrustStep::tsSigner},
        {"payload digest, message digest updated",
         [&] {
             return ChangeSignature(P, [&](PKCS7* P7) {
                 std::string C = ContentDer(P7);
                 C.replace(C.size() - 32, 32, Sha256);
                 SetContent(P7, C);
                 // Now the attribute agrees with the new content, but the publisher's signature
                 // was made over the old attributes. With the case above, this tests both links:
                 // content to message digest, and attributes to signature.
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                    Hash(EVP_sha256(), ContentOctets(P7)));
             });
         },
         "test publisher", TTrustStep::tsSigner},
        // The signature covers the signed attributes as a whole: none can be added or changed.
        {"signed attribute added",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // Image, content and message digest stay as the publisher made them; the added
                 // signing time alone changes what the signature is checked against.
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_signingTime, V_ASN1_UTCTIME, "200101000000Z");
             });
         },
         "test publisher", TTrustStep::tsSigner},
        // The same content octets under another tag hash alike, but are not SpcIndirectData.
        {"content re-tagged as a SET",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 std::string C = ContentDer(P7);
                 // 0x31 is the tag of a SET where 0x30, a SEQUENCE, stood. The message digest
                 // leaves out tag and length, so it still matches; the refusal has to come from
                 // reading the content, hence tsSignedData.
                 C[0] = 0x31;
                 SetContent(P7, C);
             });
         },
         "test publisher", TTrustStep::tsSignedData},
        // Signed by another publisher of the same root: all is sound but the name.
        {"payload signed by another publisher", Content(NID_sha256, Sha256), "test publisher",
         TTrustStep::tsPublisher},
        {"payload signed by another publisher, its name", Content(NID_sha256, Sha256), "other publisher",
         Passes},
        {"SHA-512 content, SHA-256 signer", Content(NID_sha512, ImageHash(P, EVP_sha512())),
         "other publisher", Passes},
        {"SHA-256 named, SHA-384 digest", Content(NID_sha256, Sha384), "other publisher",
         TTrustStep::tsSignedData},
        {"SHA-384 named, SHA-256 digest", Content(NID_sha384, Sha256), "other publisher",
         TTrustStep::tsSignedData},
        {"SHA-256 named, SHA-384 digest cut to 32 bytes", Content(NID_sha256, Sha384.substr(0, 32)),
         "other publisher", TTrustStep::tsImageHash},
        {"SHA-256 digest cut to 20 bytes", Content(NID_sha256, Sha256.substr(0, 20)), "other publisher",
         TTrustStep::tsSignedData},
        {"SHA-1 digest", Content(NID_sha1, ImageHash(P, EVP_sha1())), "other publisher",
         TTrustStep::tsSignedData},
        {"MD5 digest", Content(NID_md5, ImageHash(P, EVP_md5())), "other publisher",
         TTrustStep::tsSignedData},
        {"a field after the DigestInfo",
         [&] {
             std::string C = IndirectData(NID_sha256, Sha256);
             // Strips the tag and a one-byte length, appends an OCTET STRING and wraps the whole
             // with a new length. Dropping two bytes is right only for content under 128 bytes,
             // whose length fits in one byte. The signature is made over the longer content, so
             // the reader has to notice the surplus field.
             C = Tlv(0x30, C.substr(2) + Tlv(0x04, "x"));
             return SignContentAs(P, C, Other.get(), OtherKey.get(), OtherBag);
         },
         "other publisher", TTrustStep::tsSignedData},
        {"content of indefinite length",
         [&] {
             std::string C = IndirectData(NID_sha256, Sha256);
             // A length of 0x80 means that two zero bytes mark the end, and they are appended
             // here. BER allows this form, DER does not; the fields inside are unchanged.
             C = std::string("\x30\x80", 2) + C.substr(2) + std::string(2, '\0');
             return SignContentAs(P, C, Other.get(), OtherKey.get(), OtherBag);
         },
         "other publisher", TTrustStep::tsSignedData},
        // The message digest covers the content octets only, not their tag and length.
        {"message digest over the whole content element",
         [&] {
             return ChangeSignature(P, [&](PKCS7* P7) {
                 std::string C = IndirectData(NID_sha256, Sha256);
                 SetContent(P7, C);
                 // C is hashed here with its tag and length, unlike ContentOctets. Resign runs
                 // later, so its signature covers this digest and is valid; comparing the digest
                 // with the content octets is what must fail.
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                    Hash(EVP_sha256(), C));
                 // The bag has to change along with the signer: without Other's certificate in it,
                 // the case would fail for a missing signer instead of the digest.
                 SetCertificates(P7, OtherBag);
                 Resign(SignerOf(P7), Other.get(), OtherKey.get());
             });
         },
         "other publisher", TTrustStep::tsSigner},
        {"content type attribute of plain data",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // The attribute says plain data while the content is still an image digest.
                 // Signing again as the other publisher keeps the signature valid, so this
                 // disagreement is left as the reason to refuse.
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                    "1.2.840.113549.1.7.1");
                 SetCertificates(P7, OtherBag);
                 Resign(SignerOf(P7), Other.get(), OtherKey.get());
             });
         },
         "other publisher", TTrustStep::tsSigner},
        {"signed attributes dropped, content signed directly",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 PKCS7_SIGNER_INFO* Si = SignerOf(P7);
                 SetCertificates(P7, OtherBag);
                 // Runs first although its signature is replaced below: it makes Other the signer.
                 // The attributes it signs are removed once it is done.
                 Resign(Si, Other.get(), OtherKey.get());
                 sk_X509_ATTRIBUTE_pop_free(Si->auth_attr, X509_ATTRIBUTE_free);
                 // The stack has just been freed, and Si is still part of P7, which is used after
                 // this. Null also stands for an absent field, so no attributes are encoded.
                 Si->auth_attr = nullptr;
                 TMdCtx Ctx(EVP_MD_CTX_new());
                 std::string Octets = ContentOctets(P7);
                 // Room for an RSA-2048 signature, 256 bytes, or a shorter one. SigLength goes in
                 // as the space available and comes out as the bytes written; a longer signature
                 // makes EVP_DigestSign fail and the case throw.
                 unsigned char Sig[256];
                 size_t SigLength = sizeof Sig;
                 if (!Ctx ||
                     EVP_DigestSignInit(Ctx.get(), nullptr, EVP_sha256(), nullptr, OtherKey.get()) != 1 ||
                     EVP_DigestSign(Ctx.get(), Sig, &SigLength,
                                    reinterpret_cast<const unsigned char*>(Octets.data()),
                                    Octets.size()) != 1)
                     throw std::runtime_error("signing");
                 // Copies the bytes, so the local buffer may go away. The signature is valid
                 // directly over the content octets, a form PKCS#7 knows for signers without
                 // attributes, but no message digest or content type attribute remains to be
                 // checked.
                 ASN1_STRING_set(Si->enc_digest, Sig, int(SigLength));
             });
         },
         "other publisher", TTrustStep::tsSigner},
        {"signer digest SHA-1",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 PKCS7_SIGNER_INFO* Si = SignerOf(P7);
                 // The message digest is redone in SHA-1 and the signature below uses SHA-1 too,
                 // so both agree with the content. What is left to refuse is the algorithm itself.
                 SetSignedAttribute(Si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                    Hash(EVP_sha1(), ContentOctets(P7)));
                 SetCertificates(P7, OtherBag);
                 Resign(Si, Other.get(), OtherKey.get(), EVP_sha1());
             });
         },
         "other publisher", TTrustStep::tsSigner},
    });
}

// ---- the signer and its chain ---------------------------------------------------------------

TEST(ForgerySigner, TheCertificateCheckedIsTheOneThatSigned) {
    const std::string S = Base("small-signed.exe");
    TX509 Pub = Cert("pub"), Inter = Cert("inter"), Root = Cert("root"), Other = Cert("other"),
          Foreign = Cert("foreign");
    TKey InterKey = Key("inter"), RootKey = Key("root"), OtherKey = Key("other");
    TKey Mine = NewEcKey();
    // A certificate claiming the genuine signer's issuer and serial, made with our own key.
    TX509 Twin = MakeCert(CodeSigningRecipe("test publisher"), Mine.get(), Inter.get(), Mine.get());
    // MakeCert has already signed, so changing the serial leaves that signature stale, and the
    // certificate is signed again right after. Inter supplies the issuer name but Mine the signing
    // key, so the twin does not verify under the real intermediate.
    X509_set_serialNumber(Twin.get(), X509_get_serialNumber(Pub.get()));
    X509_sign(Twin.get(), Mine.get(), EVP_sha256());
    // Makes a key and a leaf at once, while the table is being built, and returns a function that
    // signs S with them, leaf first in the bag and then Chain. The shared pointers keep key and
    // leaf alive after Fresh returns. Chain is copied as bare pointers, so its certificates must
    // outlive the run, whereas IssuerKey is used before Fresh returns and may be a temporary.
    auto Fresh = [&](TCertRecipe Recipe, X509* Issuer, EVP_PKEY* IssuerKey, std::vector<X509*> Chain) {
        auto LeafKey = std::make_shared<TKey>(NewEcKey());
        auto Leaf = std::make_shared<TX509>(MakeCert(Recipe, LeafKey->get(), Issuer, IssuerKey));
        return [=] {
            std::vector<X509*> Bag = {Leaf->get()};
            Bag.insert(Bag.end(), Chain.begin(), Chain.end());
            return ResignAs(S, Leaf->get(), LeafKey->get(), Bag);
        };
    };
    // Issuers an attacker might slip into the bag.
    TKey SubKey = NewEcKey();
    // SubKey stands behind all the made-up issuers here, so leaves under them are signed with it.
    // This one is properly issued by the root, but its extended usage limits what may be certified
    // below it.
    TCertRecipe ServerOnly = IntermediateRecipe("Server CA");
    ServerOnly.Extensions.push_back({NID_ext_key_usage, "serverAuth"});
    TX509 ServerCa = MakeCert(ServerOnly, SubKey.get(), Root.get(), RootKey.get());
    TCertRecipe Constrained = IntermediateRecipe("Constrained CA");
    // The value refers by name to the section permitted_dn given in ConfigSections, so the two
    // must be changed together. Subjects below this CA must lie under O=Elsewhere, which the
    // leaf's does not.
    Constrained.Extensions.push_back({NID_name_constraints, "critical,permitted;dirName:permitted_dn"});
    Constrained.ConfigSections = "[permitted_dn]\nO=Elsewhere\n";
    TX509 ConstrainedCa = MakeCert(Constrained, SubKey.get(), Root.get(), RootKey.get());
    // Signed with the real intermediate's key, so its signature is sound. The case rests on Inter
    // having a path length that leaves no room for another CA beneath it.
    TX509 UnderPathLen =
        MakeCert(IntermediateRecipe("Too Deep CA"), SubKey.get(), Inter.get(), InterKey.get());
    TCertRecipe NotCa = IntermediateRecipe("Not A CA");
    // Extensions are replaced by position, here and below: 0 is basic constraints, 1 key usage
    // and, in the code signing recipe, 2 extended key usage. If a recipe's order changes, these
    // indexes would overwrite a different extension.
    NotCa.Extensions[0] = {NID_basic_constraints, "critical,CA:FALSE"};
    TX509 NotCaCert = MakeCert(NotCa, SubKey.get(), Root.get(), RootKey.get());
    TCertRecipe FakeRootSpec = IntermediateRecipe("Varkelo Test Root");
    // No issuer is passed, so this is a root of its own: the name is the anchor's, the key is
    // SubKey. Matching the anchor by name alone would let it through.
    TX509 FakeRoot = MakeCert(FakeRootSpec, SubKey.get(), nullptr, nullptr);

    TCertRecipe KeyCertSignOnly = CodeSigningRecipe("test publisher");
    // Without digitalSignature the key may not sign files, even though the extended usage still
    // says code signing.
    KeyCertSignOnly.Extensions[1] = {NID_key_usage, "critical,keyCertSign"};
    TCertRecipe NoKeyUsage = CodeSigningRecipe("test publisher");
    // Erasing moves the extended usage down to position 1. Basic constraints stay at 0, which is
    // what the copy made next relies on.
    NoKeyUsage.Extensions.erase(NoKeyUsage.Extensions.begin() + 1);
    TCertRecipe CaNoKeyUsage = NoKeyUsage;
    // With no key usage there is nothing to say that the key may not sign certificates, so this
    // leaf would be a full CA. The same leaf without the flag passes.
    CaNoKeyUsage.Extensions[0] = {NID_basic_constraints, "critical,CA:TRUE"};
    TCertRecipe AnyUsage = CodeSigningRecipe("test publisher");
    // The catch-all usage does not stand in for code signing, which has to be named.
    AnyUsage.Extensions[2] = {NID_ext_key_usage, "anyExtendedKeyUsage"};
    TCertRecipe NoUsage = CodeSigningRecipe("test publisher");
    NoUsage.Extensions.erase(NoUsage.Extensions.begin() + 2);
    TCertRecipe Version1 = CodeSigningRecipe("test publisher");
    Version1.Extensions.clear();
    // Extensions exist from version 3 on, so they are cleared as well. The leaf then states no
    // usage or constraints at all.
    Version1.Version1 = true;
    TCertRecipe Sha1Signed = CodeSigningRecipe("test publisher");
    Sha1Signed.Md = EVP_sha1();
    // A CA by its basic constraints, though its key usage does not let it sign certificates.
    TCertRecipe CaFlagged = CodeSigningRecipe("test publisher");
    CaFlagged.Extensions[0] = {NID_basic_constraints, "critical,CA:TRUE"};
    TCertRecipe TwoUsages = CodeSigningRecipe("test publisher");
    // Appends a second extension of the same type rather than a second usage inside the first. A
    // reader that takes just the first one would see a plain code signing leaf.
    TwoUsages.Extensions.push_back({NID_ext_key_usage, "clientAuth"});
    TCertRecipe UnknownCritical = CodeSigningRecipe("test publisher");
    // OBJ_create registers the identifier for the whole process and fails if it exists already.
    // The static keeps the number from the first call when the test is repeated in one process.
    static const int UnknownNid = OBJ_create("1.2.3.4.7", "varkeloTestCritical", "varkelo test critical");
    // The value 05 00 is a DER NULL and has no meaning here. What counts is the critical flag: a
    // checker that does not know such an extension has to refuse the certificate.
    UnknownCritical.Extensions.push_back({UnknownNid, "critical,DER:05:00"});
    auto Rsa1024 = std::make_shared<TKey>(NewRsaKey(1024));
    auto WeakLeaf = std::make_shared<TX509>(
        MakeCert(CodeSigningRecipe("test publisher"), Rsa1024->get(), Inter.get(), InterKey.get()));

    // The first row is the control: an unaltered fresh leaf passes, so the refusals of the altered
    // leaves below come from what was altered and not from the way Fresh builds a file.
    RunCases({
        {"fresh leaf under the intermediate",
         Fresh(CodeSigningRecipe("test publisher"), Inter.get(), InterKey.get(), {Inter.get()}),
         "test publisher", Passes},
        {"twin of the signer first, genuine signature kept",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // Twin and Pub share issuer and serial, by which a signer names its certificate,
                 // so the order in the bag decides. Twin is found first here, and its key did not
                 // make the signature.
                 SetCertificates(P7, {Twin.get(), Pub.get(), Inter.get()});
             });
         },
         "test publisher", TTrustStep::tsSigner},
        {"twin of the signer second, genuine signature kept",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // With Pub ahead of Twin the right certificate is found and the spare one does no
                 // harm.
                 SetCertificates(P7, {Pub.get(), Twin.get(), Inter.get()});
             });
         },
         "test publisher", Passes},
        {"twin of the signer, signed with its key",
         [&] {
             // The content is still that of S while the image is the payload. Signature and twin's
             // key agree, so the file gets as far as the image hash.
             return ResignAs(Payload(S), Twin.get(), Mine.get(), {Twin.get(), Pub.get(), Inter.get()});
         },
         "test publisher", TTrustStep::tsImageHash},
        {"twin of the signer, signed with its key, payload content",
         [&] {
             // Here the content matches the payload too, and the file moves on to the chain, where
             // the twin's false issuer signature shows. The pair also fixes the order of the
             // steps: image hash before chain.
             return SignContentAs(Payload(S), IndirectData(NID_sha256, ImageHash(Payload(S), EVP_sha256())),
                                  Twin.get(), Mine.get(), {Twin.get(), Pub.get(), Inter.get()});
         },
         "test publisher", TTrustStep::tsChain},
        {"signer certificate left out",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) { SetCertificates(P7, {Inter.get(), Other.get()}); });
         },
         "test publisher", TTrustStep::tsSigner},
        {"a second signer",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // A deep copy, so signing it again as Other leaves the genuine signer beside it
                 // untouched.
                 auto* Copy = static_cast<PKCS7_SIGNER_INFO*>(
                     ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), SignerOf(P7)));
                 Resign(Copy, Other.get(), OtherKey.get());
                 // P7 takes over Copy, which must not be freed here. The certificate added next is
                 // merely referenced once more, so Other remains the test's own.
                 PKCS7_add_signer(P7, Copy);
                 PKCS7_add_certificate(P7, Other.get());
             });
         },
         "test publisher", TTrustStep::tsSigner},
        {"the genuine signer twice",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // Both signers are genuine and valid, and the file is refused all the same: the
                 // rule is one signer, not that each of them verifies.
                 PKCS7_add_signer(P7, static_cast<PKCS7_SIGNER_INFO*>(
                                          ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), SignerOf(P7))));
             });
         },
         "test publisher", TTrustStep::tsSigner},
        {"issued by another publisher's end-entity certificate",
         Fresh(CodeSigningRecipe("test publisher"), Other.get(), OtherKey.get(), {Other.get()}),
         "test publisher", TTrustStep::tsChain},
        {"issued by a root of the anchor's name in the bag",
         Fresh(CodeSigningRecipe("test publisher"), FakeRoot.get(), SubKey.get(), {FakeRoot.get()}),
         "test publisher", TTrustStep::tsChain},
        {"issued by a self-made twin of the intermediate",
         [&] {
             // Has the name of the real intermediate and names the root as its issuer, but is
             // signed with SubKey instead of the root's key.
             TX509 FakeInter = MakeCert(IntermediateRecipe("Varkelo Test Code Signing CA"), SubKey.get(),
                                        Root.get(), SubKey.get());
             TKey LeafKey = NewEcKey();
             TX509 Leaf =
                 MakeCert(CodeSigningRecipe("test publisher"), LeafKey.get(), FakeInter.get(), SubKey.get());
             // The leaf's issuer name fits both intermediates in the bag. Through FakeInter the
             // link to the root fails, through Inter the leaf's own signature does, so neither
             // path may be accepted.
             return ResignAs(S, Leaf.get(), LeafKey.get(), {Leaf.get(), FakeInter.get(), Inter.get()});
         },
         "test publisher", TTrustStep::tsChain},
        {"issued by the foreign root",
         Fresh(CodeSigningRecipe("test publisher"), Foreign.get(), Key("foreign").get(), {Foreign.get()}),
         "test publisher", TTrustStep::tsChain},
        {"under an intermediate for server auth only",
         Fresh(CodeSigningRecipe("test publisher"), ServerCa.get(), SubKey.get(), {ServerCa.get()}),
         "test publisher", TTrustStep::tsChain},
        {"outside an intermediate's name constraints",
         Fresh(CodeSigningRecipe("test publisher"), ConstrainedCa.get(), SubKey.get(), {ConstrainedCa.get()}),
         "test publisher", TTrustStep::tsChain},
        {"below the intermediate's path length",
         Fresh(CodeSigningRecipe("test publisher"), UnderPathLen.get(), SubKey.get(),
               {UnderPathLen.get(), Inter.get()}),
         "test publisher", TTrustStep::tsChain},
        {"issued by a certificate that is no CA",
         Fresh(CodeSigningRecipe("test publisher"), NotCaCert.get(), SubKey.get(), {NotCaCert.get()}),
         "test publisher", TTrustStep::tsChain},
        {"leaf for certificate signing only",
         Fresh(KeyCertSignOnly, Inter.get(), InterKey.get(), {Inter.get()}), "test publisher",
         TTrustStep::tsChain},
        {"leaf without key usage", Fresh(NoKeyUsage, Inter.get(), InterKey.get(), {Inter.get()}),
         "test publisher", Passes},
        {"leaf flagged CA, without key usage",
         Fresh(CaNoKeyUsage, Inter.get(), InterKey.get(), {Inter.get()}), "test publisher",
         TTrustStep::tsChain},
        {"leaf for any extended usage", Fresh(AnyUsage, Inter.get(), InterKey.get(), {Inter.get()}),
         "test publisher", TTrustStep::tsChain},
        {"leaf without extended usage", Fresh(NoUsage, Inter.get(), InterKey.get(), {Inter.get()}),
         "test publisher", TTrustStep::tsChain},
        {"version 1 leaf", Fresh(Version1, Inter.get(), InterKey.get(), {Inter.get()}), "test publisher",
         TTrustStep::tsChain},
        {"leaf signed with SHA-1", Fresh(Sha1Signed, Inter.get(), InterKey.get(), {Inter.get()}),
         "test publisher", TTrustStep::tsChain},
        {"leaf flagged CA, without certificate signing",
         Fresh(CaFlagged, Inter.get(), InterKey.get(), {Inter.get()}), "test publisher", TTrustStep::tsChain},
        {"leaf with a second extended usage extension",
         Fresh(TwoUsages, Inter.get(), InterKey.get(), {Inter.get()}), "test publisher", TTrustStep::tsChain},
        {"leaf with an unknown critical extension",
         Fresh(UnknownCritical, Inter.get(), InterKey.get(), {Inter.get()}), "test publisher",
         TTrustStep::tsChain},
        {"RSA-1024 leaf",
         [&] {
             // The leaf is properly issued by the intermediate. Its short key is turned down when
             // the signature is checked, hence tsSigner and not tsChain.
             return ResignAs(S, WeakLeaf->get(), Rsa1024->get(), {WeakLeaf->get(), Inter.get()});
         },
         "test publisher", TTrustStep::tsSigner},
    });
}

// ---- the publisher's name --------------------------------------------------------------------

TEST(ForgeryPublisher, OnlyThePublishersOwnNamePasses) {
    const std::string S = Base("small-signed.exe");
    TX509 Inter = Cert("inter"), Pub = Cert("pub"), Root = Cert("root"), Foreign = Cert("foreign");
    TKey InterKey = Key("inter");
    // Makes a case whose leaf has exactly the given subject entries, in their order, under the
    // real intermediate. Apart from the name the file is sound, so a readable name that differs
    // has to be refused at tsPublisher.
    auto Named = [&](std::vector<TNameEntry> Subject) {
        TCertRecipe Recipe = CodeSigningRecipe("");
        Recipe.Subject = std::move(Subject);
        auto LeafKey = std::make_shared<TKey>(NewEcKey());
        auto Leaf = std::make_shared<TX509>(MakeCert(Recipe, LeafKey->get(), Inter.get(), InterKey.get()));
        return [=, &S, &Inter] {
            return ResignAs(S, Leaf->get(), LeafKey->get(), {Leaf->get(), Inter.get()});
        };
    };
    // A leaf named Placeholder, the bytes From of its name then changed to To and the leaf signed
    // again.
    auto Patched = [&](const std::string& Placeholder, const std::string& From, const std::string& To) {
        // This makes names that could not be asked of MakeCert. C1 B4, for one, is a two-byte
        // spelling of 't', 0x74, and the OCTET STRING case swaps tag 0C for 04 before the length
        // 0E, 14 bytes. From and To are equally long in these cases, so the lengths inside the
        // name still hold.
        auto LeafKey = std::make_shared<TKey>(NewEcKey());
        auto Leaf = std::make_shared<TX509>(
            MakeCert(CodeSigningRecipe(Placeholder), LeafKey->get(), Inter.get(), InterKey.get()));
        return [=, &S, &Inter, &InterKey] {
            std::string File = ResignAs(S, Leaf->get(), LeafKey->get(), {Leaf->get(), Inter.get()});
            // The signer's signature does not cover the certificates, and the leaf keeps its key,
            // so the swap leaves that signature valid. The patched leaf is signed with the
            // intermediate's key, which keeps the chain intact as well.
            return WithSignature(File, SpliceDer(SignatureDer(File), CertDer(Leaf->get()),
                                                 PatchedCertDer(Leaf->get(), From, To, InterKey.get())));
        };
    };
    // BMPString is big-endian with two bytes a character, so 't' becomes 00 74 and 14 letters take
    // 28 bytes. This holds for ASCII input; Utf32 does the same with three zero bytes.
    auto Utf16 = [](const std::string& Ascii) {
        std::string R;
        for (char C : Ascii) R += std::string(1, '\0') + C;
        return R;
    };
    auto Utf32 = [](const std::string& Ascii) {
        std::string R;
        for (char C : Ascii) R += std::string(3, '\0') + C;
        return R;
    };
    const int Cn = NID_commonName;
    // The string types come first: the same text passes in four encodings. Then come near misses.
    // The explicit length 20 keeps the bytes after the NUL (14 + 1 + 5), which a comparison of C
    // strings would not see. Some literals are split after a hex escape because the 'e' that
    // follows would be read as another hex digit.
    RunCases({
        {"UTF8String", Named({{Cn, V_ASN1_UTF8STRING, "test publisher"}}), "test publisher", Passes},
        {"PrintableString", Named({{Cn, V_ASN1_PRINTABLESTRING, "test publisher"}}), "test publisher",
         Passes},
        {"BMPString", Named({{Cn, V_ASN1_BMPSTRING, Utf16("test publisher")}}), "test publisher", Passes},
        {"UniversalString", Named({{Cn, V_ASN1_UNIVERSALSTRING, Utf32("test publisher")}}), "test publisher",
         Passes},
        {"with an organisation beside",
         Named({{NID_organizationName, V_ASN1_UTF8STRING, "Elsewhere"},
                {Cn, V_ASN1_UTF8STRING, "test publisher"}}),
         "test publisher", Passes},
        {"embedded NUL", Named({{Cn, V_ASN1_UTF8STRING, std::string("test publisher\0.evil", 20)}}),
         "test publisher", TTrustStep::tsPublisher},
        {"embedded NUL in a BMPString",
         Named({{Cn, V_ASN1_BMPSTRING, Utf16(std::string("test publisher\0x", 16))}}), "test publisher",
         TTrustStep::tsPublisher},
        {"Cyrillic e", Named({{Cn, V_ASN1_UTF8STRING, "t\xD0\xB5st publisher"}}), "test publisher",
         TTrustStep::tsPublisher},
        {"full-width letters",
         Named({{Cn, V_ASN1_UTF8STRING,
                 "\xEF\xBD\x94"
                 "est publisher"}}),
         "test publisher", TTrustStep::tsPublisher},
        // The kit's splices and patched certificates are sound in themselves: a spare certificate
        // swapped for a longer one, and a leaf patched to the publisher's name, pass.
        {"spare certificate spliced for a longer one",
         [&] {
             // Foreign takes no part in the chain, so exchanging it must not change the result; it
             // is there to be replaced.
             std::string File = ChangeSignature(S, [&](PKCS7* P7) {
                 SetCertificates(P7, {Pub.get(), Inter.get(), Foreign.get()});
             });
             const std::string Longer = CertDer(Root.get());
             // The case is meant to show that SpliceDer corrects the enclosing lengths. With a
             // replacement of the same size or smaller it would not test growth, so it stops with
             // an error.
             if (Longer.size() <= CertDer(Foreign.get()).size()) throw std::runtime_error("root not longer");
             return WithSignature(File, SpliceDer(SignatureDer(File), CertDer(Foreign.get()), Longer));
         },
         "test publisher", Passes},
        {"patched to the publisher's name", Patched("test publishex", "test publishex", "test publisher"),
         "test publisher", Passes},
        // Names that do not decode: the certificate, and with it the signature, does not parse.
        {"overlong UTF-8 letter",
         Patched("xxest publisher", "xxest publisher",
                 "\xC1\xB4"
                 "est publisher"),
         "test publisher", TTrustStep::tsSignedData},
        {"invalid UTF-8 byte", Patched("test publishex", "test publishex", "test publishe\xFF"),
         "test publisher", TTrustStep::tsSignedData},
        {"trailing blank", Named({{Cn, V_ASN1_UTF8STRING, "test publisher "}}), "test publisher",
         TTrustStep::tsPublisher},
        {"longer name", Named({{Cn, V_ASN1_UTF8STRING, "test publisher evil"}}), "test publisher",
         TTrustStep::tsPublisher},
        {"other case", Named({{Cn, V_ASN1_UTF8STRING, "Test Publisher"}}), "test publisher",
         TTrustStep::tsPublisher},
        {"two names, the publisher first",
         Named({{Cn, V_ASN1_UTF8STRING, "test publisher"}, {Cn, V_ASN1_UTF8STRING, "evil"}}),
         "test publisher", TTrustStep::tsPublisher},
        {"two names, the publisher last",
         Named({{Cn, V_ASN1_UTF8STRING, "evil"}, {Cn, V_ASN1_UTF8STRING, "test publisher"}}),
         "test publisher", TTrustStep::tsPublisher},
        {"the name as organisation only",
         Named({{NID_organizationName, V_ASN1_UTF8STRING, "test publisher"}}), "test publisher",
         TTrustStep::tsPublisher},
        {"the name as an OCTET STRING",
         Patched("test publisher", std::string("\x0C\x0Etest publisher", 16),
                 std::string("\x04\x0Etest publisher", 16)),
         "test publisher", TTrustStep::tsSignedData},
        {"empty subject", Named({}), "test publisher", TTrustStep::tsPublisher},
    });
}

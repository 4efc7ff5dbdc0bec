// An attacker's attempts on the signature check: one genuine signed file of the publisher, any
// number of other signatures and certificates, and any bytes. Each forgery is a case of a table;
// none may pass unless the bytes that run are exactly the ones the publisher signed.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "platform/trust/ImageSource.h"
#include "platform/trust/PeImage.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/ForgeryKit.h"
#include "tests/platform/trust/TrustFixtures.h"

using namespace forge;
using namespace trust;

namespace {

// Shorthand for the one shared fixture object: paths, scratch files and policies used by the tests
// come through it. It hands back a reference, so nothing is copied or built again here.
const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

// Read once during static initialisation, so all offsets in a run count from the same instant. The
// stamp times of the time test and the set-back modification time of the changing-file test are
// both derived from it.
const time_t Now = time(nullptr);
constexpr time_t Day = 86400;

// Small signed files to start from (small enough to go into the fuzz corpus as they are), made
// with the fixtures' PKI by make_fixtures.sh.
class TBase {
public:
    // The static is built on the first call, not at program start. If the constructor throws, the
    // static counts as not built, so the next call tries again and each test that needs a base
    // file reports the failure for itself.
    static const TBase& Get() {
        static TBase B;
        return B;
    }
    // Returns a reference into the map, which stays valid because the map is filled only in the
    // constructor. The lookup uses find so that a mistyped name throws; operator[] would insert an
    // empty string and the forgeries would start from nothing.
    const std::string& File(const std::string& Name) const {
        auto It = FFiles.find(Name);
        if (It == FFiles.end()) throw std::runtime_error("no base file " + Name);
        return It->second;
    }

private:
    std::map<std::string, std::string> FFiles;
    TBase() {
        // All four files are read up front. An empty result stops the construction at once, so
        // File can only hand out contents that hold at least one byte. A new base file has to be
        // listed here before Base can find it.
        for (const char* Name :
             {"small-signed.exe", "small-signed32.exe", "small-expired.exe", "small-expired-ts.exe"}) {
            FFiles[Name] = ReadFile(F().Path(Name));
            if (FFiles[Name].empty()) throw std::runtime_error(std::string("no fixture ") + Name);
        }
    }
};

// Returns a copy by value, so a case may edit the bytes without touching what later cases start
// from.
std::string Base(const std::string& Name) {
    return TBase::Get().File(Name);
}
std::string Fixture(const std::string& Name) {
    return F().Path(Name);
}
// The caller holds the certificate and passes plain pointers from get() into bags. Those pointers
// do not keep it alive, so the returned object has to stay in scope until RunCases has run the
// forging functions that use it.
TX509 Cert(const std::string& Name) {
    return LoadCert(Fixture(Name + ".pem"));
}
TKey Key(const std::string& Name) {
    return LoadKey(Fixture(Name + ".key"));
}

// The file with its signature taken apart, changed by Change, and put back.
std::string ChangeSignature(const std::string& File, const std::function<void(PKCS7*)>& Change) {
    // The image bytes come from File and the signature is decoded, edited in place and encoded
    // again. Nothing is signed again unless Change does it. Passing a Payload therefore gives the
    // publisher's signature over an image it does not describe, while passing the base file keeps
    // both in step.
    TPkcs7 P7 = ParsePkcs7(SignatureDer(File));
    Change(P7.get());
    return WithSignature(File, Pkcs7Der(P7.get()));
}

// What the attacker runs instead: the publisher's file with one byte of code changed.
std::string Payload(const std::string& Signed) {
    std::string B = Signed;
    // Offset 0x400 + 16 is 1040. XOR with a value other than zero changes the byte whatever it
    // was, so the image hash must differ, and a second call would restore it. The size stays the
    // same, which keeps the table's offset and size fields right. A file too short for the offset
    // makes at() throw.
    B.at(0x400 + 16) ^= 0x5A;
    return B;
}

// Signs File anew as Leaf (chain: Bag), keeping its signed content and attributes.
std::string ResignAs(const std::string& File, X509* Leaf, EVP_PKEY* LeafKey, const std::vector<X509*>& Bag) {
    // The signed content is left alone, so it still names the digest of the image that was signed
    // first. Given the base file, the result can only fail over the certificates or the key; given
    // a Payload, it fails the image hash even though the new signature itself is sound.
    return ChangeSignature(File, [&](PKCS7* P7) {
        SetCertificates(P7, Bag);
        Resign(SignerOf(P7), Leaf, LeafKey);
    });
}

// A signature of File's image by Leaf, over content Content (an SpcIndirectDataContent).
std::string SignContentAs(const std::string& File, const std::string& Content, X509* Leaf, EVP_PKEY* LeafKey,
                          const std::vector<X509*>& Bag) {
    // The order matters. The content has to be in place before its octets can be hashed, the hash
    // has to be in the message digest attribute before signing, and Resign comes last because it
    // signs the attributes. Setting the attribute after Resign would give a signature that does
    // not verify, and the case would stop at tsSigner instead of the check it is about.
    return ChangeSignature(File, [&](PKCS7* P7) {
        SetContent(P7, Content);
        PKCS7_SIGNER_INFO* Si = SignerOf(P7);
        std::string Octets = ContentOctets(P7);
        SetSignedAttribute(Si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, Hash(EVP_sha256(), Octets));
        SetCertificates(P7, Bag);
        Resign(Si, Leaf, LeafKey);
    });
}

// Forge is a function rather than ready bytes, so it runs inside RunCases, where an exception
// counts against that one case. Many of these functions refer to locals of the test by reference,
// so a table must be run before those locals go out of scope. Publisher is the name the policy
// demands, which lets the same forgery run once under each of two names.
struct TCase {
    std::string Name;
    std::function<std::string()> Forge;
    std::string Publisher;
    // The step at which the check is expected to stop, or tsNone for a pass. A forgery may break
    // several rules, and then this is the one reported. The signer's twin on a changed image, for
    // example, expects tsImageHash, although its chain is bad too, so reordering the steps of the
    // check changes these expectations.
    TTrustStep Step;
    // A check beyond the signature that some osslsigncode versions make and ours does not.
    const char* OsslsigncodeAlsoChecks = "";
};

// Checks each case from a file and from memory; both must give the same verdict.
void RunCases(const std::vector<TCase>& Cases, const std::string& Group = "") {
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string Bytes;
        try {
            Bytes = C.Forge();
        } catch (const std::exception& E) {
            // A forgery that cannot be built is a failure and not a skip, since the rule it was to
            // test would otherwise go unchecked in silence. The loop then goes on with the next
            // case.
            ADD_FAILURE() << "cannot forge: " << E.what();
            continue;
        }
        const std::string Path = F().Scratch("forgery.exe");
        WriteFileBytes(Path, Bytes);
        TTrustVerdict V = CheckPublisherSignature(Path, F().Policy(C.Publisher));
        // For a case that should pass, the expected step of the file check comes from
        // PassingStep(Bytes), and V.Verified must be true exactly when that is tsNone. A case that
        // should fail expects its own step. The check from memory below is always held to C.Step
        // itself.
        const TTrustStep Want = C.Step == TTrustStep::tsNone ? PassingStep(Bytes) : C.Step;
        // Names are compared instead of enum values so that a mismatch prints readable steps. One
        // side is wrapped in std::string because two plain char pointers would be compared by
        // address.
        EXPECT_EQ(std::string(TrustStepName(V.Step)), TrustStepName(Want)) << V.Reason;
        EXPECT_EQ(V.Verified, Want == TTrustStep::tsNone);
        TTrustVerdict M = CheckPublisherSignature(reinterpret_cast<const unsigned char*>(Bytes.data()),
                                                  Bytes.size(), F().Policy(C.Publisher));
        EXPECT_EQ(std::string(TrustStepName(M.Step)), TrustStepName(C.Step)) << M.Reason;
        // The second opinion, which checks no publisher name: what we pass, it passes too, unless
        // this version of it makes the case's check.
        if (V.Verified && HaveOsslsigncode) {
            // The label is empty by default, so its first character is the terminating zero and
            // the case goes to the other branch, where osslsigncode must accept. With a label, and
            // a version that makes the check, osslsigncode must refuse; a label that no longer
            // holds therefore shows up as a failure instead of hiding a difference.
            if (*C.OsslsigncodeAlsoChecks && OsslsigncodeChecks(C.OsslsigncodeAlsoChecks)) {
                EXPECT_FALSE(OsslsigncodeVerifies(Path))
                    << "osslsigncode " << OsslsigncodeVersion() << " no longer checks the "
                    << C.OsslsigncodeAlsoChecks;
            } else {
                EXPECT_TRUE(OsslsigncodeVerifies(Path))
                    << "osslsigncode " << OsslsigncodeVersion() << " refuses it";
            }
        }
        // The forged inputs seed the fuzzer on request: VARKELO_FORGERY_CORPUS=DIR.
        if (const char* Dir = getenv("VARKELO_FORGERY_CORPUS")) {
            // The case name becomes a file name, with everything but letters, digits and hyphens
            // turned into a hyphen: "small-signed.exe-" and "table one byte early" give
            // "forgery-small-signed-exe-table-one-byte-early". The cast to uint8_t is needed
            // because isalnum is undefined for negative char values. Names that differ only in
            // punctuation would overwrite each other.
            std::string Name = "forgery-" + Group + C.Name;
            for (char& Ch : Name)
                if (!isalnum(uint8_t(Ch)) && Ch != '-') Ch = '-';
            // The limit of 64 KiB keeps the inputs of the resource test, which hold thousands of
            // certificates or megabytes of nesting, out of the seed directory.
            if (Bytes.size() <= 65536) WriteFileBytes(std::string(Dir) + "/" + Name, Bytes);
        }
    }
}

// Lets the tables say Passes where tsNone would read as if no expectation had been set.
const TTrustStep Passes = TTrustStep::tsNone;

}  // namespace

// ---- where the image hash starts and stops -------------------------------------------------

TEST(ForgeryLayout, TheHashedBytesCannotBeMovedAround) {
    // Both PE forms are run because their data directories start at different offsets. O is
    // computed once from the unchanged file and used on the copies, which works as long as a case
    // patches bytes in place. Where the headers themselves move, the offsets have to be read
    // again.
    for (const char* Name : {"small-signed.exe", "small-signed32.exe"}) {
        SCOPED_TRACE(Name);
        const std::string S = Base(Name);
        const TPeFields O(S);
        // Moves the start of the table by By bytes and takes the same amount off its size, so the
        // end stays at the end of the file: with By = -8 the offset falls by 8 and the size grows
        // by 8. Only the start is then wrong. The sums are done in int64_t so that a negative By
        // does not wrap before the final cast.
        auto ShiftTable = [&](int64_t By) {
            std::string B = S;
            Put32(B, O.CertEntry, uint32_t(int64_t(O.CertTable) + By));
            Put32(B, O.CertEntry + 4, uint32_t(int64_t(S.size() - O.CertTable) - By));
            return B;
        };
        RunCases(
            {
                {"genuine", [&] { return S; }, "test publisher", Passes},
                {"payload", [&] { return Payload(S); }, "test publisher", TTrustStep::tsImageHash},
                // The table must start after the headers it is described in.
                {"table right after its entry",
                 [&] {
                     std::string B = S;
                     // The entry is 8 bytes, a 4-byte offset and a 4-byte size, so the table is
                     // made to begin with the first byte behind it and to run to the end of the
                     // file. The rest of the headers and all sections would then count as
                     // signature, and those bytes lie outside the image hash.
                     Put32(B, O.CertEntry, uint32_t(O.CertEntry + 8));
                     Put32(B, O.CertEntry + 4, uint32_t(S.size() - O.CertEntry - 8));
                     return B;
                 },
                 "test publisher", TTrustStep::tsCertEntry},
                {"table over its own entry",
                 [&] {
                     std::string B = S;
                     // Eight bytes lower than the case before, so the table now covers the very
                     // field that describes it. The expected step differs as well: this one is
                     // refused while the headers are read, before the entry is looked at.
                     Put32(B, O.CertEntry, uint32_t(O.CertEntry));
                     Put32(B, O.CertEntry + 4, uint32_t(S.size() - O.CertEntry));
                     return B;
                 },
                 "test publisher", TTrustStep::tsPeHeaders},
                {"table one byte early", [&] { return ShiftTable(-1); }, "test publisher",
                 TTrustStep::tsCertEntry},
                {"table eight bytes early", [&] { return ShiftTable(-8); }, "test publisher",
                 TTrustStep::tsCertEntry},
                {"table one byte late", [&] { return ShiftTable(1); }, "test publisher",
                 TTrustStep::tsCertEntry},
                {"table eight bytes late", [&] { return ShiftTable(8); }, "test publisher",
                 TTrustStep::tsCertEntry},
                // A second set of headers after the table, whose entry names the real table: the table
                // would then lie before the headers that describe it.
                {"e_lfanew to headers behind the table",
                 [&] {
                     std::string B = S;
                     const size_t Copy = B.size();
                     // 24 is the 4-byte PE signature plus the 20-byte file header. The length of
                     // the optional header is the 16-bit little-endian value at offset 20, put
                     // together from two bytes; the shift binds tighter than the bitwise or. Bytes
                     // F0 00, for example, give 240, so 264 bytes are copied.
                     B += S.substr(O.Pe, 24 + (uint8_t(S[O.Pe + 20]) | uint8_t(S[O.Pe + 21]) << 8));
                     // Pads the file to a multiple of 8 so that alignment cannot be the reason for
                     // the refusal. A remainder of 3 adds 5 zeros, and the outer remainder turns
                     // the 8 of an already aligned file into 0.
                     B.append((8 - B.size() % 8) % 8, '\0');
                     Put32(B, 0x3C, uint32_t(Copy));
                     // The fields must be read after 0x3C has been changed, for only then does N
                     // describe the copied headers. The copy still holds the old table offset; its
                     // size is raised to reach the new end of the file, so the table covers the
                     // copy as well.
                     TPeFields N(B);
                     Put32(B, N.CertEntry + 4, uint32_t(B.size() - O.CertTable));
                     return B;
                 },
                 "test publisher", TTrustStep::tsPeHeaders},
                {"e_lfanew into the certificate table",
                 [&] {
                     std::string B = S;
                     // The 8 bytes skipped are the head of the certificate entry, so the PE
                     // signature would be looked for at the first byte of the PKCS#7 data.
                     Put32(B, 0x3C, uint32_t(O.CertTable + 8));
                     return B;
                 },
                 "test publisher", TTrustStep::tsPeHeaders},
                // Fields that move the checksum or the entry are themselves hashed.
                {"five data directories",
                 [&] {
                     std::string B = S;
                     // The certificate entry is directory number 4, counted from 0, so five is the
                     // smallest count that still includes it. The layout can therefore be read as
                     // before, and what gives the change away is the hash over the count itself.
                     Put32(B, O.NumberOfRva, 5);
                     return B;
                 },
                 "test publisher", TTrustStep::tsImageHash},
                {"optional header eight bytes longer",
                 [&] {
                     std::string B = S;
                     // Get32 reads four bytes, but the cast keeps only the lower 16 bits, which
                     // are the header's size, and Put16 writes just those two back. A size of 240
                     // becomes 248 and the field behind it is left as it was.
                     Put16(B, O.Pe + 20, uint16_t(Get32(B, O.Pe + 20) + 8));
                     return B;
                 },
                 "test publisher", TTrustStep::tsImageHash},
                // The checksum and the entry are the only header bytes outside the hash.
                {"checksum changed",
                 [&] {
                     std::string B = S;
                     Put32(B, O.Checksum, 0xDEADBEEF);
                     return B;
                 },
                 "test publisher", Passes, "PE checksum"},
            },
            std::string(Name) + "-");
    }
    // The other form's magic moves the directories: the entry read is not the one written.
    RunCases({
        {"PE32 read as PE32+",
         [] {
             // The directories start 96 bytes into a PE32 optional header and 112 bytes into a
             // PE32+ one, 16 bytes or two entries apart. Read in the longer form, entry 4 is
             // sought at 112 + 32 = 144, which in this file is entry 6. The case below goes the
             // other way: 96 + 32 = 128 is entry 2 of a PE32+ file.
             std::string B = Base("small-signed32.exe");
             Put16(B, TPeFields(B).Optional, 0x20B);
             return B;
         },
         "test publisher", TTrustStep::tsPeHeaders},
        {"PE32+ read as PE32",
         [] {
             std::string B = Base("small-signed.exe");
             Put16(B, TPeFields(B).Optional, 0x10B);
             return B;
         },
         "test publisher", TTrustStep::tsPeHeaders},
    });
}

// ---- the one certificate entry -------------------------------------------------------------

TEST(ForgeryEntry, NothingHidesBesideTheSignature) {
    const std::string S = Base("small-signed.exe");
    const std::string Der = SignatureDer(S);
    // One entry holding Inside, its length as written, without the padding to 8.
    auto Entry = [&](const std::string& Inside) { return WithSignature(S, Inside, false); };
    // The genuine signature, grown by an unsigned attribute if need be, so that its entry needs padding.
    std::string Unaligned = Der;
    // Does nothing if the genuine signature already has a length that is no multiple of 8.
    // Otherwise each round parses the original again and adds one attribute with N filler bytes,
    // so attributes do not pile up; the first length that needs padding ends the loop.
    for (size_t N = 1; Unaligned.size() % 8 == 0; ++N) {
        TPkcs7 P7 = ParsePkcs7(Der);
        AddUnsignedAttribute(SignerOf(P7.get()), "1.2.3.4.9", V_ASN1_OCTET_STRING, std::string(N, 'P'));
        Unaligned = Pkcs7Der(P7.get());
    }
    std::string Grown = Der;  // the outer SEQUENCE made 8 bytes longer over bytes of our own
    Grown += "PAYLOAD!";
    {
        // Expects the long form of a DER length, where the low 7 bits of the second byte count the
        // length bytes that follow. For 30 82 05 F0, N is 2 and L is 0x05F0; adding 8 gives
        // 0x05F8, written back from the last byte to the first. The new length has to fit the same
        // N bytes, since no room is made for another.
        size_t N = uint8_t(Grown[1]) & 0x7F, L = 0;
        for (size_t I = 0; I < N; ++I) L = (L << 8) | uint8_t(Grown[2 + I]);
        L += 8;
        for (size_t I = N; I-- > 0; L >>= 8) Grown[2 + I] = char(L & 0xFF);
    }
    RunCases({
        {"rewrapped genuine", [&] { return WithSignature(S, Der); }, "test publisher", Passes},
        // A length without the padding is the entry's own length all the same.
        {"entry length without the padding", [&] { return Entry(Unaligned); }, "test publisher", Passes,
         "entry length padded"},
        {"bytes after the PKCS#7 inside the entry", [&] { return Entry(Der + "MZ"); }, "test publisher",
         TTrustStep::tsCertEntry},
        {"a second PKCS#7 after the first", [&] { return Entry(Der + Der); }, "test publisher",
         TTrustStep::tsCertEntry},
        {"zeros after the PKCS#7 beyond the padding", [&] { return Entry(Der + std::string(8, '\0')); },
         "test publisher", TTrustStep::tsCertEntry},
        {"bytes inside the outer SEQUENCE after the SignedData", [&] { return Entry(Grown); },
         "test publisher", TTrustStep::tsSignedData},
        {"a junk entry before the genuine one",
         [&] {
             std::string B = Entry(Der);
             TPeFields O(B);
             std::string Junk(8, '\0');
             // The length of 16 counts the 8-byte head and the 8 bytes of "PAYLOAD!", so the junk
             // entry is complete in itself and the genuine one behind it keeps its alignment to 8.
             Put32(Junk, 0, 16);
             Put16(Junk, 4, 0x0200);
             Put16(Junk, 6, 0x0002);
             Junk += "PAYLOAD!";
             B.insert(O.CertTable, Junk);
             // The size has to be taken after the insertion, so that the directory covers both
             // entries up to the end of the file. What is refused is then the second entry, not a
             // table of the wrong size.
             Put32(B, O.CertEntry + 4, uint32_t(B.size() - O.CertTable));
             return B;
         },
         "test publisher", TTrustStep::tsCertEntry},
    });
}

// ---- the signed content --------------------------------------------------------------------

TEST(ForgerySignedContent, TheDigestSignedIsTheImageHashed) {
    const std::string S = Base("small-signed.exe");
    const std::string P = Payload(S);
    TX509 Other = Cert("other"), Root = Cert("root");
    TKey OtherKey = Key("other");
    std::vector<X509*> OtherBag = {Other.get()};
    // Builds the forging function for one digest algorithm and digest, signed by the other
    // publisher. Nid and Digest are copied into the inner function because they are parameters
    // that are gone once Content returns; P, the certificate and the key are locals of the test
    // and stay referenced.
    auto Content = [&](int Nid, const std::string& Digest) {
        return [&, Nid, Digest] {
            return SignContentAs(P, IndirectData(Nid, Digest), Other.get(), OtherKey.get(), OtherBag);
        };
    };
    // Both digests are taken from the payload, so content that names one properly also matches the
    // image. Cut to 32 bytes, the SHA-384 digest has the length that SHA-256 calls for and gets as
    // far as the image hash, where it differs. At its full 48 bytes it is already refused as
    // malformed content.
    const std::string Sha256 = ImageHash(P, EVP_sha256()), Sha384 = ImageHash(P, EVP_sha384());
    RunCases({
        // The payload's digest put in the signed content: the signature no longer covers it.
        {"payload digest in the genuine content",
         [&] {
             return ChangeSignature(P, [&](PKCS7* P7) {
                 std::string C = ContentDer(P7);
                 // The digest is the last field of the content, so its 32 bytes are the final 32
                 // of the encoding. Replacing them with as many bytes keeps all enclosing DER
                 // lengths right. This relies on the base file being signed with a SHA-256 image
                 // digest.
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
                 // Mends the link from the attribute to the new content, which the previous case
                 // leaves broken. There is no Resign, so the signature value still belongs to the
                 // old attributes and the case fails one link further on.
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                    Hash(EVP_sha256(), ContentOctets(P7)));
             });
         },
         "test publisher", TTrustStep::tsSigner},
        // The signature covers the signed attributes as a whole: none can be added or changed.
        {"signed attribute added",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_signingTime, V_ASN1_UTCTIME, "200101000000Z");
             });
         },
         "test publisher", TTrustStep::tsSigner},
        // The same content octets under another tag hash alike, but are not SpcIndirectData.
        {"content re-tagged as a SET",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 std::string C = ContentDer(P7);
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
             // Takes off the two head bytes of the outer SEQUENCE and wraps the body again with
             // one more element, so the length is right and only the extra field is wrong.
             // substr(2) depends on a one-byte length, which holds while the body is shorter than
             // 128 bytes.
             C = Tlv(0x30, C.substr(2) + Tlv(0x04, "x"));
             return SignContentAs(P, C, Other.get(), OtherKey.get(), OtherBag);
         },
         "other publisher", TTrustStep::tsSignedData},
        {"content of indefinite length",
         [&] {
             std::string C = IndirectData(NID_sha256, Sha256);
             // 0x80 in place of a length opens the indefinite form, which the two zero bytes at
             // the end close. It carries the same fields and is valid BER, but DER allows only
             // definite lengths.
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
                 // Hashes the complete element C instead of ContentOctets(P7). The attributes are
                 // then signed properly, so the signature value verifies and only the range of the
                 // digest is wrong.
                 SetSignedAttribute(SignerOf(P7), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                    Hash(EVP_sha256(), C));
                 SetCertificates(P7, OtherBag);
                 Resign(SignerOf(P7), Other.get(), OtherKey.get());
             });
         },
         "other publisher", TTrustStep::tsSigner},
        {"content type attribute of plain data",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // The attribute names the plain data type while the content stays what it was.
                 // Because the attributes are signed again afterwards, the signature value holds,
                 // and the disagreement between attribute and content is what has to be noticed.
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
                 // Resign runs first so that the signer info is set up for the other publisher's
                 // certificate; the signature value it produces is replaced below.
                 Resign(Si, Other.get(), OtherKey.get());
                 sk_X509_ATTRIBUTE_pop_free(Si->auth_attr, X509_ATTRIBUTE_free);
                 // The stack has just been freed, and the signer info still belongs to P7. Without
                 // the null, encoding would read freed memory and freeing P7 would release it a
                 // second time.
                 Si->auth_attr = nullptr;
                 TMdCtx Ctx(EVP_MD_CTX_new());
                 std::string Octets = ContentOctets(P7);
                 unsigned char Sig[256];
                 // Goes in as the size of the buffer and comes back as the length of the
                 // signature. Without signed attributes, a PKCS#7 signature covers the content
                 // octets directly, so they are what is signed here.
                 size_t SigLength = sizeof Sig;
                 if (!Ctx ||
                     EVP_DigestSignInit(Ctx.get(), nullptr, EVP_sha256(), nullptr, OtherKey.get()) != 1 ||
                     EVP_DigestSign(Ctx.get(), Sig, &SigLength,
                                    reinterpret_cast<const unsigned char*>(Octets.data()),
                                    Octets.size()) != 1)
                     throw std::runtime_error("signing");
                 ASN1_STRING_set(Si->enc_digest, Sig, int(SigLength));
             });
         },
         "other publisher", TTrustStep::tsSigner},
        {"signer digest SHA-1",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 PKCS7_SIGNER_INFO* Si = SignerOf(P7);
                 // The message digest is made with SHA-1 as well, to match the digest that Resign
                 // is given. The signature is consistent throughout, which leaves the choice of
                 // algorithm as the only ground for refusal.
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
    // A PKCS#7 signer info identifies its certificate by issuer and serial number, so the twin and
    // the genuine certificate both answer to it. The serial is part of the signed certificate
    // data, which is why the twin has to be signed again on the next step.
    X509_set_serialNumber(Twin.get(), X509_get_serialNumber(Pub.get()));
    X509_sign(Twin.get(), Mine.get(), EVP_sha256());
    // The leaf and its key are made when the table is built; only the signing waits for RunCases.
    // They are held by shared_ptr because the returned function copies what it captures and must
    // itself be copyable. Chain holds plain pointers, so the issuers have to outlive the run.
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
    TCertRecipe ServerOnly = IntermediateRecipe("Server CA");
    ServerOnly.Extensions.push_back({NID_ext_key_usage, "serverAuth"});
    TX509 ServerCa = MakeCert(ServerOnly, SubKey.get(), Root.get(), RootKey.get());
    TCertRecipe Constrained = IntermediateRecipe("Constrained CA");
    // The part after dirName: names the section given in ConfigSections, and the two must agree.
    // Only names under O=Elsewhere are permitted, so a leaf with nothing but the publisher's
    // common name falls outside.
    Constrained.Extensions.push_back({NID_name_constraints, "critical,permitted;dirName:permitted_dn"});
    Constrained.ConfigSections = "[permitted_dn]\nO=Elsewhere\n";
    TX509 ConstrainedCa = MakeCert(Constrained, SubKey.get(), Root.get(), RootKey.get());
    // Issued properly by the genuine intermediate, so all signatures up to the root are good. The
    // case depends on the fixture intermediate having a path length that allows no further CA
    // below it.
    TX509 UnderPathLen =
        MakeCert(IntermediateRecipe("Too Deep CA"), SubKey.get(), Inter.get(), InterKey.get());
    TCertRecipe NotCa = IntermediateRecipe("Not A CA");
    // Extensions are replaced by position. In the intermediate recipe, 0 holds the basic
    // constraints and 2 the subject key identifier; in the code-signing recipe, 0, 1 and 2 hold
    // basic constraints, key usage and extended key usage. If the kit's order changes, these cases
    // would quietly test something else.
    NotCa.Extensions[0] = {NID_basic_constraints, "critical,CA:FALSE"};
    TX509 NotCaCert = MakeCert(NotCa, SubKey.get(), Root.get(), RootKey.get());
    TCertRecipe FakeRootSpec = IntermediateRecipe("Varkelo Test Root");
    // Has the anchor's name but our key, and is given no issuer. It reaches the check only through
    // the bag of the signature, so it must not count as an anchor on the strength of its name.
    TX509 FakeRoot = MakeCert(FakeRootSpec, SubKey.get(), nullptr, nullptr);

    TCertRecipe KeyCertSignOnly = CodeSigningRecipe("test publisher");
    KeyCertSignOnly.Extensions[1] = {NID_key_usage, "critical,keyCertSign"};
    TCertRecipe NoKeyUsage = CodeSigningRecipe("test publisher");
    NoKeyUsage.Extensions.erase(NoKeyUsage.Extensions.begin() + 1);
    TCertRecipe CaNoKeyUsage = NoKeyUsage;
    // Starts from the recipe without key usage. A certificate that carries no key usage is not
    // restricted by it, so with CA:TRUE this leaf could also issue certificates; the plain leaf
    // without key usage is accepted.
    CaNoKeyUsage.Extensions[0] = {NID_basic_constraints, "critical,CA:TRUE"};
    TCertRecipe AnyUsage = CodeSigningRecipe("test publisher");
    AnyUsage.Extensions[2] = {NID_ext_key_usage, "anyExtendedKeyUsage"};
    TCertRecipe NoUsage = CodeSigningRecipe("test publisher");
    NoUsage.Extensions.erase(NoUsage.Extensions.begin() + 2);
    TCertRecipe Version1 = CodeSigningRecipe("test publisher");
    // Version 1 certificates have no field for extensions, so the list is emptied. That also
    // leaves the leaf without any statement that it may sign code.
    Version1.Extensions.clear();
    Version1.Version1 = true;
    TCertRecipe Sha1Signed = CodeSigningRecipe("test publisher");
    Sha1Signed.Md = EVP_sha1();
    // A CA by its basic constraints, though its key usage does not let it sign certificates.
    TCertRecipe CaFlagged = CodeSigningRecipe("test publisher");
    CaFlagged.Extensions[0] = {NID_basic_constraints, "critical,CA:TRUE"};
    TCertRecipe TwoUsages = CodeSigningRecipe("test publisher");
    // Added next to the codeSigning extension already in the recipe, not merged into it. A reader
    // that stops at the first one would see a proper code-signing leaf, but a certificate may hold
    // only one extension of each kind.
    TwoUsages.Extensions.push_back({NID_ext_key_usage, "clientAuth"});
    TCertRecipe UnknownCritical = CodeSigningRecipe("test publisher");
    // Static because an object identifier can be registered with OpenSSL only once per process. If
    // the test is repeated in the same process, a second OBJ_create would fail, while the stored
    // number goes on working.
    static const int UnknownNid = OBJ_create("1.2.3.4.7", "varkeloTestCritical", "varkelo test critical");
    UnknownCritical.Extensions.push_back({UnknownNid, "critical,DER:05:00"});
    auto Rsa1024 = std::make_shared<TKey>(NewRsaKey(1024));
    auto WeakLeaf = std::make_shared<TX509>(
        MakeCert(CodeSigningRecipe("test publisher"), Rsa1024->get(), Inter.get(), InterKey.get()));

    RunCases({
        {"fresh leaf under the intermediate",
         Fresh(CodeSigningRecipe("test publisher"), Inter.get(), InterKey.get(), {Inter.get()}),
         "test publisher", Passes},
        {"twin of the signer first, genuine signature kept",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // The lookup by issuer and serial meets the twin first, and the genuine signature
                 // does not verify with the twin's key. With the order reversed in the next case
                 // the genuine certificate is found first, and the file passes with the twin still
                 // in the bag.
                 SetCertificates(P7, {Twin.get(), Pub.get(), Inter.get()});
             });
         },
         "test publisher", TTrustStep::tsSigner},
        {"twin of the signer second, genuine signature kept",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 SetCertificates(P7, {Pub.get(), Twin.get(), Inter.get()});
             });
         },
         "test publisher", Passes},
        {"twin of the signer, signed with its key",
         [&] {
             return ResignAs(Payload(S), Twin.get(), Mine.get(), {Twin.get(), Pub.get(), Inter.get()});
         },
         "test publisher", TTrustStep::tsImageHash},
        {"twin of the signer, signed with its key, payload content",
         [&] {
             // The content now names the payload's own digest, so the image hash agrees, and the
             // signature verifies with the twin's key. Only the chain is left to show that the
             // intermediate did not sign the twin.
             return SignContentAs(Payload(S), IndirectData(NID_sha256, ImageHash(Payload(S), EVP_sha256())),
                                  Twin.get(), Mine.get(), {Twin.get(), Pub.get(), Inter.get()});
         },
         "test publisher", TTrustStep::tsChain},
        {"signer certificate left out",
         [&] {
             // The bag is not empty, but neither certificate in it has the issuer and serial
             // number that the signer info names.
             return ChangeSignature(S, [&](PKCS7* P7) { SetCertificates(P7, {Inter.get(), Other.get()}); });
         },
         "test publisher", TTrustStep::tsSigner},
        {"a second signer",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // A deep copy is needed because PKCS7_add_signer takes over the object it is
                 // given; adding the original again would have it freed twice. The copy is signed
                 // by the other publisher, whose certificate is added too, so both signers hold on
                 // their own and their number is what is refused.
                 auto* Copy = static_cast<PKCS7_SIGNER_INFO*>(
                     ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), SignerOf(P7)));
                 Resign(Copy, Other.get(), OtherKey.get());
                 PKCS7_add_signer(P7, Copy);
                 PKCS7_add_certificate(P7, Other.get());
             });
         },
         "test publisher", TTrustStep::tsSigner},
        {"the genuine signer twice",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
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
             // Claims the root as issuer but is signed with SubKey. The genuine intermediate is in
             // the bag under the same name, so the leaf has two candidate issuers: one verifies
             // the leaf but not against the root, the other verifies against the root but not the
             // leaf.
             TX509 FakeInter = MakeCert(IntermediateRecipe("Varkelo Test Code Signing CA"), SubKey.get(),
                                        Root.get(), SubKey.get());
             TKey LeafKey = NewEcKey();
             TX509 Leaf =
                 MakeCert(CodeSigningRecipe("test publisher"), LeafKey.get(), FakeInter.get(), SubKey.get());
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
    // Makes a leaf whose subject is exactly the given list of entries. It is issued by the genuine
    // intermediate and signs the unchanged file, so all checks but the one on the name succeed. An
    // empty list gives an empty subject.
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
        auto LeafKey = std::make_shared<TKey>(NewEcKey());
        auto Leaf = std::make_shared<TX509>(
            MakeCert(CodeSigningRecipe(Placeholder), LeafKey->get(), Inter.get(), InterKey.get()));
        return [=, &S, &Inter, &InterKey] {
            std::string File = ResignAs(S, Leaf->get(), LeafKey->get(), {Leaf->get(), Inter.get()});
            // The signature is made with the placeholder leaf first, then that certificate's bytes
            // are exchanged. This works because the signer info refers to issuer and serial
            // number, not to the subject, and the leaf's key stays the same. Splicing encoded
            // bytes also allows names that OpenSSL would refuse to decode.
            return WithSignature(File, SpliceDer(SignatureDer(File), CertDer(Leaf->get()),
                                                 PatchedCertDer(Leaf->get(), From, To, InterKey.get())));
        };
    };
    auto Utf16 = [](const std::string& Ascii) {
        std::string R;
        // A BMPString holds two bytes per character, the high one first, so for ASCII a zero
        // precedes each letter: "t" becomes 00 74, and the 14 characters of the name take 28
        // bytes.
        for (char C : Ascii) R += std::string(1, '\0') + C;
        return R;
    };
    auto Utf32 = [](const std::string& Ascii) {
        std::string R;
        // The same with four bytes per character, as a UniversalString needs: "t" becomes 00 00 00
        // 74.
        for (char C : Ascii) R += std::string(3, '\0') + C;
        return R;
    };
    // Values that contain a zero byte are given with their length, because a plain literal would
    // end there: 14 letters, the zero and ".evil" make 20, and with "x" instead 16. The case with
    // the OCTET STRING matches the name's head too, where 0x0E is the length 14 and only the tag
    // in front of it changes.
    const int Cn = NID_commonName;
    // Some literals are split after a hex escape because a following "e" would be read as another
    // hex digit. In the overlong case, C1 B4 carries the bits of 0x74, the letter "t", in two
    // bytes where UTF-8 allows one, so a lenient decoder would see the publisher's name.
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
             std::string File = ChangeSignature(S, [&](PKCS7* P7) {
                 SetCertificates(P7, {Pub.get(), Inter.get(), Foreign.get()});
             });
             const std::string Longer = CertDer(Root.get());
             // The splice is worth testing only if the length changes, since that is when the
             // lengths of the enclosing elements have to be adjusted. If the fixtures stop giving
             // a longer root, the case fails instead of testing less.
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

// ---- the time the chain is checked at ---------------------------------------------------------

namespace {

// Stamps the signer's signature with a token made by Tsa, as the one RFC 3161 countersignature.
std::string Stamped(const std::string& File, X509* Tsa, EVP_PKEY* TsaKey, time_t GenTime,
                    const EVP_MD* ImprintMd = EVP_sha256(), int Copies = 1) {
    return ChangeSignature(File, [&](PKCS7* P7) {
        PKCS7_SIGNER_INFO* Si = SignerOf(P7);
        // The token is made over the signature value as it stands, so a file has to be stamped
        // after any signing; a later Resign would leave the stamp belonging to another signature.
        // It goes into the unsigned attributes, which the signature does not cover, so adding it
        // breaks nothing.
        std::string Token = StampToken(SignatureValue(Si), Tsa, TsaKey, {Tsa}, GenTime, ImprintMd);
        for (int I = 0; I < Copies; ++I)
            AddUnsignedAttribute(Si, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE, Token);
    });
}

}  // namespace

TEST(ForgeryTime, OnlyATrustedStampOfThisSignatureMovesTheClock) {
    const std::string Expired = Base("small-expired.exe"), ExpiredTs = Base("small-expired-ts.exe");
    // The expired certificate must have been valid 20 days ago, for the stamps that should pass,
    // and not yet valid 40 days ago, for the stamp that comes too early. The fixtures have to be
    // recent enough for both to hold on the day the tests run.
    const time_t Past = Now - 20 * Day;
    TX509 Tsa = Cert("tsa"), Other = Cert("other"), ExpiredCert = Cert("expired"), Root = Cert("root");
    TKey TsaKey = Key("tsa"), OtherKey = Key("other"), ExpiredKey = Key("expired"), RootKey = Key("root");
    TKey Mine = NewEcKey();
    TCertRecipe LaxSpec = TsaRecipe("Lax TSA");
    LaxSpec.Extensions[2] = {NID_ext_key_usage, "timeStamping"};  // not critical
    TX509 LaxTsa = MakeCert(LaxSpec, Mine.get(), Root.get(), RootKey.get());
    TCertRecipe BothSpec = TsaRecipe("Both TSA");
    BothSpec.Extensions[2] = {NID_ext_key_usage, "critical,timeStamping,codeSigning"};
    TX509 BothTsa = MakeCert(BothSpec, Mine.get(), Root.get(), RootKey.get());
    // Returns the first value of the signer's first unsigned attribute, with its own tag and
    // length, so it can be attached elsewhere or decoded as a PKCS#7. From must carry a stamp
    // there, as the pointers are used without a test. The bytes are copied into the string before
    // P7 is released.
    auto TsaToken = [&](const std::string& From) {
        TPkcs7 P7 = ParsePkcs7(SignatureDer(From));
        return std::string(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(
                X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(SignerOf(P7.get())->unauth_attr, 0), 0)
                    ->value.sequence)),
            size_t(ASN1_STRING_length(
                X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(SignerOf(P7.get())->unauth_attr, 0), 0)
                    ->value.sequence)));
    };
    RunCases({
        {"expired, no stamp", [&] { return Expired; }, "test publisher", TTrustStep::tsTime},
        {"expired, stamped then", [&] { return ExpiredTs; }, "test publisher", Passes},
        {"expired, stamped then by a token made here",
         [&] { return Stamped(Expired, Tsa.get(), TsaKey.get(), Past); }, "test publisher", Passes},
        {"stamp of another signature moved over",
         [&] {
             // The token is a genuine one whose imprint was taken from the signature in the other
             // file. Its own signature and time are in order; it just does not speak for the
             // signature it is now attached to.
             std::string Token = TsaToken(ExpiredTs);
             return ChangeSignature(Expired, [&](PKCS7* P7) {
                 AddUnsignedAttribute(SignerOf(P7), "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE, Token);
             });
         },
         "test publisher", TTrustStep::tsTime},
        {"genTime of the stamp rewritten",
         [&] {
             std::string B = ExpiredTs;
             // The genTime as the stamp carries it, whole, as a GeneralizedTime: no random bytes of
             // keys or signatures can stand in for it.
             std::string GenTime;
             {
                 const std::string Token = TsaToken(ExpiredTs);
                 const unsigned char* P = reinterpret_cast<const unsigned char*>(Token.data());
                 TPkcs7 P7(d2i_PKCS7(nullptr, &P, long(Token.size())));
                 // Each stage runs only if the one before it succeeded, and a failure leaves
                 // GenTime empty for the size test below to catch. Both free functions accept
                 // null, so a single path releases everything before an exception can be thrown.
                 TS_TST_INFO* Info = P7 ? PKCS7_to_TS_TST_INFO(P7.get()) : nullptr;
                 unsigned char* Der = nullptr;
                 const int Len = Info ? i2d_ASN1_GENERALIZEDTIME(TS_TST_INFO_get_time(Info), &Der) : -1;
                 if (Len > 0) GenTime.assign(reinterpret_cast<const char*>(Der), size_t(Len));
                 OPENSSL_free(Der);
                 TS_TST_INFO_free(Info);
             }
             // Two bytes of tag and length and 15 characters, YYYYMMDDHHMMSSZ, make 17. A time
             // with fractions of a second would be longer and is turned down, because the digit
             // position used below is counted for this form.
             if (GenTime.size() != 17) throw std::runtime_error("no genTime in the stamp");
             // The search begins at the certificate table so that a match in the image cannot be
             // taken. The second search, one byte further on, makes sure the value occurs once;
             // with two of them the wrong one might be changed.
             const size_t At = B.find(GenTime, TPeFields(B).CertTable);
             if (At == std::string::npos || B.find(GenTime, At + 1) != std::string::npos)
                 throw std::runtime_error("not one genTime");
             // 2 skips the tag and length and 7 is the second digit of the day, after four digits
             // of the year, two of the month and one of the day. Day 15 becomes 10 and day 20
             // becomes 21. The length stays the same, so the token still decodes, but its
             // signature no longer covers what it says.
             B[At + 2 + 7] = B[At + 2 + 7] == '0' ? '1' : '0';  // a day digit
             return B;
         },
         "test publisher", TTrustStep::tsTime},
        {"stamped by another publisher's code-signing certificate",
         [&] { return Stamped(Expired, Other.get(), OtherKey.get(), Past); }, "test publisher",
         TTrustStep::tsTime},
        {"stamped by the expired signer itself",
         [&] { return Stamped(Expired, ExpiredCert.get(), ExpiredKey.get(), Past); }, "test publisher",
         TTrustStep::tsTime},
        {"stamped by a TSA whose usage is not critical",
         [&] { return Stamped(Expired, LaxTsa.get(), Mine.get(), Past); }, "test publisher",
         TTrustStep::tsTime},
        {"stamped by a TSA that also signs code",
         [&] { return Stamped(Expired, BothTsa.get(), Mine.get(), Past); }, "test publisher",
         TTrustStep::tsTime},
        {"stamped by the root itself", [&] { return Stamped(Expired, Root.get(), RootKey.get(), Past); },
         "test publisher", TTrustStep::tsTime},
        {"stamped before the signer certificate was valid",
         [&] { return Stamped(Expired, Tsa.get(), TsaKey.get(), Now - 40 * Day); }, "test publisher",
         TTrustStep::tsTime},
        {"stamped in the future", [&] { return Stamped(Expired, Tsa.get(), TsaKey.get(), Now + 3 * Day); },
         "test publisher", TTrustStep::tsTime},
        {"stamp with a SHA-1 imprint",
         [&] { return Stamped(Expired, Tsa.get(), TsaKey.get(), Past, EVP_sha1()); }, "test publisher",
         TTrustStep::tsTime},
        {"two stamps", [&] { return Stamped(Expired, Tsa.get(), TsaKey.get(), Past, EVP_sha256(), 2); },
         "test publisher", TTrustStep::tsTime},
    });
}

// ---- what is not signed at all ----------------------------------------------------------------

TEST(ForgeryUnsigned, WhatTheSignatureLeavesOutStaysInert) {
    const std::string S = Base("small-signed.exe");
    TX509 Pub = Cert("pub"), Inter = Cert("inter"), Foreign = Cert("foreign"), Other = Cert("other");
    RunCases({
        // Unsigned attributes and extra certificates are not covered by any signature; they are
        // data beside the code, never run, so the file still passes as it does on Windows.
        {"unknown unsigned attribute",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 AddUnsignedAttribute(SignerOf(P7), "1.2.3.4.9", V_ASN1_OCTET_STRING, std::string(1024, 'P'));
             });
         },
         "test publisher", Passes},
        {"unrelated certificates in the bag",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 SetCertificates(P7, {Foreign.get(), Other.get(), Pub.get(), Inter.get()});
             });
         },
         "test publisher", Passes},
        {"the intermediate before the signer",
         [&] {
             // The signer is found by issuer and serial number, not by its place in the bag, so
             // the order makes no difference. Leaving the intermediate out does, as the next case
             // shows, because nothing then links the signer to the root.
             return ChangeSignature(S, [&](PKCS7* P7) { SetCertificates(P7, {Inter.get(), Pub.get()}); });
         },
         "test publisher", Passes},
        {"the intermediate missing",
         [&] { return ChangeSignature(S, [&](PKCS7* P7) { SetCertificates(P7, {Pub.get()}); }); },
         "test publisher", TTrustStep::tsChain},
    });
}

// ---- what a hostile file can make the check spend -------------------------------------------

TEST(ForgeryResources, TimeAndMemoryStayBounded) {
    const std::string S = Base("small-signed.exe");
    TX509 Pub = Cert("pub"), Inter = Cert("inter"), Root = Cert("root");
    TKey Mine = NewEcKey();
    // Look-alikes of the intermediate: its name and key identifier, another key.
    TCertRecipe Like = IntermediateRecipe("Varkelo Test Code Signing CA");
    // The function is called on the spot and writes the genuine key identifier as hex pairs joined
    // by colons, so the bytes 0A 1B give "0A:1B". With name and identifier both equal, a
    // look-alike can be told from the real issuer only by verifying a signature with its key,
    // which is the costly part.
    Like.Extensions[2] = {NID_subject_key_identifier, [&] {
                              const ASN1_OCTET_STRING* Id = X509_get0_subject_key_id(Inter.get());
                              std::string Hex;
                              for (int I = 0; I < ASN1_STRING_length(Id); ++I) {
                                  char Two[4];
                                  snprintf(Two, sizeof Two, "%02X", ASN1_STRING_get0_data(Id)[I]);
                                  Hex += std::string(I ? ":" : "") + Two;
                              }
                              return Hex;
                          }()};
    std::vector<TX509> Alikes;
    for (int I = 0; I < 3000; ++I) Alikes.push_back(MakeCert(Like, Mine.get(), Root.get(), Mine.get()));
    // Each level opens with 30 80, a SEQUENCE of indefinite length, and needs two zero bytes to
    // close. Depth 2 gives 30 80 30 80 00 00 00 00. At four bytes a level, 400000 levels take 1.6
    // MB, and a decoder that calls itself once per level would run out of stack.
    auto Nested = [](size_t Depth) {
        std::string B;
        for (size_t I = 0; I < Depth; ++I) B += "\x30\x80";
        return B + std::string(2 * Depth, '\0');
    };
    auto Outer = [](const std::string& Content) { return Tlv(0x30, Content); };
    RunCases({
        {"3000 look-alike intermediates before the real one",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 std::vector<X509*> Bag = {Pub.get()};
                 for (const TX509& C : Alikes) Bag.push_back(C.get());
                 // The real intermediate comes last, behind all the others. The publisher's own
                 // file is refused here: a complete chain is in the bag, but the check does not go
                 // through thousands of candidates to find it.
                 Bag.push_back(Inter.get());
                 SetCertificates(P7, Bag);
             });
         },
         "test publisher", TTrustStep::tsChain},
        {"a chain of 120 self-made CAs among the look-alikes",
         [&] {
             std::vector<TX509> Chain;
             Chain.push_back(MakeCert(IntermediateRecipe("Fake CA 0"), Mine.get(), Root.get(), Mine.get()));
             // Each certificate is issued by the one before it, so the signatures hold all the way
             // down to "Fake CA 0". That one names the root as its issuer but is signed with our
             // key, so following the chain costs 120 steps and still leads nowhere.
             for (int I = 1; I < 120; ++I)
                 Chain.push_back(MakeCert(IntermediateRecipe("Fake CA " + std::to_string(I)), Mine.get(),
                                          Chain.back().get(), Mine.get()));
             TKey LeafKey = NewEcKey();
             TX509 Leaf =
                 MakeCert(CodeSigningRecipe("test publisher"), LeafKey.get(), Chain.back().get(), Mine.get());
             std::vector<X509*> Bag = {Leaf.get()};
             for (size_t I = 0; I < 1500; ++I) Bag.push_back(Alikes[I].get());
             for (const TX509& C : Chain) Bag.push_back(C.get());
             return ResignAs(S, Leaf.get(), LeafKey.get(), Bag);
         },
         "test publisher", TTrustStep::tsChain},
        {"3000 copies of the intermediate",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 std::vector<X509*> Bag = {Pub.get()};
                 // One certificate repeated, in contrast to the distinct look-alikes above. Here
                 // the file must pass, so repetition alone may neither exhaust the search nor
                 // count as too many candidates.
                 for (int I = 0; I < 3000; ++I) Bag.push_back(Inter.get());
                 SetCertificates(P7, Bag);
             });
         },
         "test publisher", Passes},
        {"a table of 3 MiB",
         [&] {
             std::string B = S;
             TPeFields O(B);
             B.append(3 << 20, '\0');
             // The first four bytes of the table are the entry's own length. Both this length and
             // the directory's size are raised to take in the 3145728 added zeros, so the two
             // agree and the refusal does not come from a mismatch between them.
             Put32(B, O.CertTable, uint32_t(B.size() - O.CertTable));
             Put32(B, O.CertEntry + 4, uint32_t(B.size() - O.CertTable));
             return B;
         },
         "test publisher", TTrustStep::tsCertEntry},
        {"PKCS#7 nested 400000 deep", [&] { return WithSignature(S, Outer(Nested(400000))); },
         "test publisher", TTrustStep::tsSignedData},
        {"unsigned attribute nested 300000 deep",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // About 1.2 MB of nesting inside an attribute that no check has to interpret.
                 // OpenSSL keeps a SEQUENCE value of this kind as encoded bytes, and the file has
                 // to pass, so these bytes must not be descended into.
                 AddUnsignedAttribute(SignerOf(P7), "1.2.3.4.9", V_ASN1_SEQUENCE, Outer(Nested(300000)));
             });
         },
         "test publisher", Passes},
        {"PKCS#7 claiming 4 GiB",
         [&] { return WithSignature(S, std::string("\x30\x84\xFF\xFF\xFF\xF0", 6) + "x"); }, "test publisher",
         TTrustStep::tsCertEntry},
        {"certificate claiming 4 GiB",
         [&] {
             std::string Der = SignatureDer(S);
             // The certificates are the second [0] of the SignedData; the first one's head follows it.
             size_t At = Der.find(std::string("\xA0\x82", 2), 20) + 4;
             Der.replace(At, 4, std::string("\x30\x84\xFF\xFF", 4));
             return WithSignature(S, Der);
         },
         "test publisher", TTrustStep::tsSignedData},
    });
}

// ---- the file read is the file checked -----------------------------------------------------

#ifndef _WIN32
namespace {

// The digest over the hash ranges of a file opened before Change ran on it.
bool DigestAfter(const std::string& Path, const std::function<void()>& Change) {
    // Opens the file and reads its layout, lets Change act, and only then digests, all through the
    // same open source. The result is whether Digest succeeded, not what it computed. Failures
    // before the change throw, so they cannot be mistaken for a change that was noticed.
    std::string Why;
    std::unique_ptr<trust::TImageSource> Source = trust::OpenFileSource(Path, Why);
    if (!Source) throw std::runtime_error(Why);
    trust::TPeLayout Layout;
    if (!trust::ReadPeLayout(*Source, Layout, Why)) throw std::runtime_error(Why);
    Change();
    TMdCtx Ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(Ctx.get(), EVP_sha256(), nullptr);
    return Source->Digest(trust::ImageHashRanges(Layout), Ctx.get());
}

}  // namespace

#endif

// Windows lets nobody write the file while the check holds it (tests/platform/trust/sharing_test.cpp).
TEST(ForgeryFile, BytesThatChangeUnderTheCheckFailIt) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: on Windows nobody can write the file while the check holds it";
#else
    const std::string S = Base("small-signed.exe");
    const std::string Path = F().Scratch("changing.exe");
    auto Rewrite = [&](size_t At, const std::string& Bytes) {
        return [=] {
            // Opened without O_TRUNC and written at an offset, so the same file keeps its length
            // and all other bytes, as the source opened earlier sees it. The ASSERT macros return
            // only from this function, which is why it returns nothing; they still mark the test
            // as failed.
            int Fd = open(Path.c_str(), O_WRONLY);
            ASSERT_GE(Fd, 0);
            ASSERT_EQ(pwrite(Fd, Bytes.data(), Bytes.size(), off_t(At)), ssize_t(Bytes.size()));
            close(Fd);
        };
    };
    TPeFields O(S);
    struct TChange {
        const char* Name;
        std::function<void()> Change;
        // Whether the digest should succeed after the change. The case "nothing" is the control:
        // without it, a Digest that always failed would satisfy all the others.
        bool Digests;
    } Changes[] = {
        {"nothing", [] {}, true},
        // Whatever is written while the check runs fails it, even the same bytes.
        {"the same bytes written again", Rewrite(O.Pe, S.substr(O.Pe, 24)), false},
        {"the PE headers after they were read", Rewrite(O.Pe + 6, "\x07"), false},
        {"the DOS header after it was read", Rewrite(0x3C, std::string("\x81\x00\x00\x00", 4)), false},
        {"a section", Rewrite(0x400 + 16, "\x5A"), false},
        {"bytes appended", [&] { std::ofstream(Path, std::ios::app | std::ios::binary) << "PAYLOAD!"; },
         false},
        {"the file cut", [&] { ASSERT_EQ(truncate(Path.c_str(), off_t(O.CertTable)), 0); }, false},
    };
    for (const TChange& C : Changes) {
        SCOPED_TRACE(C.Name);
        // Written afresh for each case, because the change before may have altered or shortened
        // the file.
        WriteFileBytes(Path, S);
        // Writes within the same tick as the last one would leave the time stamps alike.
        struct timespec Old[2] = {{0, UTIME_OMIT}, {Now - Day, 0}};
        // Sets the modification time back by one day and leaves the access time alone. It has to
        // come after the file is written, which would set the time again, and before DigestAfter
        // opens it, so that the source starts from the old time.
        ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Old, 0), 0);
        EXPECT_EQ(DigestAfter(Path, C.Change), C.Digests);
    }
#endif
}

namespace {

// A null Value removes the variable, so a caller can restore one that was not set before. The
// value is copied into the environment, which lets callers pass the c_str() of a temporary.
void SetVariable(const char* Name, const char* Value) {
#ifdef _WIN32
    _putenv_s(Name, Value ? Value : "");  // an empty value removes it
#else
    if (Value)
        setenv(Name, Value, 1);
    else
        unsetenv(Name);
#endif
}

}  // namespace

TEST(ForgeryFile, TheSystemStoreIsNotTakenFromTheEnvironment) {
    // A root of our own in the variables OpenSSL would read must not make the file trusted.
    const char* Saved[2] = {getenv("SSL_CERT_FILE"), getenv("SSL_CERT_DIR")};
    // The pointers from getenv may no longer be valid once the variables are changed, so the texts
    // are copied first. Afterwards Saved is only tested for null, which tells a variable that was
    // unset from one that was empty.
    std::string Keep[2] = {Saved[0] ? Saved[0] : "", Saved[1] ? Saved[1] : ""};
    SetVariable("SSL_CERT_FILE", Fixture("anchors.pem").c_str());
    SetVariable("SSL_CERT_DIR", F().Dir().c_str());
    TTrustVerdict V = CheckPublisherSignature(Fixture("signed.exe"), TTrustPolicy{"test publisher", ""});
    // Puts both variables back before the expectations are evaluated, so a failing expectation
    // does not leave later tests with our root in the environment.
    for (int I = 0; I < 2; ++I)
        SetVariable(I ? "SSL_CERT_DIR" : "SSL_CERT_FILE", Saved[I] ? Keep[I].c_str() : nullptr);
    EXPECT_FALSE(V.Verified);
    // The step matters as much as the refusal: stopping at the chain shows that the signature
    // itself was accepted and only the root lacked trust. A failure at an earlier step would say
    // nothing about the variables.
    EXPECT_EQ(std::string(TrustStepName(V.Step)), TrustStepName(TTrustStep::tsChain)) << V.Reason;
}

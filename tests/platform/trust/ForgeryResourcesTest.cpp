// What a hostile file can make the check spend, and the file read being the file checked.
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

#include "platform/trust/internal/ImageSource.h"
#include "platform/trust/internal/PeImage.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/ForgeryKit.h"
#include "tests/platform/trust/ForgeryReview.h"
#include "tests/platform/trust/TrustFixtures.h"

using namespace forge;
using namespace ossl;
using namespace trust;

// ---- what a hostile file can make the check spend -------------------------------------------

TEST(ForgeryResources, TimeAndMemoryStayBounded) {
    const std::string S = Base("small-signed.exe");
    TX509 Pub = Cert("pub"), Inter = Cert("inter"), Root = Cert("root");
    // One fresh key stands behind each forged CA below. The fixtures' PKI never signed with it, so
    // a link up to the real root cannot verify.
    TKey Mine = NewEcKey();
    // Look-alikes of the intermediate: its name and key identifier, another key.
    TCertRecipe Like = IntermediateRecipe("Varkelo Test Code Signing CA");
    // Overwrites the recipe's third extension in place, so the recipe must already have at least
    // three. The value is the real intermediate's identifier in the colon-separated hex of an
    // openssl configuration: bytes 0A FF become "0A:FF".
    Like.Extensions[2] = {NID_subject_key_identifier, [&] {
                              const ASN1_OCTET_STRING* Id = X509_get0_subject_key_id(Inter.get());
                              std::string Hex;
                              for (int I = 0; I < ASN1_STRING_length(Id); ++I) {
                                  // Two digits and the terminating zero need three of the four
                                  // bytes.
                                  char Two[4];
                                  snprintf(Two, sizeof Two, "%02X", ASN1_STRING_get0_data(Id)[I]);
                                  Hex += std::string(I ? ":" : "") + Two;
                              }
                              return Hex;
                          }()};
    // Each look-alike names the root as issuer but is signed with Mine, so it matches by name and
    // fails only once its signature is checked. They are built once, because two cases draw on
    // them, and must outlive the RunCases call, since the cases hold them by reference.
    std::vector<TX509> Alikes;
    for (int I = 0; I < 3000; ++I) Alikes.push_back(MakeCert(Like, Mine.get(), Root.get(), Mine.get()));
    // Opens Depth SEQUENCEs of indefinite length, then closes each with an end-of-contents pair of
    // zeros. Depth 2 gives 30 80 30 80 00 00 00 00, so the result is four bytes per level: 1.6
    // million bytes for 400000 levels.
    auto Nested = [](size_t Depth) {
        std::string B;
        for (size_t I = 0; I < Depth; ++I) B += "\x30\x80";
        return B + std::string(2 * Depth, '\0');
    };
    // Puts a definite length around the nesting, so the size of the whole can be read from its
    // head without descending.
    auto Outer = [](const std::string& Content) { return Tlv(0x30, Content); };
    RunCases({
        {"3000 look-alike intermediates before the real one",
         [&] {
             return ChangeSignature(S, [&](PKCS7* P7) {
                 // The true issuer comes last, behind 3000 candidates of the same name and key
                 // identifier. The expected verdict is a failed chain even though a valid path is
                 // in the bag; 3000 copies of the real intermediate, further down, must still
                 // pass.
                 std::vector<X509*> Bag = {Pub.get()};
                 for (const TX509& C : Alikes) Bag.push_back(C.get());
                 Bag.push_back(Inter.get());
                 SetCertificates(P7, Bag);
             });
         },
         "test publisher", TTrustStep::tsChain},
        {"a chain of 120 self-made CAs among the look-alikes",
         [&] {
             // Each CA is issued under the name of the one before it, and all share Mine, so the
             // links within the chain verify. Only the first one's claim to come from the root is
             // false, which a search from the leaf meets after 120 certificates.
             std::vector<TX509> Chain;
             Chain.push_back(MakeCert(IntermediateRecipe("Fake CA 0"), Mine.get(), Root.get(), Mine.get()));
             for (int I = 1; I < 120; ++I)
                 Chain.push_back(MakeCert(IntermediateRecipe("Fake CA " + std::to_string(I)), Mine.get(),
                                          Chain.back().get(), Mine.get()));
             TKey LeafKey = NewEcKey();
             TX509 Leaf =
                 MakeCert(CodeSigningRecipe("test publisher"), LeafKey.get(), Chain.back().get(), Mine.get());
             // The bag holds 1 + 1500 + 120 = 1621 certificates, with the look-alikes ahead of the
             // chain.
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
                 for (int I = 0; I < 3000; ++I) Bag.push_back(Inter.get());
                 SetCertificates(P7, Bag);
             });
         },
         "test publisher", Passes},
        {"a table of 3 MiB",
         [&] {
             // The length in the entry's head and the size in the data directory are both raised
             // to reach the new end of the file, so the two agree and neither gives the case away
             // by a mismatch.
             std::string B = S;
             TPeFields O(B);
             B.append(3 << 20, '\0');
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
                 // The signer's signature does not cover this attribute, so the depth of its value
                 // must not change the verdict.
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
             // Four bytes replace four, so the lengths around the certificate stay right. The two
             // bytes that follow now complete its length, which becomes 0xFFFF0000 or more.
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
    // Returns whether the digest could be taken, not its value; a file that cannot be opened or
    // laid out throws instead, so false can only come from Digest.
    std::string Why;
    std::unique_ptr<trust::TImageSource> Source = trust::OpenFileSource(Path, Why);
    if (!Source) throw std::runtime_error(Why);
    trust::TPeLayout Layout;
    if (!trust::ReadPeLayout(*Source, Layout, Why)) throw std::runtime_error(Why);
    // Runs between reading the headers and hashing, so the ranges hashed below come from the file
    // as it was before the change.
    Change();
    TMdCtx Ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(Ctx.get(), EVP_sha256(), nullptr);
    return Source->Digest(trust::ImageHashRanges(Layout), Ctx.get());
}

}  // namespace

#endif

// Windows lets nobody write the file while the check holds it (tests/platform/trust/SharingTest.cpp).
TEST(ForgeryFile, BytesThatChangeUnderTheCheckFailIt) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: on Windows nobody can write the file while the check holds it";
#else
    const std::string S = Base("small-signed.exe");
    const std::string Path = F().Scratch("changing.exe");
    auto Rewrite = [&](size_t At, const std::string& Bytes) {
        // Captures by copy, because At and Bytes are gone once Rewrite has returned.
        return [=] {
            // Opened without O_TRUNC, so the file keeps its length and only the bytes at At are
            // written.
            int Fd = open(Path.c_str(), O_WRONLY);
            ASSERT_GE(Fd, 0);
            ASSERT_EQ(pwrite(Fd, Bytes.data(), Bytes.size(), off_t(At)), ssize_t(Bytes.size()));
            close(Fd);
        };
    };
    // These offsets hold in every round, since each starts from S again.
    TPeFields O(S);
    struct TChange {
        const char* Name;
        std::function<void()> Change;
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
        // Undoes the previous round, which may have changed, lengthened or cut the file.
        WriteFileBytes(Path, S);
        // Writes within the same tick as the last one would leave the time stamps alike.
        struct timespec Old[2] = {{0, UTIME_OMIT}, {Now - Day, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Old, 0), 0);
        EXPECT_EQ(DigestAfter(Path, C.Change), C.Digests);
    }
#endif
}

namespace {

// A null Value removes the variable.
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
    // Copies the text, since setting a variable may invalidate what getenv returned. Saved then
    // serves only to tell an unset variable from an empty one.
    std::string Keep[2] = {Saved[0] ? Saved[0] : "", Saved[1] ? Saved[1] : ""};
    SetVariable("SSL_CERT_FILE", Fixture("anchors.pem").c_str());
    SetVariable("SSL_CERT_DIR", F().Dir().c_str());
    TTrustVerdict V = CheckPublisherSignature(Fixture("signed.exe"), TTrustPolicy{"test publisher", ""});
    // Restored before the expectations, so a failed one leaves no changed environment to later
    // tests.
    for (int I = 0; I < 2; ++I)
        SetVariable(I ? "SSL_CERT_DIR" : "SSL_CERT_FILE", Saved[I] ? Keep[I].c_str() : nullptr);
    EXPECT_FALSE(V.Verified);
    // The step matters as much as the refusal: a file that could not be read would also be
    // unverified, but would not stop at the chain.
    EXPECT_EQ(std::string(TrustStepName(V.Step)), TrustStepName(TTrustStep::tsChain)) << V.Reason;
}

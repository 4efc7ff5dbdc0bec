// Forgeries of the time the chain is checked at: only a trusted stamp of this very signature
// moves the clock.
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

// ---- the time the chain is checked at ---------------------------------------------------------

namespace {

// Stamps the signer's signature with a token made by Tsa, as the one RFC 3161 countersignature.
std::string Stamped(const std::string& File, X509* Tsa, EVP_PKEY* TsaKey, time_t GenTime,
                    const EVP_MD* ImprintMd = EVP_sha256(), int Copies = 1) {
    // The token goes in as an unsigned attribute, which the signer's own signature does not cover,
    // so adding it leaves that signature intact. A case that fails therefore fails on the stamp
    // and not on a signature broken by the edit.
    return ChangeSignature(File, [&](PKCS7* P7) {
        PKCS7_SIGNER_INFO* Si = SignerOf(P7);
        // The imprint is taken over the signature value of this very signer info, so the token
        // fits this file's signature and no other.
        std::string Token = StampToken(SignatureValue(Si), Tsa, TsaKey, {Tsa}, GenTime, ImprintMd);
        // With Copies at 2 the same token is added twice, so each copy would pass alone and only
        // their number is at fault.
        for (int I = 0; I < Copies; ++I)
            AddUnsignedAttribute(Si, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE, Token);
    });
}

}  // namespace

TEST(ForgeryTime, OnlyATrustedStampOfThisSignatureMovesTheClock) {
    const std::string Expired = Base("small-expired.exe"), ExpiredTs = Base("small-expired-ts.exe");
    // Past has to fall inside the expired certificate's validity, as the passing cases rely on it.
    // The case at 40 days back has to fall before that validity starts.
    const time_t Past = Now - 20 * Day;
    TX509 Tsa = Cert("tsa"), Other = Cert("other"), ExpiredCert = Cert("expired"), Root = Cert("root");
    TKey TsaKey = Key("tsa"), OtherKey = Key("other"), ExpiredKey = Key("expired"), RootKey = Key("root");
    // One key serves both certificates made below. They chain to the same root as well, so what
    // sets them apart is their extended key usage.
    TKey Mine = NewEcKey();
    TCertRecipe LaxSpec = TsaRecipe("Lax TSA");
    // This overwrites the recipe's third extension by position, so it depends on the order of the
    // list TsaRecipe returns.
    LaxSpec.Extensions[2] = {NID_ext_key_usage, "timeStamping"};  // not critical
    TX509 LaxTsa = MakeCert(LaxSpec, Mine.get(), Root.get(), RootKey.get());
    TCertRecipe BothSpec = TsaRecipe("Both TSA");
    // The usage is critical here, so what is wrong is the second purpose beside timeStamping.
    BothSpec.Extensions[2] = {NID_ext_key_usage, "critical,timeStamping,codeSigning"};
    TX509 BothTsa = MakeCert(BothSpec, Mine.get(), Root.get(), RootKey.get());
    // Returns the first value of the first unsigned attribute, with no check that there is one, so
    // From must be a stamped file. OpenSSL keeps a SEQUENCE held in an ASN1_TYPE as its whole
    // encoding, header included, so the result can be parsed again as a PKCS7.
    auto TsaToken = [&](const std::string& From) {
        // The get0 calls below only borrow from P7. The string copies the bytes before P7 is freed
        // on return.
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
             // The token itself is genuine, but its imprint is of the signature in ExpiredTs.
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
                 // d2i_PKCS7 moves the pointer it is given, hence a separate P.
                 const unsigned char* P = reinterpret_cast<const unsigned char*>(Token.data());
                 TPkcs7 P7(d2i_PKCS7(nullptr, &P, long(Token.size())));
                 TS_TST_INFO* Info = P7 ? PKCS7_to_TS_TST_INFO(P7.get()) : nullptr;
                 // Der must start as null: i2d then allocates the buffer itself, which
                 // OPENSSL_free releases.
                 unsigned char* Der = nullptr;
                 // If the token did not parse, Len is -1, GenTime stays empty and the size check
                 // below throws.
                 const int Len = Info ? i2d_ASN1_GENERALIZEDTIME(TS_TST_INFO_get_time(Info), &Der) : -1;
                 if (Len > 0)
                     GenTime.assign(reinterpret_cast<const char*>(Der), size_t(Len));
                 OPENSSL_free(Der);
                 TS_TST_INFO_free(Info);
             }
             // Two bytes of tag and length plus the 15 characters of YYYYMMDDHHMMSSZ make 17. A
             // time with fractions of a second would be longer and is refused.
             if (GenTime.size() != 17)
                 throw std::runtime_error("no genTime in the stamp");
             // The search starts at the certificate table, so equal bytes in the program's body
             // are not matched.
             const size_t At = B.find(GenTime, TPeFields(B).CertTable);
             if (At == std::string::npos || B.find(GenTime, At + 1) != std::string::npos)
                 throw std::runtime_error("not one genTime");
             // Skips the 2 header bytes, then YYYYMMD, to reach the last digit of the day: 17
             // becomes 10, and 20 becomes 21. One character replaces another, so no length or
             // offset in the file changes, but the time no longer matches what the stamp's signer
             // signed.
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

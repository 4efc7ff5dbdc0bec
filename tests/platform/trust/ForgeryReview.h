// What the forgery tests share: the fixtures' PKI and small signed files to start from, the
// ways to take a signature apart and sign anew, and the table runner every case goes through.
#pragma once

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ossl/Handles.h"
#include "platform/trust/Trust.h"
#include "tests/platform/trust/ForgeryKit.h"
#include "tests/platform/trust/TrustFixtures.h"

namespace forge {

inline const TTrustFixtures& F() {
    return TTrustFixtures::Get();
}

inline const time_t Now = time(nullptr);
inline constexpr time_t Day = 86400;

// Small signed files to start from (small enough to go into the fuzz corpus as they are), made
// with the fixtures' PKI by make_fixtures.sh.
class TBase {
public:
    static const TBase& Get() {
        static TBase B;
        return B;
    }
    const std::string& File(const std::string& Name) const {
        auto It = FFiles.find(Name);
        if (It == FFiles.end()) throw std::runtime_error("no base file " + Name);
        return It->second;
    }

private:
    std::map<std::string, std::string> FFiles;
    TBase() {
        for (const char* Name :
             {"small-signed.exe", "small-signed32.exe", "small-expired.exe", "small-expired-ts.exe"}) {
            FFiles[Name] = ReadFile(F().Path(Name));
            if (FFiles[Name].empty()) throw std::runtime_error(std::string("no fixture ") + Name);
        }
    }
};

inline std::string Base(const std::string& Name) {
    return TBase::Get().File(Name);
}
inline std::string Fixture(const std::string& Name) {
    return F().Path(Name);
}
inline ossl::TX509 Cert(const std::string& Name) {
    return LoadCert(Fixture(Name + ".pem"));
}
inline TKey Key(const std::string& Name) {
    return LoadKey(Fixture(Name + ".key"));
}

// The file with its signature taken apart, changed by Change, and put back.
inline std::string ChangeSignature(const std::string& File, const std::function<void(PKCS7*)>& Change) {
    ossl::TPkcs7 P7 = ParsePkcs7(SignatureDer(File));
    Change(P7.get());
    return WithSignature(File, Pkcs7Der(P7.get()));
}

// What the attacker runs instead: the publisher's file with one byte of code changed.
inline std::string Payload(const std::string& Signed) {
    std::string B = Signed;
    B.at(0x400 + 16) ^= 0x5A;
    return B;
}

// Signs File anew as Leaf (chain: Bag), keeping its signed content and attributes.
inline std::string ResignAs(const std::string& File, X509* Leaf, EVP_PKEY* LeafKey,
                            const std::vector<X509*>& Bag) {
    return ChangeSignature(File, [&](PKCS7* P7) {
        SetCertificates(P7, Bag);
        Resign(SignerOf(P7), Leaf, LeafKey);
    });
}

// A signature of File's image by Leaf, over content Content (an SpcIndirectDataContent).
inline std::string SignContentAs(const std::string& File, const std::string& Content, X509* Leaf,
                                 EVP_PKEY* LeafKey, const std::vector<X509*>& Bag) {
    return ChangeSignature(File, [&](PKCS7* P7) {
        SetContent(P7, Content);
        PKCS7_SIGNER_INFO* Si = SignerOf(P7);
        std::string Octets = ContentOctets(P7);
        SetSignedAttribute(Si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, Hash(EVP_sha256(), Octets));
        SetCertificates(P7, Bag);
        Resign(Si, Leaf, LeafKey);
    });
}

struct TCase {
    std::string Name;
    std::function<std::string()> Forge;
    std::string Publisher;
    TTrustStep Step;
    // A check beyond the signature that some osslsigncode versions make and ours does not.
    const char* OsslsigncodeAlsoChecks = "";
};

// Checks each case from a file and from memory; both must give the same verdict.
inline void RunCases(const std::vector<TCase>& Cases, const std::string& Group = "") {
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string Bytes;
        try {
            Bytes = C.Forge();
        } catch (const std::exception& E) {
            ADD_FAILURE() << "cannot forge: " << E.what();
            continue;
        }
        const std::string Path = F().Scratch("forgery.exe");
        WriteFileBytes(Path, Bytes);
        TTrustVerdict V = CheckPublisherSignature(Path, F().Policy(C.Publisher));
        const TTrustStep Want = C.Step == TTrustStep::tsNone ? PassingStep(Bytes) : C.Step;
        EXPECT_EQ(std::string(TrustStepName(V.Step)), TrustStepName(Want)) << V.Reason;
        EXPECT_EQ(V.Verified, Want == TTrustStep::tsNone);
        TTrustVerdict M = CheckPublisherSignature(reinterpret_cast<const unsigned char*>(Bytes.data()),
                                                  Bytes.size(), F().Policy(C.Publisher));
        EXPECT_EQ(std::string(TrustStepName(M.Step)), TrustStepName(C.Step)) << M.Reason;
        // The second opinion, which checks no publisher name: what we pass, it passes too, unless
        // this version of it makes the case's check.
        if (V.Verified && HaveOsslsigncode) {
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
            std::string Name = "forgery-" + Group + C.Name;
            for (char& Ch : Name)
                if (!isalnum(uint8_t(Ch)) && Ch != '-') Ch = '-';
            if (Bytes.size() <= 65536) WriteFileBytes(std::string(Dir) + "/" + Name, Bytes);
        }
    }
}

inline constexpr TTrustStep Passes = TTrustStep::tsNone;

}  // namespace forge

// Forgeries of the file's layout: where the image hash starts and stops, the one certificate entry,
// and what the signature leaves out. Each forgery is a case of a table.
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

// ---- where the image hash starts and stops -------------------------------------------------

TEST(ForgeryLayout, TheHashedBytesCannotBeMovedAround) {
    for (const char* Name : {"small-signed.exe", "small-signed32.exe"}) {
        SCOPED_TRACE(Name);
        const std::string S = Base(Name);
        const TPeFields O(S);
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
                     Put32(B, O.CertEntry, uint32_t(O.CertEntry + 8));
                     Put32(B, O.CertEntry + 4, uint32_t(S.size() - O.CertEntry - 8));
                     return B;
                 },
                 "test publisher", TTrustStep::tsCertEntry},
                {"table over its own entry",
                 [&] {
                     std::string B = S;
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
                     B += S.substr(O.Pe, 24 + (uint8_t(S[O.Pe + 20]) | uint8_t(S[O.Pe + 21]) << 8));
                     B.append((8 - B.size() % 8) % 8, '\0');
                     Put32(B, 0x3C, uint32_t(Copy));
                     TPeFields N(B);
                     Put32(B, N.CertEntry + 4, uint32_t(B.size() - O.CertTable));
                     return B;
                 },
                 "test publisher", TTrustStep::tsPeHeaders},
                {"e_lfanew into the certificate table",
                 [&] {
                     std::string B = S;
                     Put32(B, 0x3C, uint32_t(O.CertTable + 8));
                     return B;
                 },
                 "test publisher", TTrustStep::tsPeHeaders},
                // Fields that move the checksum or the entry are themselves hashed.
                {"five data directories",
                 [&] {
                     std::string B = S;
                     Put32(B, O.NumberOfRva, 5);
                     return B;
                 },
                 "test publisher", TTrustStep::tsImageHash},
                {"optional header eight bytes longer",
                 [&] {
                     std::string B = S;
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
    for (size_t N = 1; Unaligned.size() % 8 == 0; ++N) {
        TPkcs7 P7 = ParsePkcs7(Der);
        AddUnsignedAttribute(SignerOf(P7.get()), "1.2.3.4.9", V_ASN1_OCTET_STRING, std::string(N, 'P'));
        Unaligned = Pkcs7Der(P7.get());
    }
    std::string Grown = Der;  // the outer SEQUENCE made 8 bytes longer over bytes of our own
    Grown += "PAYLOAD!";
    {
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
             Put32(Junk, 0, 16);
             Put16(Junk, 4, 0x0200);
             Put16(Junk, 6, 0x0002);
             Junk += "PAYLOAD!";
             B.insert(O.CertTable, Junk);
             Put32(B, O.CertEntry + 4, uint32_t(B.size() - O.CertTable));
             return B;
         },
         "test publisher", TTrustStep::tsCertEntry},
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
             return ChangeSignature(S, [&](PKCS7* P7) { SetCertificates(P7, {Inter.get(), Pub.get()}); });
         },
         "test publisher", Passes},
        {"the intermediate missing",
         [&] { return ChangeSignature(S, [&](PKCS7* P7) { SetCertificates(P7, {Pub.get()}); }); },
         "test publisher", TTrustStep::tsChain},
    });
}

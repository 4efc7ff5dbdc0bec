// How the Windows build reads WinVerifyTrust's status for a file its own check has passed, fed
// the codes Windows returns. With pinned anchors, Windows does not know the root: it says
// CERT_E_UNTRUSTEDROOT when the signature carries the root and CERT_E_CHAINING when it does not
// (Wine builds no chain at all, so only these codes show what Windows would decide).
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/trust/internal/FileSource.h"

namespace {

TEST(SystemVerdictTest, WhatThePinnedAndTheSystemsRootsLetThrough) {
    struct TCase {
        const char* Name;
        LONG Status;
        bool Unpinned, Pinned;
    } Cases[] = {
        {"trusted", S_OK, true, true},
        {"a root the system does not know", LONG(CERT_E_UNTRUSTEDROOT), false, true},
        {"a chain the system cannot build", LONG(CERT_E_CHAINING), false, true},
        {"no signature", LONG(TRUST_E_NOSIGNATURE), false, false},
        {"a changed file", LONG(TRUST_E_BAD_DIGEST), false, false},
        {"a bad signature", LONG(TRUST_E_CERT_SIGNATURE), false, false},
        {"expired", LONG(CERT_E_EXPIRED), false, false},
        {"revoked", LONG(CERT_E_REVOKED), false, false},
        {"distrusted by the user or the administrator", LONG(TRUST_E_EXPLICIT_DISTRUST), false, false},
        {"a test root", LONG(CERT_E_UNTRUSTEDTESTROOT), false, false},
        {"a certificate not for code signing", LONG(CERT_E_WRONG_USAGE), false, false},
        {"no provider", LONG(TRUST_E_PROVIDER_UNKNOWN), false, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(trust::SystemVerdictAccepts(C.Status, false), C.Unpinned);
        EXPECT_EQ(trust::SystemVerdictAccepts(C.Status, true), C.Pinned);
    }
}

}  // namespace

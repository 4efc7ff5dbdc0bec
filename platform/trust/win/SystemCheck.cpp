// The system's own verifier, a gate after ours: a file we accept must pass WinVerifyTrust too.
// When the policy pins its own anchors the root is ours to judge, so a root the system does not
// know, or a chain it cannot build to one, are the complaints let through. No revocation
// look-ups, no network, no window. Wine's verifier checks less than Windows' (presence, image
// digest, signature value) and verifies no ECDSA signer at all (TRUST_E_CERT_SIGNATURE), so
// under Wine such files fail here though Windows takes them.
#include "platform/rtl/WinApi.h"
// these need windows.h first
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <string>

#include "platform/rtl/Rtl.h"
#include "platform/trust/internal/FileSource.h"

namespace trust {

bool SystemAccepts(TFileHandle& File, const std::string& Path, bool PinnedAnchors, std::string& Why) {
    std::wstring Wide;
    if (!Utf8ToWide(Path, Wide)) {
        Why = "the system's check: not a file name";
        return false;
    }
    WINTRUST_FILE_INFO FileInfo{};
    FileInfo.cbStruct = sizeof FileInfo;
    FileInfo.pcwszFilePath = Wide.c_str();
    FileInfo.hFile = reinterpret_cast<HANDLE>(File.Native());  // the very file we checked
    WINTRUST_DATA Data{};
    Data.cbStruct = sizeof Data;
    Data.dwUIChoice = WTD_UI_NONE;
    Data.fdwRevocationChecks = WTD_REVOKE_NONE;
    Data.dwUnionChoice = WTD_CHOICE_FILE;
    Data.pFile = &FileInfo;
    Data.dwStateAction = WTD_STATEACTION_VERIFY;
    Data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID Action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG Status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &Action, &Data);
    Data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &Action, &Data);
    if (SystemVerdictAccepts(Status, PinnedAnchors)) return true;
    char Code[16];
    snprintf(Code, sizeof Code, "0x%08lX", static_cast<unsigned long>(Status));
    Why = std::string("the system's check refuses it: ") + Code;
    return false;
}

bool SystemVerdictAccepts(long Status, bool PinnedAnchors) {
    if (Status == S_OK) return true;
    // Our own chain check to the pinned root has passed; Windows, which does not know that root,
    // says one of these when the signature does not carry the root, the other when it does.
    return PinnedAnchors && (Status == LONG(CERT_E_UNTRUSTEDROOT) || Status == LONG(CERT_E_CHAINING));
}

}  // namespace trust

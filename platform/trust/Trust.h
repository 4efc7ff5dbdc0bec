// Authenticode verification of a PE file: is it signed, validly, by the configured publisher?
// Everything here fails closed: any error or doubt is "not verified".
//   Both platforms: the same checks over libcrypto (Trust.cpp, PeImage.cpp, Der.cpp), so every
//            file gets the same verdict; paths are UTF-8. No Win32 name is declared here.
//   Windows: the file source over CreateFileW/ReadFile (platform/trust/win/), with WinVerifyTrust
//            as the system's own gate.
//   POSIX:   the file source over open/read (platform/trust/posix/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct TTrustPolicy {
    std::string Publisher;   // the subject common name the signer certificate must carry
    std::string AnchorsPem;  // PEM root certificates, the only ones trusted; empty: system trust store
};

// The check that turned a file down, in the order they are made.
enum class TTrustStep {
    tsNone,        // verified
    tsFile,        // missing, not a regular file, unreadable
    tsPeHeaders,   // PE headers or the certificate-table entry
    tsCertEntry,   // the one WIN_CERTIFICATE entry
    tsSignedData,  // PKCS#7 SignedData and its SPC_INDIRECT_DATA content
    tsImageHash,   // recomputed image hash differs from the signed one
    tsSigner,      // signer count, message digest, signature value
    tsChain,       // chain to the anchors, CA flag, key and extended usage
    tsTime,        // chain valid, but not at the time it was checked at
    tsPublisher,   // signer common name is not the publisher
    tsSystem,      // ours passed, the system's own verifier (WinVerifyTrust, Windows only) did not
};

struct TTrustVerdict {
    bool Verified = false;
    TTrustStep Step = TTrustStep::tsFile;
    std::string Reason;        // for tests and diagnostics, never shown to users
    bool Timestamped = false;  // the chain was checked at a valid timestamp's time
    int64_t CheckTime = 0;     // the time (seconds since 1970) the chain was checked at
    bool Followed = false;     // the image hash was the follower's, not read from the file
};

// True only for a PE file with a valid Authenticode signature from Policy.Publisher. Never throws.
// A file checked by path may change before it is used: to hand a file on, check a THeldFile.
bool VerifyPublisherSignature(const std::string& Path, const TTrustPolicy& Policy);

// The same checks, with the reason of the outcome. Never throws.
TTrustVerdict CheckPublisherSignature(const std::string& Path, const TTrustPolicy& Policy);
TTrustVerdict CheckPublisherSignature(const unsigned char* Data, size_t Size, const TTrustPolicy& Policy);

const char* TrustStepName(TTrustStep Step);

namespace trust {
class TFileHandle;
}
class TImageFollower;

// The file under check, opened once and held until this object ends: Check reads through the
// handle held, and the caller hands the file on (ShellExecuteW) while it still holds it.
// Windows: others can only read the file meanwhile; writing, renaming and deleting it fail, and
// the open fails when someone has it open for writing. So the file handed on is the file checked.
// Linux: nothing stops another process from replacing or changing the file after the check;
// only a change while the check runs fails it. Never throws.
class THeldFile {
public:
    explicit THeldFile(const std::string& Path);
    ~THeldFile();
    THeldFile(const THeldFile&) = delete;
    THeldFile& operator=(const THeldFile&) = delete;
    const std::string& Path() const { return FPath; }
    bool IsOpen() const { return FFile != nullptr; }
    // CheckPublisherSignature on the file held; on Windows WinVerifyTrust must accept it too.
    // With a Follower that vouches for the file held, its image hash stands for reading the
    // file again (platform/trust/Follower.h); without, or where it cannot, the whole file is read.
    TTrustVerdict Check(const TTrustPolicy& Policy, const TImageFollower* Follower = nullptr);

private:
    std::string FPath;
    std::unique_ptr<trust::TFileHandle> FFile;
    std::string FWhy;  // why it could not be opened
};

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
#include <functional>
#include <memory>
#include <string>

struct TTrustPolicy {
    std::string Publisher;   // the subject common name the signer certificate must carry
    std::string AnchorsPem;  // PEM root certificates, the only ones trusted; empty: system trust store
    // The version of the product that checks; set (ParseVersion syntax), the file version of the
    // file checked must be newer. Empty: any version, or none.
    std::string ProductVersion = {};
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
    tsVersion,     // not newer than the product's version, or no readable version resource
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
// A file checked by path may change before it is used: to hand a downloaded file on, check it
// as a TInstallerDownload.
bool VerifyPublisherSignature(const std::string& Path, const TTrustPolicy& Policy);

// The same checks, with the reason of the outcome. Never throws.
TTrustVerdict CheckPublisherSignature(const std::string& Path, const TTrustPolicy& Policy);
TTrustVerdict CheckPublisherSignature(const unsigned char* Data, size_t Size, const TTrustPolicy& Policy);

const char* TrustStepName(TTrustStep Step);

namespace trust {
class TFileHandle;
}
class TFreshFileWatcher;

// The file under check, opened by name once and held until this object ends: Check reads through
// the handle held. Windows: others can only read the file meanwhile; writing, renaming and
// deleting it fail, and the open fails when someone has it open for writing. Linux: nothing stops
// another process from replacing or changing the file after the check; only a change while the
// check runs fails it. Never throws.
class THeldFile {
public:
    explicit THeldFile(const std::string& Path);
    ~THeldFile();
    THeldFile(const THeldFile&) = delete;
    THeldFile& operator=(const THeldFile&) = delete;
    const std::string& Path() const { return FPath; }
    bool IsOpen() const { return FFile != nullptr; }
    // CheckPublisherSignature on the file held; on Windows WinVerifyTrust must accept it too.
    TTrustVerdict Check(const TTrustPolicy& Policy);

private:
    std::string FPath;
    std::unique_ptr<trust::TFileHandle> FFile;
    std::string FWhy;  // why it could not be opened
};

// The installer's download, from its first byte to the hand-over. Its Watcher goes to the
// component that captures the body (THttpClient's BodyWatcher) for the download: it ends the
// transfer as soon as the first bytes show that the body cannot be a signed PE image (a
// redirect's body aside), and it keeps each finished body open and without the target's name.
// CheckAndName then checks that file through the very handle that wrote it and only a verified
// one gets the target's name: the name never holds an unchecked file, and a kill at any moment
// leaves no partial file (platform/rtl TFreshFile). The image is hashed as it lands, so that the
// check after the last byte is short (platform/trust/internal/Follower.h says for which files).
// After a verified CheckAndName the file stays held until this object ends. Windows: others may
// only read it (the shell's open included); writing, renaming and deleting it fail. POSIX: nobody
// but this user can write it; the shell opens it by name, so a folder that other users may
// change lets them put another file under that name before it does. Never throws.
class TInstallerDownload {
public:
    // Hash: take the image hash while the file is written, where the platform does (bench: off).
    explicit TInstallerDownload(bool Hash = true);
    ~TInstallerDownload();
    TInstallerDownload(const TInstallerDownload&) = delete;
    TInstallerDownload& operator=(const TInstallerDownload&) = delete;

    TFreshFileWatcher* Watcher();
    // Asked as each body begins: its HTTP status and its announced length (-1: none). A body with
    // a status from 300 to 399 is not judged. Unset: every body is judged, its length unknown.
    void SetResponse(std::function<void(int& Status, int64_t& Length)> Response);
    // The transfer was ended because the body cannot be a signed program; why.
    bool Cut() const;
    std::string CutWhy() const;
    // The bytes of the last body that reached its file (the cut one's included).
    uint64_t Written() const;
    // The last body, checked through its own handle; verified: it now has its name and is held.
    // Otherwise it is gone, and nothing got the name.
    TTrustVerdict CheckAndName(const TTrustPolicy& Policy);
    // Lets the last body go unchecked (a failed transfer).
    void Discard();

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// A version as a product states it: one to four dotted decimal numbers from 0 to 65535 without
// leading zeros ("2", "2.1", "2.1.0.7"), missing ones 0; as a file version, the first in the high
// 16 bits. False for anything else.
bool ParseVersion(const std::string& Text, uint64_t& Version);
// The four numbers, dotted.
std::string VersionText(uint64_t Version);

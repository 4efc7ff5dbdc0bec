// The signed files the trust tests check: made by make_fixtures.sh once per test process in a
// temporary folder, or, where VARKELO_TRUST_FIXTURES names a folder (the Windows build, whose
// programs cannot run the Linux scripts), read from the folder a setup step made them in.
#pragma once

#include <string>

#include "platform/trust/Trust.h"
#include "tests/support/TestKit.h"

using varkelo::test::ReadFile;

class TTrustFixtures {
public:
    static const TTrustFixtures& Get();
    // A fixture: read it, never write it.
    std::string Path(const std::string& Name) const { return FDir + "/" + Name; }
    const std::string& Dir() const { return FDir; }
    // A file of this test process's own, to write.
    std::string Scratch(const std::string& Name) const { return FTmp.File(Name); }
    const std::string& AnchorsPem() const { return FAnchors; }
    TTrustPolicy Policy(const std::string& Publisher = "test publisher") const {
        return {Publisher, FAnchors};
    }
    ~TTrustFixtures();

private:
    TTrustFixtures();
    varkelo::test::TTempDir FTmp{"varkelo-trust"};
    std::string FDir;
    std::string FAnchors;
};

// osslsigncode, the second opinion, is a Linux program that the Windows test programs cannot run:
// there the comparisons with it are left to the Linux build of the same tests.
#ifdef _WIN32
constexpr bool HaveOsslsigncode = false;
#else
constexpr bool HaveOsslsigncode = true;
#endif
constexpr const char* NoOsslsigncodeHere = "osslsigncode runs on Linux only; the Linux build compares";

// Where a file that our own checks pass ends: verified, except under Wine, whose WinVerifyTrust
// verifies no ECDSA signer (0x80096004, where Windows itself does): there the system's step. Bytes
// are the file's, or a file of that path.
TTrustStep PassingStep(const std::string& Bytes);
TTrustStep PassingStepOfFile(const std::string& Path);

void WriteFileBytes(const std::string& Path, const std::string& Bytes);
std::string ShellQuote(const std::string& S);
// Exit status of a shell command, or -1.
int RunCommand(const std::string& Command);
// What `osslsigncode verify` says of the file, given the fixtures' anchors for signer and TSA.
bool OsslsigncodeVerifies(const std::string& Path);
// "MAJOR.MINOR" of the osslsigncode on PATH, or "" when it names none.
std::string OsslsigncodeVersion();
// Whether the osslsigncode on PATH refuses a file for Check alone, a check beyond the signature that
// ours deliberately does not make and its versions make or not: "PE checksum", "entry length padded".
bool OsslsigncodeChecks(const std::string& Check);

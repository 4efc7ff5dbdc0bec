// The signed files the trust tests check, made once per test process in a temporary folder.
#pragma once

#include <string>

#include "platform/trust/Trust.h"
#include "tests/support/TestKit.h"

using varkelo::test::ReadFile;

class TTrustFixtures {
public:
    static const TTrustFixtures& Get();
    std::string Path(const std::string& Name) const { return FDir + "/" + Name; }
    const std::string& Dir() const { return FDir; }
    const std::string& AnchorsPem() const { return FAnchors; }
    TTrustPolicy Policy(const std::string& Publisher = "test publisher") const {
        return {Publisher, FAnchors};
    }
    ~TTrustFixtures();

private:
    TTrustFixtures();
    varkelo::test::TTempDir FTmp{"varkelo-trust"};
    std::string FDir = FTmp.Path();
    std::string FAnchors;
};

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

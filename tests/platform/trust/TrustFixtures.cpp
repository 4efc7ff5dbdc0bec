/*
 * Gives the trust tests their signed sample files, the verdict step to expect for a given file,
 * and osslsigncode as a second opinion. The fixture folder is either named by an environment
 * variable or made by a script on the first call of TTrustFixtures::Get, and later calls share
 * that one object. OsslsigncodeVerifies takes its anchors from there, so calling it can trigger
 * the making of the fixtures. Windows builds run no external commands: they need the folder ready
 * made, and the command helpers throw.
 */
#include "tests/platform/trust/TrustFixtures.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/ossl/Handles.h"
#include "tests/platform/trust/PeFields.h"

namespace {

// Whether a certificate in the signature that carries the signer's issuer and serial number has an
// EC key (a twin planted beside the signer counts: Wine may take either); false when it cannot be told.
bool SignedWithEcKey(const std::string& Bytes) {
    try {
        const forge::TPeFields O(Bytes);
        // The 8 bytes are the header of the certificate table entry; the DER of the PKCS#7 starts
        // right behind it. This test also keeps the length passed to d2i_PKCS7 above zero.
        if (O.CertTable + 8 >= Bytes.size()) return false;
        const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data()) + O.CertTable + 8;
        ossl::TPkcs7 P7(d2i_PKCS7(nullptr, &P, long(Bytes.size() - O.CertTable - 8)));
        if (!P7 || !PKCS7_type_is_signed(P7.get()) || !P7->d.sign) return false;
        STACK_OF(PKCS7_SIGNER_INFO)* Signers = PKCS7_get_signer_info(P7.get());
        if (sk_PKCS7_SIGNER_INFO_num(Signers) != 1) return false;
        const PKCS7_ISSUER_AND_SERIAL* Id = sk_PKCS7_SIGNER_INFO_value(Signers, 0)->issuer_and_serial;
        if (!Id) return false;
        // With no certificates in the signature the stack may be null; sk_X509_num then gives -1
        // and the loop does not run.
        for (int I = 0; I < sk_X509_num(P7->d.sign->cert); ++I) {
            X509* C = sk_X509_value(P7->d.sign->cert, I);
            // A match without an EC key does not end the search: with an RSA signer first and an
            // EC twin second, the answer is still true.
            if (X509_NAME_cmp(X509_get_issuer_name(C), Id->issuer) == 0 &&
                ASN1_INTEGER_cmp(X509_get0_serialNumber(C), Id->serial) == 0 && X509_get0_pubkey(C) &&
                EVP_PKEY_get_base_id(X509_get0_pubkey(C)) == EVP_PKEY_EC)
                return true;
        }
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

}  // namespace

// Only a Windows build looks at the bytes; elsewhere the answer is tsNone whatever the file holds.
TTrustStep PassingStep(const std::string& Bytes) {
#ifdef _WIN32
    if (SignedWithEcKey(Bytes)) return TTrustStep::tsSystem;
#else
    (void)SignedWithEcKey;
    (void)Bytes;
#endif
    return TTrustStep::tsNone;
}

TTrustStep PassingStepOfFile(const std::string& Path) {
    return PassingStep(ReadFile(Path));
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
    // The name is UTF-8; a narrow name would be read in the ANSI code page on Windows.
    std::ofstream Out(std::filesystem::path(std::u8string(Path.begin(), Path.end())),
                      std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), std::streamsize(Bytes.size()));
    // A failed open leaves the stream in a failed state that the write does not clear, so this one
    // test covers both.
    if (!Out) throw std::runtime_error("cannot write " + Path);
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. An empty string becomes '', which
// still counts as an argument.
std::string ShellQuote(const std::string& S) {
    std::string Q = "'";
    for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Q + "'";
}

#ifdef _WIN32
int RunCommand(const std::string&) {
    throw std::logic_error("the Windows test programs run no Linux command");
}

bool OsslsigncodeVerifies(const std::string&) {
    throw std::logic_error(NoOsslsigncodeHere);
}

std::string OsslsigncodeVersion() {
    throw std::logic_error(NoOsslsigncodeHere);
}

bool OsslsigncodeChecks(const std::string&) {
    throw std::logic_error(NoOsslsigncodeHere);
}
#else
// Gives the command's exit code, or -1 when the shell could not be started or was ended by a
// signal, so that 0 means success alone.
int RunCommand(const std::string& Command) {
    int Status = std::system(Command.c_str());
    return Status != -1 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// One anchors file serves both the signer's chain and the timestamp's. The output is dropped, and
// a tool that is not installed also gives false, as the shell then exits with 127.
bool OsslsigncodeVerifies(const std::string& Path) {
    const std::string Anchors = ShellQuote(TTrustFixtures::Get().Path("anchors.pem"));
    return RunCommand("osslsigncode verify -CAfile " + Anchors + " -TSA-CAfile " + Anchors + " -in " +
                      ShellQuote(Path) + " >/dev/null 2>&1") == 0;
}

// The tool is run once and the answer kept. Empty when the output has no version in it, which
// includes the shell's message about a missing command.
std::string OsslsigncodeVersion() {
    static const std::string Version = [] {
        std::string Out;
        if (FILE* P = popen("osslsigncode --version 2>&1", "r")) {
            char Buffer[256];
            while (fgets(Buffer, sizeof Buffer, P)) Out += Buffer;
            pclose(P);
        }
        // "osslsigncode 2.9, using: ..."
        std::smatch M;
        return std::regex_search(Out, M, std::regex("osslsigncode ([0-9]+)\\.([0-9]+)"))
                   ? M[1].str() + "." + M[2].str()
                   : std::string();
    }();
    return Version;
}

bool OsslsigncodeChecks(const std::string& Check) {
    const std::string Version = OsslsigncodeVersion();
    if (Version.empty()) throw std::runtime_error("osslsigncode names no version");
    // stoi stops at the first character that is not a digit, so "2.9" gives 2 and 9. Compared as
    // numbers, 2.10 comes after 2.5, which a comparison of strings would get wrong.
    const int Major = std::stoi(Version), Minor = std::stoi(Version.substr(Version.find('.') + 1));
    // Both 2.5 and 2.9 only report a checksum that does not match the file.
    if (Check == "PE checksum") return false;
    // 2.5 (Debian 12's) refuses ("Invalid signature") an entry whose length leaves out its padding
    // to 8 bytes; 2.9 takes it. The versions between are unmeasured and taken as 2.9.
    if (Check == "entry length padded") return Major < 2 || (Major == 2 && Minor <= 5);
    // An unknown name throws, so a misspelt check in a test cannot pass for one the tool does not
    // make.
    throw std::invalid_argument("no such osslsigncode check: " + Check);
}

#endif

const TTrustFixtures& TTrustFixtures::Get() {
    // If the constructor throws, the object does not count as made and the next call runs the
    // constructor again.
    static TTrustFixtures Fixtures;
    return Fixtures;
}

TTrustFixtures::TTrustFixtures() {
    if (const char* Made = getenv("VARKELO_TRUST_FIXTURES")) {
        FDir = Made;
        FAnchors = ReadFile(Path("anchors.pem"));
        if (FAnchors.empty()) throw std::runtime_error("no trust fixtures in " + FDir);
        return;
    }
#ifdef _WIN32
    throw std::runtime_error("VARKELO_TRUST_FIXTURES names no folder of trust fixtures");
#else
    FDir = FTmp.Path();
    // The script takes its arguments by position, the output folder first, so their order here has
    // to match it.
    std::string Command = "bash " + ShellQuote(VARKELO_TRUST_FIXTURE_SCRIPT) + " " + ShellQuote(FDir) + " " +
                          ShellQuote(VARKELO_PKI_SCRIPT) + " " + ShellQuote(VARKELO_MKPE) + " " +
                          ShellQuote(VARKELO_TSA_RESPONDER);
    if (RunCommand(Command) != 0) throw std::runtime_error("making the trust fixtures failed");
    FAnchors = ReadFile(Path("anchors.pem"));
#endif
}

TTrustFixtures::~TTrustFixtures() = default;

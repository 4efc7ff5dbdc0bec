#include "tests/platform/trust/TrustFixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), std::streamsize(Bytes.size()));
    if (!Out) throw std::runtime_error("cannot write " + Path);
}

std::string ShellQuote(const std::string& S) {
    std::string Q = "'";
    for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Q + "'";
}

int RunCommand(const std::string& Command) {
    int Status = std::system(Command.c_str());
    return Status != -1 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

bool OsslsigncodeVerifies(const std::string& Path) {
    const std::string Anchors = ShellQuote(TTrustFixtures::Get().Path("anchors.pem"));
    return RunCommand("osslsigncode verify -CAfile " + Anchors + " -TSA-CAfile " + Anchors + " -in " +
                      ShellQuote(Path) + " >/dev/null 2>&1") == 0;
}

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
    const int Major = std::stoi(Version), Minor = std::stoi(Version.substr(Version.find('.') + 1));
    // Both 2.5 and 2.9 only report a checksum that does not match the file.
    if (Check == "PE checksum") return false;
    // 2.5 (Debian 12's) refuses ("Invalid signature") an entry whose length leaves out its padding
    // to 8 bytes; 2.9 takes it. The versions between are unmeasured and taken as 2.9.
    if (Check == "entry length padded") return Major < 2 || (Major == 2 && Minor <= 5);
    throw std::invalid_argument("no such osslsigncode check: " + Check);
}

const TTrustFixtures& TTrustFixtures::Get() {
    static TTrustFixtures Fixtures;
    return Fixtures;
}

TTrustFixtures::TTrustFixtures() {
    std::string Command = "bash " + ShellQuote(VARKELO_TRUST_FIXTURE_SCRIPT) + " " + ShellQuote(FDir) + " " +
                          ShellQuote(VARKELO_PKI_SCRIPT) + " " + ShellQuote(VARKELO_MKPE) + " " +
                          ShellQuote(VARKELO_TSA_RESPONDER);
    if (RunCommand(Command) != 0) throw std::runtime_error("making the trust fixtures failed");
    FAnchors = ReadFile(Path("anchors.pem"));
}

TTrustFixtures::~TTrustFixtures() = default;

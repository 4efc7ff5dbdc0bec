// The record the system keeps the user's proxy settings in (Internet Settings\Connections,
// DefaultConnectionSettings): a version, a change counter, the flags, then the proxy list, the
// bypass list and the script URL, each as a length and its bytes. The Windows build's proxy
// tests write it with the registry calls; the Wine end-to-end tests hand it to reg.exe.
#pragma once

#include <cstdint>
#include <string>

namespace varkelo::test::proxysettings {

// The flags of the record.
constexpr uint32_t Direct = 1, ManualProxy = 2, ScriptUrl = 4, Detect = 8;

inline std::string Record(uint32_t Flags, const std::string& Proxy, const std::string& Bypass,
                          const std::string& Script) {
    std::string R;
    auto Word = [&](uint32_t V) {
        for (int I = 0; I < 4; ++I) R.push_back(static_cast<char>(V >> (8 * I)));
    };
    auto Text = [&](const std::string& S) {
        Word(static_cast<uint32_t>(S.size()));
        R += S;
    };
    Word(0x46);
    Word(1);
    Word(Flags);
    Text(Proxy);
    Text(Bypass);
    Text(Script);
    R.append(32, '\0');
    return R;
}

}  // namespace varkelo::test::proxysettings

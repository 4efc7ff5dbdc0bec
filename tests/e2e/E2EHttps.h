// The end-to-end tests' https peer, the same for both trees: Debian's nginx on the e2e port with
// the TLS fixtures' certificates, serving the signed installer at the updater's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/RealServers.h"

namespace varkelo::test {

// Cert names a fixture pair (tls or tlsforeign); Directives go into nginx's server block; Port is
// the e2e port unless a relay stands there in front of it.
inline std::unique_ptr<TNginx> HttpsServer(const std::filesystem::path& Dir, const std::string& Cert = "tls",
                                           const std::string& Directives = "", uint16_t Port = E2E_PORT) {
    const std::filesystem::path F = E2E_FIXTURES;
    auto Server = std::make_unique<TNginx>(Dir / "nginx", Port, (F / (Cert + ".pem")).string(),
                                           (F / (Cert + ".key")).string(), Directives);
    const std::filesystem::path Products = Dir / "nginx" / "www" / "downloads" / "products";
    std::filesystem::create_directories(Products);
    std::filesystem::copy_file(F / "signed.exe", Products / "Varkelo.exe");
    return Server;
}

struct TRefusedHttps {
    const char* Name;
    std::string Cert;
    std::string Directives;
};

// Downloads over https that must end with no file and nothing opened.
inline std::vector<TRefusedHttps> RefusedHttpsCases() {
    return {
        {"a redirect to plain http", "tls",
         "    location = /downloads/products/Varkelo.exe { return 302 http://127.0.0.1:" +
             std::to_string(E2E_PORT) + "/downloads/products/Varkelo.exe; }\n"},
        {"a certificate of an unknown authority", "tlsforeign", ""},
    };
}

}  // namespace varkelo::test

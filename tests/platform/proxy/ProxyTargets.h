// Targets for tables written as URLs: what the HTTP client hands the proxy entry for
// "scheme://host[:port]/..." (no scheme: http), the scheme's own port when none is named, the
// host as written.
#pragma once

#include <string>

#include "platform/proxy/Proxy.h"
#include "platform/rtl/Rtl.h"

namespace varkelo::test {

inline TProxyTarget TargetOf(const std::string& Url) {
    const size_t SchemeEnd = Url.find("://");
    TProxyTarget T;
    T.Scheme = SchemeEnd == std::string::npos ? "http" : AsciiLowerCase(Url.substr(0, SchemeEnd));
    const std::string Rest = SchemeEnd == std::string::npos ? Url : Url.substr(SchemeEnd + 3);
    const std::string Authority = Rest.substr(0, Rest.find('/'));
    const size_t Colon = Authority.find(':');
    T.Host = Authority.substr(0, Colon);
    T.Port =
        Colon == std::string::npos ? SchemeDefaultPort(T.Scheme) : std::stoi(Authority.substr(Colon + 1));
    return T;
}

// "host:port" of a proxy the rules named.
inline std::string NameOf(const TProxy& P) {
    return P.Host + ":" + IntToStr(P.Port);
}

}  // namespace varkelo::test

// The proxy the user's system names for one exchange.
//   Linux:   the environment, read as curl reads it (http_proxy, https_proxy, all_proxy,
//            no_proxy and their upper-case forms; see ProxyRules.h).
//   Windows: the user's proxy settings through WinHTTP: automatic configuration (detection or
//            a script URL) first, then the proxy and bypass list set by hand.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Rtl.h"

struct TProxy {
    std::string Host;  // empty: connect to the origin directly
    int32_t Port = 0;
    // Basic credentials for the proxy alone; never sent to an origin, never shown.
    std::string UserName;
    std::string Password;

    bool Direct() const { return Host.empty(); }
};

// A setting names a proxy that cannot be used (a scheme other than http, a malformed value).
// The request fails with it rather than going around the proxy the user asked for. Its message
// names the setting, never its value, which may hold a password.
class EProxyError : public Exception {
public:
    using Exception::Exception;
};

// The exchange a proxy is chosen for, as the HTTP client parsed its URL: the scheme in lower
// case ("http", "https"), the host as written, the port (the scheme's own when the URL names
// none).
struct TProxyTarget {
    std::string Scheme;
    std::string Host;
    int32_t Port = 0;
};

TProxy ProxyFor(const TProxyTarget& Target);

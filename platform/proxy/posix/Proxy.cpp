/*
 * Answers from the process environment, read through getenv on each call.
 */
#include "platform/proxy/Proxy.h"

#include <cstdlib>

#include "platform/proxy/ProxyRules.h"

TProxy ProxyForUrl(const std::string& Url) {
    return ProxyFromEnvironment(Url, [](const char* Name) { return std::getenv(Name); });
}

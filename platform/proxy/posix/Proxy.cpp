/*
 * Looks up the target's proxy in the process environment, afresh each call.
 */
#include "platform/proxy/Proxy.h"

#include <cstdlib>

#include "platform/proxy/ProxyRules.h"

TProxy ProxyFor(const TProxyTarget& Target) {
    return ProxyFromEnvironment(Target, [](const char* Name) { return std::getenv(Name); });
}

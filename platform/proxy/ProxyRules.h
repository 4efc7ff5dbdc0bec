// What both builds' proxy settings mean, as plain functions of their texts, so that each rule
// is tested on either build without the system that keeps the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/proxy/Proxy.h"

// Each rule below takes the target's scheme and host without regard to case, and leaves out a
// user part ("user@") before the host.

// One proxy value: "host[:port]" or "http://[user[:password]@]host[:port][/]", user and
// password percent-decoded; DefaultPort when none is named. Other schemes (socks*, https) and
// malformed values throw EProxyError naming Setting.
TProxy ParseProxyValue(const std::string& Value, const std::string& Setting, int32_t DefaultPort);

// ---- the environment (Linux) ----------------------------------------------------------------
// What curl takes for a proxy named without a port.
constexpr int32_t EnvironmentDefaultPort = 1080;
using TGetEnv = std::function<const char*(const char* Name)>;
// no_proxy (else NO_PROXY) first; then <scheme>_proxy, for a scheme other than http also
// <SCHEME>_PROXY (the upper-case HTTP_PROXY is what a CGI server sets from a request's
// "Proxy:" line, so it is never read); then all_proxy, ALL_PROXY. An empty value is unset.
TProxy ProxyFromEnvironment(const TProxyTarget& Target, const TGetEnv& GetEnv);
// The entries of a no_proxy list, separated by commas or blanks: "*" (everything), a host name
// that matches itself and every name under it (a leading dot changes nothing), an IPv4 address
// or a network of them (a.b.c.d/bits). An entry with ":port" matches that port only. Host names
// compare without regard to case and to a trailing dot.
bool NoProxyMatches(const std::string& List, const TProxyTarget& Target);

// ---- the system's settings (Windows) --------------------------------------------------------
// What WinHTTP takes for a proxy named without a port.
constexpr int32_t SystemDefaultPort = 80;
// The proxy of a settings text: one proxy for every scheme ("host:port"), or one per scheme
// ("http=host:port;https=host:port", blanks or semicolons between), where a scheme without an
// entry goes direct; a list of proxies gives its first. Bypass: see BypassMatches.
TProxy ProxyFromSystemSettings(const std::string& ProxyList, const std::string& Bypass,
                               const TProxyTarget& Target);
// The bypass list, entries separated by semicolons, commas or blanks: "<local>" (a host name
// without a dot), patterns with "*" and "?" against the host, against "host:port" when the
// pattern holds a port, against "scheme://host" when it holds a scheme; without regard to case.
bool BypassMatches(const std::string& Bypass, const TProxyTarget& Target);

/*
 * Chooses the proxy for a target from texts handed in by the caller: environment variables through
 * GetEnv, or a system proxy list with its bypass list. Both paths fold the target first, then try
 * the exclusions, and only then parse a proxy value, so a malformed proxy setting raises no error
 * for an excluded target. ParseProxyValue is their common end and throws EProxyError for a value
 * it cannot use. An empty TProxy means a direct connection.
 */
#include "platform/proxy/ProxyRules.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/rtl/Rtl.h"

namespace {

// The settings' texts may end in a line break.
std::string Trim(const std::string& S) {
    return TrimBlanks(S, " \t\r\n");
}

// Empty parts are dropped, so runs of separators count as one and callers may use front() on a
// part. From reaches at most S.size(), where substr still gives an empty string instead of
// throwing.
std::vector<std::string> Split(const std::string& S, const char* Separators) {
    std::vector<std::string> Parts;
    size_t From = 0;
    while (From <= S.size()) {
        const size_t To = S.find_first_of(Separators, From);
        const std::string Part = S.substr(From, To == std::string::npos ? std::string::npos : To - From);
        if (!Part.empty()) Parts.push_back(Part);
        if (To == std::string::npos) break;
        From = To + 1;
    }
    return Parts;
}

bool AllDigits(const std::string& S) {
    return !S.empty() && S.find_first_not_of("0123456789") == std::string::npos;
}

// A port of 1 to 65535 written in plain digits, or nothing.
std::optional<int32_t> PortNumber(const std::string& S) {
    // Five digits at most keep stol far from overflow; 99999 gets through here and fails the range
    // check below.
    if (!AllDigits(S) || S.size() > 5) return std::nullopt;
    const int32_t P = static_cast<int32_t>(std::stol(S));
    if (P < 1 || P > 65535) return std::nullopt;
    return P;
}

std::string WithoutTrailingDot(std::string S) {
    if (!S.empty() && S.back() == '.') S.pop_back();
    return S;
}

// A dotted IPv4 address of four decimal parts, or nothing.
std::optional<uint32_t> Ipv4(const std::string& S) {
    const std::vector<std::string> Parts = Split(S, ".");
    // Split swallows empty parts, so "1..2.3.4" would still count four; the stray dots have to be
    // looked for in the text itself. Four parts also mean S is not empty, which front() and back()
    // need.
    if (Parts.size() != 4 || S.front() == '.' || S.back() == '.' || S.find("..") != std::string::npos)
        return std::nullopt;
    uint32_t V = 0;
    for (const std::string& P : Parts) {
        if (!AllDigits(P) || P.size() > 3) return std::nullopt;
        const int N = std::stoi(P);
        if (N > 255) return std::nullopt;
        V = V << 8 | static_cast<uint32_t>(N);
    }
    return V;
}

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Turns "p%40x" into "p@x". Setting only serves the error text, which leaves out the value because
// it may hold a password.
std::string PercentDecoded(const std::string& S, const std::string& Setting) {
    std::string Out;
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] != '%') {
            Out += S[I];
            continue;
        }
        // Both digits must lie inside S; an escape cut short at the end, such as "%4", gives -1
        // and is refused.
        const int High = I + 2 < S.size() ? HexValue(S[I + 1]) : -1;
        const int Low = I + 2 < S.size() ? HexValue(S[I + 2]) : -1;
        if (High < 0 || Low < 0)
            throw EProxyError(Setting + ": malformed percent escape in the proxy's credentials");
        Out += static_cast<char>(High * 16 + Low);
        I += 2;
    }
    return Out;
}

bool ValidHostName(const std::string& H) {
    if (H.empty() || H.size() > 253) return false;
    for (char C : H)
        if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
              C == '.' || C == '_'))
            return false;
    return true;
}

// "*" and "?" against Text, both already in lower case.
bool GlobMatches(const std::string& Pattern, const std::string& Text) {
    // StarP is the last "*" seen and StarT the place in Text where what follows it was last tried.
    // On a mismatch the star takes in one more character and matching resumes behind it. With
    // "*.b" against "a.b.b", the first ".b" leaves text over, so the star grows until it covers
    // "a.b". Earlier stars need no second try.
    size_t P = 0, T = 0, StarP = std::string::npos, StarT = 0;
    while (T < Text.size()) {
        if (P < Pattern.size() && (Pattern[P] == '?' || Pattern[P] == Text[T])) {
            ++P;
            ++T;
        } else if (P < Pattern.size() && Pattern[P] == '*') {
            StarP = P++;
            StarT = T;
        } else if (StarP != std::string::npos) {
            P = StarP + 1;
            T = ++StarT;
        } else {
            return false;
        }
    }
    while (P < Pattern.size() && Pattern[P] == '*') ++P;
    return P == Pattern.size();
}

// Decides one entry in a fixed order: "*", port, network, plain address, then domain. Each step
// relies on the earlier ones having returned or stripped their part.
bool NoProxyEntryMatches(std::string Entry, const TProxyTarget& Target) {
    Entry = AsciiLowerCase(Trim(Entry));
    if (Entry.empty()) return false;
    if (Entry == "*") return true;
    // A port after the last colon; an entry with more colons is an IPv6 address, which no
    // target of this IPv4 client can be.
    if (const size_t Colon = Entry.rfind(':'); Colon != std::string::npos) {
        if (Entry.find(':') != Colon) return Entry == Target.Host;
        const std::optional<int32_t> Port = PortNumber(Entry.substr(Colon + 1));
        // An entry with a port covers that port alone: "example.com:8080" does not exclude a
        // target on 443. A port that cannot be read matches nothing.
        if (!Port || *Port != Target.Port) return false;
        Entry.resize(Colon);
    }
    const std::string Host = WithoutTrailingDot(Target.Host);
    if (const size_t Slash = Entry.find('/'); Slash != std::string::npos) {
        const std::optional<uint32_t> Net = Ipv4(Entry.substr(0, Slash));
        const std::string BitsText = Entry.substr(Slash + 1);
        const std::optional<uint32_t> Address = Ipv4(Host);
        if (!Net || !Address || !AllDigits(BitsText) || BitsText.size() > 2) return false;
        const int Bits = std::stoi(BitsText);
        if (Bits > 32) return false;
        const uint32_t Mask = Bits == 0 ? 0 : ~uint32_t{0} << (32 - Bits);
        return (*Net & Mask) == (*Address & Mask);
    }
    if (Ipv4(Entry)) return Entry == Host;
    // An address is matched by addresses alone: "0.0.1" is no domain of 127.0.0.1.
    if (Ipv4(Host)) return false;
    while (!Entry.empty() && Entry.front() == '.') Entry.erase(0, 1);
    Entry = WithoutTrailingDot(Entry);
    if (Entry.empty()) return false;
    if (Host == Entry) return true;
    return Host.size() > Entry.size() && Host.compare(Host.size() - Entry.size(), Entry.size(), Entry) == 0 &&
           Host[Host.size() - Entry.size() - 1] == '.';
}

// The target as the rules compare it: scheme and host in lower case; a user part of the URL
// ("user@host") names no host.
TProxyTarget Folded(const TProxyTarget& Target) {
    TProxyTarget T{AsciiLowerCase(Target.Scheme), AsciiLowerCase(Target.Host), Target.Port};
    if (const size_t At = T.Host.rfind('@'); At != std::string::npos) T.Host.erase(0, At + 1);
    return T;
}

}  // namespace

// Takes "host", "host:port" or a full http URL with credentials. Setting names the source in every
// error; DefaultPort applies when no port is written.
TProxy ParseProxyValue(const std::string& Value, const std::string& Setting, int32_t DefaultPort) {
    std::string Rest = Trim(Value);
    if (const size_t SchemeEnd = Rest.find("://"); SchemeEnd != std::string::npos) {
        const std::string Scheme = AsciiLowerCase(Rest.substr(0, SchemeEnd));
        if (Scheme == "https")
            throw EProxyError(Setting +
                              ": a proxy reached over https is not supported; use an http:// proxy");
        if (Scheme != "http")
            throw EProxyError(Setting + ": the proxy scheme \"" + Scheme +
                              "\" is not supported; use an http:// proxy");
        Rest.erase(0, SchemeEnd + 3);
    }
    // A path after the authority ("http://proxy:3128/") says nothing to a proxy.
    std::string Authority = Rest.substr(0, Rest.find_first_of("/?#"));
    TProxy P;
    // The last "@" ends the credentials, so a password may hold a bare "@". A "/", "?" or "#" in
    // it must be percent-escaped, as the authority was already cut at the first of them.
    if (const size_t At = Authority.rfind('@'); At != std::string::npos) {
        const std::string UserInfo = Authority.substr(0, At);
        Authority.erase(0, At + 1);
        const size_t Colon = UserInfo.find(':');
        // The split at the colon comes before decoding, so an escaped colon (%3A) stays within its
        // part: allowed in the password, refused below in the user name.
        P.UserName = PercentDecoded(UserInfo.substr(0, Colon), Setting);
        if (Colon != std::string::npos) P.Password = PercentDecoded(UserInfo.substr(Colon + 1), Setting);
        // Basic credentials end the user name at the first colon.
        if (P.UserName.find(':') != std::string::npos)
            throw EProxyError(Setting + ": the proxy's user name holds a colon");
        if (P.UserName.empty() && !P.Password.empty())
            throw EProxyError(Setting + ": the proxy's credentials have a password but no user name");
    }
    if (!Authority.empty() && Authority.front() == '[')
        throw EProxyError(Setting + ": a proxy at an IPv6 address is not supported");
    const size_t Colon = Authority.find(':');
    P.Host = Authority.substr(0, Colon);
    P.Port = DefaultPort;
    if (Colon != std::string::npos) {
        // Everything after the first colon must be the port, so "proxy:80:90" fails here.
        const std::optional<int32_t> Port = PortNumber(Authority.substr(Colon + 1));
        if (!Port) throw EProxyError(Setting + ": the proxy's port is not a number from 1 to 65535");
        P.Port = *Port;
    }
    if (!ValidHostName(P.Host))
        throw EProxyError(Setting + ": the proxy's host name is missing or not valid");
    return P;
}

bool NoProxyMatches(const std::string& List, const TProxyTarget& Given) {
    const TProxyTarget Target = Folded(Given);
    for (const std::string& Entry : Split(List, ", \t"))
        if (NoProxyEntryMatches(Entry, Target)) return true;
    return false;
}

// no_proxy is consulted before any proxy variable is read.
TProxy ProxyFromEnvironment(const TProxyTarget& Given, const TGetEnv& GetEnv) {
    const TProxyTarget Target = Folded(Given);
    // The first of the names that is set and not empty, with the name it came from.
    auto First = [&](std::initializer_list<std::string> Names, std::string& From) -> std::string {
        for (const std::string& Name : Names) {
            const char* V = GetEnv(Name.c_str());
            // A variable set to nothing counts as unset, so an empty http_proxy still lets
            // all_proxy apply.
            if (V != nullptr && *V != '\0') {
                From = Name;
                return V;
            }
        }
        return {};
    };
    std::string From;
    const std::string NoProxy = First({"no_proxy", "NO_PROXY"}, From);
    if (NoProxyMatches(NoProxy, Target)) return {};
    const std::string Upper = AsciiUpperCase(Target.Scheme);
    // For http the upper-case HTTP_PROXY is not consulted: CGI servers fill that name from a
    // request's Proxy header. From now holds the variable that supplied Value, for the error
    // texts.
    const std::string Value =
        Target.Scheme == "http"
            ? First({"http_proxy", "all_proxy", "ALL_PROXY"}, From)
            : First({Target.Scheme + "_proxy", Upper + "_PROXY", "all_proxy", "ALL_PROXY"}, From);
    if (Value.empty()) return {};
    return ParseProxyValue(Value, From, EnvironmentDefaultPort);
}

bool BypassMatches(const std::string& Bypass, const TProxyTarget& Given) {
    const TProxyTarget Target = Folded(Given);
    const std::string Host = WithoutTrailingDot(Target.Host);
    for (std::string Entry : Split(Bypass, ";, \t\r\n")) {
        Entry = AsciiLowerCase(Entry);
        if (Entry == "<local>") {
            // "<local>" means a name without dots, such as "intranet"; the trailing dot is already
            // gone, so "intranet." counts too.
            if (!Host.empty() && Host.find('.') == std::string::npos && Host.find(':') == std::string::npos)
                return true;
            continue;
        }
        if (Entry.front() == '<') continue;  // <-loopback> and the like take nothing away here
        std::string Text = Host;
        if (const size_t SchemeEnd = Entry.find("://"); SchemeEnd != std::string::npos)
            Text = Target.Scheme + "://" + Host;
        const size_t AfterScheme = Entry.find("://") == std::string::npos ? 0 : Entry.find("://") + 3;
        if (Entry.find(':', AfterScheme) != std::string::npos) {
            Text += ':';
            Text += IntToStr(Target.Port);
        }
        if (GlobMatches(Entry, Text)) return true;
    }
    return false;
}

TProxy ProxyFromSystemSettings(const std::string& ProxyList, const std::string& Bypass,
                               const TProxyTarget& Given) {
    const TProxyTarget Target = Folded(Given);
    if (BypassMatches(Bypass, Target)) return {};
    const std::vector<std::string> Entries = Split(ProxyList, "; \t\r\n");
    if (Entries.empty()) return {};
    // One "=" anywhere makes the list per scheme, as in "http=a:80;https=b:81"; entries without
    // "=" are then skipped. Otherwise the first entry serves every scheme.
    bool PerScheme = false;
    for (const std::string& E : Entries)
        if (E.find('=') != std::string::npos) PerScheme = true;
    if (!PerScheme) return ParseProxyValue(Entries.front(), "the proxy settings", SystemDefaultPort);
    for (const std::string& E : Entries) {
        const size_t Equal = E.find('=');
        if (Equal == std::string::npos || AsciiLowerCase(E.substr(0, Equal)) != Target.Scheme) continue;
        // "https=" with nothing behind it means direct for that scheme, as does a scheme the list
        // does not name.
        if (Equal + 1 == E.size()) return {};
        return ParseProxyValue(E.substr(Equal + 1), "the proxy settings (" + Target.Scheme + "=)",
                               SystemDefaultPort);
    }
    return {};
}

// The meaning of both builds' proxy settings: the environment's variables and the system's
// settings texts, each as a table of cases.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/proxy/ProxyRules.h"
#include "tests/platform/proxy/ProxyTargets.h"

using varkelo::test::NameOf;
using varkelo::test::TargetOf;

namespace {

using TEnv = std::map<std::string, std::string>;

TProxy FromEnv(const std::string& Url, const TEnv& Env) {
    return ProxyFromEnvironment(TargetOf(Url), [&](const char* Name) -> const char* {
        auto It = Env.find(Name);
        return It == Env.end() ? nullptr : It->second.c_str();
    });
}

// "direct", or "host:port", with " user/password" when credentials were given.
std::string Said(const TProxy& P) {
    if (P.Direct()) return "direct";
    std::string S = NameOf(P);
    if (!P.UserName.empty() || !P.Password.empty()) S += " " + P.UserName + "/" + P.Password;
    return S;
}

// The HTTP client hands over the host as the URL wrote it, and may hand over a scheme in any
// case: every rule compares them folded, and leaves out a user part before the host.
TEST(ProxyRulesTest, TargetsCompareWithoutCaseOrUserPart) {
    const TProxyTarget Mixed{"HTTP", "Download.Example.COM", 80};
    const TProxyTarget WithUser{"http", "user@Example.com", 81};
    EXPECT_TRUE(NoProxyMatches("download.example.com", Mixed));
    EXPECT_TRUE(NoProxyMatches("example.com:81", WithUser));
    EXPECT_FALSE(NoProxyMatches("user", WithUser));
    EXPECT_TRUE(BypassMatches("*.example.com", Mixed));
    EXPECT_TRUE(BypassMatches("http://example.com:81", WithUser));
    const auto Env = [](const char* Name) -> const char* {
        return std::string(Name) == "https_proxy" ? "tls.lan:3129" : nullptr;
    };
    EXPECT_EQ(NameOf(ProxyFromEnvironment(TProxyTarget{"HTTPS", "Example.com", 443}, Env)), "tls.lan:3129");
    EXPECT_EQ(NameOf(ProxyFromSystemSettings("https=s.lan:2", "", TProxyTarget{"HTTPS", "Example.com", 443})),
              "s.lan:2");
}

TEST(ProxyRulesTest, EnvironmentIsReadAsCurlReadsIt) {
    const std::string Http = "http://www.example.com/file.exe";
    const std::string Https = "https://www.example.com/file.exe";
    struct TCase {
        const char* Name;
        std::string Url;
        TEnv Env;
        const char* Expected;
    } Cases[] = {
        {"nothing set", Http, {}, "direct"},
        {"http_proxy host:port", Http, {{"http_proxy", "proxy.lan:3128"}}, "proxy.lan:3128"},
        {"http_proxy as a URL with a slash",
         Http,
         {{"http_proxy", "http://proxy.lan:3128/"}},
         "proxy.lan:3128"},
        {"scheme in capitals", Http, {{"http_proxy", "HTTP://proxy.lan:3128"}}, "proxy.lan:3128"},
        {"no port: curl's 1080", Http, {{"http_proxy", "proxy.lan"}}, "proxy.lan:1080"},
        {"blanks around the value", Http, {{"http_proxy", "  proxy.lan:8080 "}}, "proxy.lan:8080"},
        {"HTTP_PROXY is never read", Http, {{"HTTP_PROXY", "evil.lan:1"}}, "direct"},
        {"HTTP_PROXY ignored, all_proxy taken",
         Http,
         {{"HTTP_PROXY", "evil.lan:1"}, {"all_proxy", "all.lan:2"}},
         "all.lan:2"},
        {"http_proxy does not serve https", Https, {{"http_proxy", "proxy.lan:3128"}}, "direct"},
        {"https_proxy", Https, {{"https_proxy", "tls.lan:3129"}}, "tls.lan:3129"},
        {"HTTPS_PROXY", Https, {{"HTTPS_PROXY", "tls.lan:3130"}}, "tls.lan:3130"},
        {"lower case first", Https, {{"https_proxy", "low.lan:1"}, {"HTTPS_PROXY", "up.lan:2"}}, "low.lan:1"},
        {"empty lower case is unset", Https, {{"https_proxy", ""}, {"HTTPS_PROXY", "up.lan:2"}}, "up.lan:2"},
        {"https_proxy does not serve http", Http, {{"https_proxy", "tls.lan:3129"}}, "direct"},
        {"all_proxy as the fallback", Https, {{"all_proxy", "all.lan:9"}}, "all.lan:9"},
        {"ALL_PROXY", Http, {{"ALL_PROXY", "ALL.lan:9"}}, "ALL.lan:9"},
        {"the scheme's own before all_proxy",
         Http,
         {{"all_proxy", "all.lan:9"}, {"http_proxy", "h.lan:1"}},
         "h.lan:1"},
        {"credentials",
         Http,
         {{"http_proxy", "http://alice:s3cret@proxy.lan:3128"}},
         "proxy.lan:3128 alice/s3cret"},
        {"percent-decoded credentials",
         Http,
         {{"http_proxy", "http://a%40b:p%3Aw%2F%25@proxy.lan:3128"}},
         "proxy.lan:3128 a@b/p:w/%"},
        {"a password with an @",
         Http,
         {{"http_proxy", "http://u:p@ss@proxy.lan:3128"}},
         "proxy.lan:3128 u/p@ss"},
        {"user only", Http, {{"http_proxy", "http://alice@proxy.lan:3128"}}, "proxy.lan:3128 alice/"},
        {"credentials without a scheme",
         Http,
         {{"http_proxy", "bob:pw@proxy.lan:3128"}},
         "proxy.lan:3128 bob/pw"},
        {"an address", Http, {{"http_proxy", "10.0.0.1:8080"}}, "10.0.0.1:8080"},
        {"an ftp URL takes ftp_proxy",
         "ftp://files.example.com/x",
         {{"ftp_proxy", "f.lan:21"}, {"http_proxy", "h.lan:1"}},
         "f.lan:21"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(Said(FromEnv(C.Url, C.Env)), C.Expected);
    }
}

TEST(ProxyRulesTest, NoProxyEntries) {
    struct TCase {
        const char* List;
        const char* Url;
        bool Bypassed;
    } Cases[] = {
        {"*", "http://anything.example/", true},
        {"example.com", "http://example.com/", true},
        {"example.com", "http://www.example.com/", true},
        {"example.com", "http://WWW.EXAMPLE.COM/", true},
        {"EXAMPLE.com", "http://www.example.com/", true},
        {".example.com", "http://www.example.com/", true},
        {".example.com", "http://example.com/", true},
        {"example.com", "http://www.example.com./", true},
        {"example.com.", "http://www.example.com/", true},
        {"example.com", "http://notexample.com/", false},
        {"example.com", "http://example.com.evil/", false},
        {"www.example.com", "http://example.com/", false},
        {"other.org, example.com", "http://a.example.com/", true},
        {"other.org example.com", "http://a.example.com/", true},
        {"other.org,,  ,example.com", "http://a.example.com/", true},
        {"other.org", "http://a.example.com/", false},
        {"", "http://a.example.com/", false},
        {"*.example.com", "http://a.example.com/", false},  // no wildcards but the lone star
        {"127.0.0.1", "http://127.0.0.1:47831/", true},
        {"127.0.0.1", "http://127.0.0.10/", false},
        {"0.0.1", "http://127.0.0.1/", false},  // an address never matches as a name suffix
        {"10.0.0.0/8", "http://10.20.30.40/", true},
        {"10.0.0.0/8", "http://11.0.0.1/", false},
        {"192.168.1.0/24", "http://192.168.1.77/", true},
        {"192.168.1.0/24", "http://192.168.2.77/", false},
        {"0.0.0.0/0", "http://8.8.8.8/", true},
        {"10.0.0.0/8", "http://ten.example/", false},
        {"10.0.0.0/33", "http://10.0.0.1/", false},
        {"example.com:8080", "http://example.com:8080/", true},
        {"example.com:8080", "http://example.com/", false},
        {"127.0.0.1:47831", "http://127.0.0.1:47831/", true},
        {"127.0.0.1:47831", "http://127.0.0.1:47832/", false},
        {"localhost", "http://localhost:8080/", true},
        {"::1", "http://127.0.0.1/", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.List) + " / " + C.Url);
        EXPECT_EQ(NoProxyMatches(C.List, TargetOf(C.Url)), C.Bypassed);
        // The same through the environment, in both spellings.
        for (const char* Name : {"no_proxy", "NO_PROXY"})
            EXPECT_EQ(FromEnv(C.Url, {{"http_proxy", "p.lan:1"}, {Name, C.List}}).Direct(), C.Bypassed)
                << Name;
    }
    // The lower-case list wins when both are set.
    EXPECT_FALSE(FromEnv("http://a.example.com/",
                         {{"http_proxy", "p.lan:1"}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}})
                     .Direct());
}

TEST(ProxyRulesTest, UnusableProxyValuesAreRefusedNamingTheVariableNotTheValue) {
    struct TCase {
        const char* Value;
        const char* Says;
    } Cases[] = {
        {"socks5://proxy.lan:1080", "the proxy scheme \"socks5\" is not supported"},
        {"socks5h://proxy.lan:1080", "the proxy scheme \"socks5h\" is not supported"},
        {"socks4://proxy.lan:1080", "the proxy scheme \"socks4\" is not supported"},
        {"https://proxy.lan:443", "a proxy reached over https is not supported"},
        {"ftp://proxy.lan:21", "the proxy scheme \"ftp\" is not supported"},
        {"http://proxy.lan:0", "port is not a number from 1 to 65535"},
        {"http://proxy.lan:65536", "port is not a number from 1 to 65535"},
        {"http://proxy.lan:80a", "port is not a number from 1 to 65535"},
        {"http://proxy.lan:", "port is not a number from 1 to 65535"},
        {"http://:3128", "host name is missing or not valid"},
        {"http://", "host name is missing or not valid"},
        {"http://pro xy.lan:3128", "host name is missing or not valid"},
        {"http://[::1]:3128", "IPv6 address is not supported"},
        {"http://us%zzer:pw@proxy.lan:3128", "malformed percent escape"},
        {"http://us%3Aer:pw@proxy.lan:3128", "user name holds a colon"},
        {"http://:secretpw@proxy.lan:3128", "a password but no user name"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Value);
        try {
            FromEnv("http://example.com/", {{"http_proxy", C.Value}});
            ADD_FAILURE() << "no error";
        } catch (const EProxyError& E) {
            const std::string M = E.Message();
            EXPECT_EQ(M.rfind("http_proxy: ", 0), 0u) << M;
            EXPECT_NE(M.find(C.Says), std::string::npos) << M;
            EXPECT_EQ(M.find("secretpw"), std::string::npos) << M;
            EXPECT_EQ(M.find("proxy.lan"), std::string::npos) << M;
        }
    }
    // A bypassed host never reads the unusable value.
    EXPECT_TRUE(FromEnv("http://example.com/", {{"http_proxy", "socks5://p:1"}, {"no_proxy", "example.com"}})
                    .Direct());
}

TEST(ProxyRulesTest, SystemSettingsTexts) {
    struct TCase {
        const char* Name;
        const char* List;
        const char* Bypass;
        const char* Url;
        const char* Expected;
    } Cases[] = {
        {"nothing", "", "", "http://example.com/", "direct"},
        {"one proxy for all", "proxy.lan:8080", "", "http://example.com/", "proxy.lan:8080"},
        {"one proxy for all, https", "proxy.lan:8080", "", "https://example.com/", "proxy.lan:8080"},
        {"no port: 80", "proxy.lan", "", "http://example.com/", "proxy.lan:80"},
        {"an http:// form", "http://proxy.lan:8080", "", "http://example.com/", "proxy.lan:8080"},
        {"a list gives its first", "a.lan:1;b.lan:2", "", "http://example.com/", "a.lan:1"},
        {"per scheme, http", "http=h.lan:1;https=s.lan:2", "", "http://example.com/", "h.lan:1"},
        {"per scheme, https", "http=h.lan:1;https=s.lan:2", "", "https://example.com/", "s.lan:2"},
        {"per scheme, blanks", "http=h.lan:1 https=s.lan:2", "", "https://example.com/", "s.lan:2"},
        {"per scheme, case", "HTTP=h.lan:1", "", "http://example.com/", "h.lan:1"},
        {"per scheme, none for https", "http=h.lan:1", "", "https://example.com/", "direct"},
        {"per scheme, socks only", "socks=s.lan:1080", "", "http://example.com/", "direct"},
        {"per scheme, empty entry", "http=;https=s.lan:2", "", "http://example.com/", "direct"},
        {"bypass <local>", "p.lan:1", "<local>", "http://intranet/", "direct"},
        {"bypass <local>, dotted name", "p.lan:1", "<local>", "http://intranet.example/", "p.lan:1"},
        {"bypass <local>, address", "p.lan:1", "<local>", "http://10.0.0.1/", "p.lan:1"},
        {"bypass pattern", "p.lan:1", "*.example.com", "http://www.EXAMPLE.com/", "direct"},
        {"bypass pattern, not the bare domain", "p.lan:1", "*.example.com", "http://example.com/", "p.lan:1"},
        {"bypass exact name", "p.lan:1", "example.com", "http://example.com/", "direct"},
        {"bypass exact name, not below it", "p.lan:1", "example.com", "http://www.example.com/", "p.lan:1"},
        {"bypass address pattern", "p.lan:1", "10.*", "http://10.1.2.3/", "direct"},
        {"bypass with ?", "p.lan:1", "host?.lan", "http://host7.lan/", "direct"},
        {"bypass list", "p.lan:1", "a.org; *.example.com;<local>", "http://x.example.com/", "direct"},
        {"bypass with a port", "p.lan:1", "example.com:8080", "http://example.com:8080/", "direct"},
        {"bypass with a port, another port", "p.lan:1", "example.com:8080", "http://example.com/", "p.lan:1"},
        {"bypass with a scheme", "p.lan:1", "https://example.com", "https://example.com/", "direct"},
        {"bypass with a scheme, another", "p.lan:1", "https://example.com", "http://example.com/", "p.lan:1"},
        {"<-loopback> takes nothing away", "p.lan:1", "<-loopback>", "http://127.0.0.1/", "p.lan:1"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(Said(ProxyFromSystemSettings(C.List, C.Bypass, TargetOf(C.Url))), C.Expected);
    }
    EXPECT_THROW(ProxyFromSystemSettings("http=https://p.lan:443", "", TargetOf("http://example.com/")),
                 EProxyError);
    EXPECT_THROW(ProxyFromSystemSettings("p.lan:99999", "", TargetOf("http://example.com/")), EProxyError);
}

}  // namespace

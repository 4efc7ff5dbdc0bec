// The Linux updater finds its proxy in the environment: the signed installer through a real
// tinyproxy, credentials to the proxy alone, the bypass list, and the clear errors of a proxy
// that is down, wants credentials or cannot be used. Headless, with the stub opener on PATH;
// the loopback origin on the test build's fixed port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/E2EHttps.h"
#include "tests/e2e/E2ERun.h"
#include "tests/e2e/E2EServer.h"
#include "tests/e2e/ProxyE2E.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varkelo::test;

namespace {

class ProxyE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LockE2EPort(E2E_PORT, PortLock, 240s)) << "port lock held too long";
        fs::create_directory(Dir / "work");
        WriteOpenerStub(Dir / "bin");
    }
    void TearDown() override {
        if (PortLock >= 0) close(PortLock);
    }

    // Runs the updater headless with Extra added to this process's environment, whose own
    // proxy variables are left out; Target is its command line.
    TRun Run(const std::vector<std::string>& Extra, const fs::path& Target,
             const char* Program = E2E_UPDATER) {
        std::remove(Record().c_str());
        TChildProcess Child;
        if (!Child.Spawn({Program, Target.string()}, UpdaterEnvironment(Dir / "bin", Record(), Extra),
                         Dir / "work", Dir / "output"))
            return TRun();
        return Finish(Child, 60s, Dir / "output");
    }
    // One run into Target with Extra in the environment, which ends with 0 and opens the
    // installer it wrote there; its output.
    std::string Download(const std::vector<std::string>& Extra, const fs::path& Target) {
        const TRun R = Run(Extra, Target);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Opened(), Target.string()) << R.Output;
        EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        return R.Output;
    }
    // Download into work/new.exe, served the installer: the requests the server saw, and the
    // run's Output.
    std::vector<std::string> ServedRun(const std::vector<std::string>& Extra, std::string& Output) {
        TServer Server(Ok(Installer));
        EXPECT_TRUE(Server.Listening());
        Output = Download(Extra, Dir / "work" / "new.exe");
        fs::remove(Dir / "work" / "new.exe");
        return Server.Requests();
    }
    std::string Record() const { return (Dir / "opened").string(); }
    // What the stub opener was handed, once the updater has ended; the opener runs detached,
    // so this waits for its record a bounded while.
    std::string Opened(std::chrono::milliseconds Limit = 10s) const { return WaitForFile(Record(), Limit); }

    TTempDir Tmp{"e2e_proxy_test"};
    fs::path Dir = Tmp.Path();
    int PortLock = -1;
    const std::string Installer = Fixture("signed.exe");
    // Where nothing listens: a proxy there is down.
    const TRefusingPort Refusing;
    const std::string Down = "127.0.0.1:" + std::to_string(Refusing.Port());
};

TEST_F(ProxyE2ETest, SignedInstallerComesThroughTheProxyTheEnvironmentNames) {
    TTinyproxy Open(Dir / "open", FreePort());
    TTinyproxy Auth(Dir / "auth", FreePort(), "alice", "s3cr3t");
    ASSERT_TRUE(Open.Running()) << Open.Log();
    ASSERT_TRUE(Auth.Running()) << Auth.Log();
    struct TCase {
        const char* Name;
        std::vector<std::string> Env;
    } Cases[] = {
        {"http_proxy host:port", {"http_proxy=" + Open.Address()}},
        {"http_proxy as a URL", {"http_proxy=http://" + Open.Address() + "/"}},
        {"all_proxy", {"all_proxy=" + Open.Address()}},
        {"ALL_PROXY, no_proxy for other hosts",
         {"ALL_PROXY=" + Open.Address(), "no_proxy=example.com,10.0.0.0/8"}},
        // Percent-decoded before use.
        {"credentials", {"http_proxy=http://al%69ce:s3%63r3t@" + Auth.Address()}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string Output;
        const std::vector<std::string> Requests = ServedRun(C.Env, Output);
        EXPECT_FALSE(Has(Output, "s3cr")) << Output;
        ASSERT_EQ(Requests.size(), 1u);
        // The proxy's own request, not the updater's.
        EXPECT_EQ(Requests[0].substr(0, Requests[0].find("\r\n")), "GET " + RequestPath + " HTTP/1.0");
        EXPECT_TRUE(TTinyproxy::Forwarded(Requests[0])) << Requests[0];
        EXPECT_FALSE(Has(Requests[0], "Proxy-Authorization")) << Requests[0];
    }
}

TEST_F(ProxyE2ETest, ARedirectGetsTheProxyChosenForItsOwnUrl) {
    // Through the proxy to 127.0.0.1, which sends the updater on to localhost, which no_proxy
    // names: that exchange goes direct.
    TTinyproxy Proxy(Dir / "proxy", FreePort());
    ASSERT_TRUE(Proxy.Running()) << Proxy.Log();
    TRedirectToLocalhost Server(Installer);
    ASSERT_TRUE(Server.Listening());
    Download({"http_proxy=" + Proxy.Address(), "no_proxy=localhost"}, Dir / "work" / "new.exe");
    Server.ExpectProxiedThenDirect();
}

TEST_F(ProxyE2ETest, WithoutAProxyTheRequestBytesAreTheDirectOnes) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Env;
    } Cases[] = {
        {"nothing set", {}},
        // A CGI server sets HTTP_PROXY from a request's "Proxy:" line; it is never read.
        {"HTTP_PROXY", {"HTTP_PROXY=" + Down}},
        {"https_proxy only", {"https_proxy=" + Down, "HTTPS_PROXY=" + Down}},
        {"no_proxy names the address", {"http_proxy=" + Down, "no_proxy=example.com, 127.0.0.1"}},
        {"NO_PROXY names the address and port", {"http_proxy=" + Down, "NO_PROXY=" + Origin}},
        {"no_proxy *", {"all_proxy=" + Down, "no_proxy=*"}},
        {"no_proxy a network", {"http_proxy=socks5://" + Down, "no_proxy=127.0.0.0/8"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string Output;
        const std::vector<std::string> Requests = ServedRun(C.Env, Output);
        ASSERT_EQ(Requests.size(), 1u);
        EXPECT_EQ(Requests[0], DirectRequest);
        EXPECT_EQ(Output, "");
    }
}

TEST_F(ProxyE2ETest, AProxyThatCannotServeEndsWithAnErrorNamingItAndNoFile) {
    TTinyproxy Auth(Dir / "auth", FreePort(), "alice", "s3cret");
    ASSERT_TRUE(Auth.Running()) << Auth.Log();
    struct TCase {
        const char* Name;
        std::vector<std::string> Env;
        std::string Says;
    } Cases[] = {
        {"down",
         {"http_proxy=" + Down},
         "download failed: through the proxy " + Down + ": Connection Failed"},
        {"no credentials",
         {"http_proxy=" + Auth.Address()},
         "download failed: the proxy " + Auth.Address() +
             " asks for credentials and none are set for it: HTTP/1.0 407 Proxy Authentication Required"},
        // tinyproxy answers wrong credentials with 401.
        {"wrong credentials",
         {"http_proxy=http://alice:wrongpw@" + Auth.Address()},
         "download failed: the proxy " + Auth.Address() +
             " refused the credentials given for it: HTTP/1.0 401"},
        // Never a silent way around the proxy the user set.
        {"socks",
         {"http_proxy=socks5h://alice:wrongpw@" + Auth.Address()},
         "download failed: http_proxy: the proxy scheme \"socks5h\" is not supported"},
        {"https proxy",
         {"http_proxy=https://" + Auth.Address()},
         "download failed: http_proxy: a proxy reached over https is not supported"},
        {"malformed",
         {"all_proxy=http://proxy.example:99999"},
         "download failed: all_proxy: the proxy's port is not a number from 1 to 65535"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TServer Server(Ok(Installer));
        ASSERT_TRUE(Server.Listening());
        // A file from before: deleted first, and nothing takes its place.
        const fs::path Target = Dir / "work" / "new.exe";
        WriteFile(Target, Installer);
        const TRun R = Run(C.Env, Target);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_TRUE(Has(R.Output, C.Says)) << R.Output;
        EXPECT_FALSE(Has(R.Output, "wrongpw")) << R.Output;
        EXPECT_EQ(Server.Connections(), 0);
        EXPECT_FALSE(fs::exists(Target));
        EXPECT_EQ(Opened(1s), "");
    }
}

TEST_F(ProxyE2ETest, HttpsGoesThroughTheProxysTunnel) {
    // nginx with the TLS fixtures' certificate on the test port; the updater built for https.
    const auto Nginx = HttpsServer(Dir);
    ASSERT_TRUE(Nginx->Running()) << Nginx->Log();
    TTinyproxy Open(Dir / "open", FreePort());
    TTinyproxy Auth(Dir / "auth", FreePort(), "alice", "s3cret");
    ASSERT_TRUE(Open.Running()) << Open.Log();
    ASSERT_TRUE(Auth.Running()) << Auth.Log();
    struct TCase {
        const char* Name;
        std::vector<std::string> Env;
        std::string Says;  // empty: the installer arrives and is opened
    } Cases[] = {
        {"https_proxy", {"https_proxy=" + Open.Address()}, ""},
        {"HTTPS_PROXY with credentials", {"HTTPS_PROXY=http://alice:s3cret@" + Auth.Address()}, ""},
        {"all_proxy, http_proxy not taken", {"all_proxy=" + Open.Address(), "http_proxy=" + Down}, ""},
        {"down", {"https_proxy=" + Down}, "Proxy " + Down + " unreachable"},
        {"no credentials",
         {"https_proxy=" + Auth.Address()},
         "Proxy " + Auth.Address() + " asks for credentials"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const fs::path Target = Dir / "work" / ("https" + std::to_string(++Number) + ".exe");
        const TRun R = Run(C.Env, Target, E2E_UPDATER_HTTPS);
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        if (C.Says.empty()) {
            EXPECT_EQ(Opened(), Target.string()) << R.Output;
            EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        } else {
            EXPECT_TRUE(Has(R.Output, "download failed: " + C.Says)) << R.Output;
            EXPECT_FALSE(Has(R.Output, "through the proxy")) << R.Output;
            EXPECT_FALSE(fs::exists(Target));
            EXPECT_EQ(Opened(1s), "");
        }
    }
    // The tunnels went through the proxies, as CONNECT requests for the origin.
    const std::string Log = Open.Log() + Auth.Log();
    EXPECT_TRUE(Has(Log, "CONNECT localhost:" + std::to_string(E2E_PORT))) << Log;
}

}  // namespace

// The Windows build's updater under Wine finds its proxy in the user's settings: they are
// written into the build's Wine prefix where the system keeps them (WinHTTP under Wine reads the
// connection settings record, not the ProxyEnable/ProxyServer values), and removed after each
// case. The proxy is a real tinyproxy on the Linux side; the origin the loopback server on the
// fixed port, which also serves the configuration script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/E2EHttps.h"
#include "tests/e2e/E2ERun.h"
#include "tests/e2e/E2EServer.h"
#include "tests/e2e/ProxyE2E.h"
#include "tests/e2e/win/host/WineE2E.h"
#include "tests/platform/proxy/ProxySettingsRecord.h"
#include "tests/support/CuttingRelay.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varkelo::test;
using namespace varkelo::test::proxysettings;

namespace {

const char* const ConnectionsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The settings record in hex, as reg.exe takes a binary value.
std::string Hex(const std::string& Bytes) {
    std::string Out;
    for (unsigned char C : Bytes) {
        char B[3];
        std::snprintf(B, sizeof B, "%02x", C);
        Out += B;
    }
    return Out;
}

class ProxyWineE2ETest : public TWineE2ETest {
protected:
    void TearDown() override {
        // The prefix is every Windows test's: no proxy is left set in it.
        Wine({"reg", "delete", ConnectionsKey, "/v", "DefaultConnectionSettings", "/f"});
        TWineE2ETest::TearDown();
    }
    void SetSettings(uint32_t Flags, const std::string& Proxy, const std::string& Bypass = "",
                     const std::string& Script = "") {
        const TRun R = Wine({"reg", "add", ConnectionsKey, "/v", "DefaultConnectionSettings", "/t",
                             "REG_BINARY", "/d", Hex(Record(Flags, Proxy, Bypass, Script)), "/f"});
        ASSERT_EQ(R.ExitCode, 0) << R.Output;
    }
    // One run of the updater into Target, which ends with 0 and opens the installer it wrote
    // there.
    void Download(const fs::path& Target) {
        const TRun R = Wine({E2E_UPDATER, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Marker(Target, 20s), WindowsPath(Target)) << R.Output;
        EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    }
    // Download, served the installer: the requests the server saw.
    std::vector<std::string> ServedRun(const fs::path& Target) {
        TServer Server(Ok(Installer));
        EXPECT_TRUE(Server.Listening());
        Download(Target);
        return Server.Requests();
    }

    const std::string Installer = Fixture("signed.exe");
    // Where nothing listens: a proxy there is down.
    const TRefusingPort Refusing;
    const std::string Down = "127.0.0.1:" + std::to_string(Refusing.Port());
};

TEST_F(ProxyWineE2ETest, SignedInstallerComesThroughTheProxyOfTheUsersSettings) {
    TTinyproxy Proxy(Dir / "proxy", FreePort());
    ASSERT_TRUE(Proxy.Running()) << Proxy.Log();
    const std::string Script =
        "function FindProxyForURL(url, host) { return \"PROXY " + Proxy.Address() + "\"; }\n";
    struct TCase {
        const char* Name;
        uint32_t Flags;
        std::string List, Script;
    } Cases[] = {
        {"one proxy", Direct | ManualProxy, Proxy.Address(), ""},
        {"per scheme", Direct | ManualProxy, "http=" + Proxy.Address() + ";https=" + Down, ""},
        // The script's answer wins over the proxy set by hand.
        {"configuration script", Direct | ManualProxy | ScriptUrl, Down, "http://" + Origin + "/proxy.pac"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetSettings(C.Flags, C.List, "", C.Script);
        TServer Server([&](int Fd, const std::string& Request, int) {
            if (Request.rfind("GET /proxy.pac ", 0) == 0)
                SendAll(
                    Fd,
                    "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                        std::to_string(Script.size()) + "\r\n\r\n" + Script);
            else
                SendAll(Fd, Ok(Installer));
        });
        ASSERT_TRUE(Server.Listening());
        Download(Work / ("new" + std::to_string(++Number) + ".exe"));
        bool Proxied = false;
        for (const std::string& Request : Server.Requests())
            if (Request.rfind("GET " + RequestPath + " HTTP/1.0\r\n", 0) == 0 &&
                TTinyproxy::Forwarded(Request))
                Proxied = true;
        EXPECT_TRUE(Proxied);
    }
}

TEST_F(ProxyWineE2ETest, ARedirectGetsTheProxyChosenForItsOwnUrl) {
    // Through the proxy to 127.0.0.1, which sends the updater on to localhost, which the bypass
    // list names: that exchange goes direct.
    TTinyproxy Proxy(Dir / "proxy", FreePort());
    ASSERT_TRUE(Proxy.Running()) << Proxy.Log();
    SetSettings(Direct | ManualProxy, Proxy.Address(), "<local>");
    TRedirectToLocalhost Server(Installer);
    ASSERT_TRUE(Server.Listening());
    Download(Work / "new.exe");
    Server.ExpectProxiedThenDirect();
}

TEST_F(ProxyWineE2ETest, BypassedOrUnsetTheRequestBytesAreTheDirectOnes) {
    struct TCase {
        const char* Name;
        bool Set;
        uint32_t Flags;
        std::string List, Bypass;
    } Cases[] = {
        // The prefix as made: automatic detection on, which finds nothing here.
        {"the prefix's own settings", false, 0, "", ""},
        {"direct", true, Direct, Down, ""},
        {"the address in the bypass list", true, Direct | ManualProxy, Down, "<local>;127.0.0.1"},
        {"a pattern in the bypass list", true, Direct | ManualProxy, Down, "127.*"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        if (C.Set) SetSettings(C.Flags, C.List, C.Bypass);
        const std::vector<std::string> Requests =
            ServedRun(Work / ("direct" + std::to_string(++Number) + ".exe"));
        ASSERT_EQ(Requests.size(), 1u);
        EXPECT_EQ(Requests[0], DirectRequest);
    }
}

TEST_F(ProxyWineE2ETest, AProxyThatCannotServeEndsWithAnErrorNamingIt) {
    TTinyproxy Auth(Dir / "auth", FreePort(), "alice", "s3cret");
    ASSERT_TRUE(Auth.Running()) << Auth.Log();
    struct TCase {
        const char* Name;
        std::string List;
        std::string Says;
    } Cases[] = {
        {"down", Down, "download failed: through the proxy " + Down + ": Connection Failed"},
        // The settings hold no credentials: the proxy's question is the error.
        {"wants credentials", Auth.Address(),
         "download failed: the proxy " + Auth.Address() +
             " asks for credentials and none are set for it: HTTP/1.0 407 Proxy Authentication Required"},
        {"a scheme that cannot be used", "http=socks5://" + Down,
         "download failed: the proxy settings (http=): the proxy scheme \"socks5\" is not supported"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetSettings(Direct | ManualProxy, C.List);
        TServer Server(Ok(Installer));
        ASSERT_TRUE(Server.Listening());
        const fs::path Target = Work / ("failed" + std::to_string(++Number) + ".exe");
        WriteFile(Target, Installer);
        const TRun R = Wine({E2E_UPDATER, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_TRUE(Has(R.Output, C.Says)) << R.Output;
        EXPECT_EQ(Server.Connections(), 0);
        EXPECT_EQ(Marker(Target, 4s), "");
        EXPECT_FALSE(fs::exists(Target));
    }
}

TEST_F(ProxyWineE2ETest, HttpsGoesThroughTheTunnelOfTheProxyForHttps) {
    const auto Nginx = HttpsServer(Dir);
    ASSERT_TRUE(Nginx->Running()) << Nginx->Log();
    TTinyproxy Proxy(Dir / "proxy", FreePort());
    ASSERT_TRUE(Proxy.Running()) << Proxy.Log();
    struct TCase {
        const char* Name;
        std::string List;
        std::string Says;  // empty: the installer arrives and is opened
    } Cases[] = {
        {"per scheme", "http=" + Down + ";https=" + Proxy.Address(), ""},
        {"one proxy", Proxy.Address(), ""},
        {"down", "https=" + Down, "download failed: Proxy " + Down + " unreachable"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetSettings(Direct | ManualProxy, C.List);
        const fs::path Target = Work / ("https" + std::to_string(++Number) + ".exe");
        const TRun R = Wine({E2E_UPDATER_HTTPS, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        if (C.Says.empty()) {
            EXPECT_EQ(Marker(Target, 20s), WindowsPath(Target)) << R.Output;
            EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        } else {
            EXPECT_TRUE(Has(R.Output, C.Says)) << R.Output;
            EXPECT_EQ(Marker(Target, 4s), "");
            EXPECT_FALSE(fs::exists(Target));
        }
    }
    EXPECT_TRUE(Has(Proxy.Log(), "CONNECT localhost:" + std::to_string(E2E_PORT))) << Proxy.Log();
}

// A download resumed from Debian's nginx, plain and over TLS, with a relay on the e2e port in
// front of it that cuts the first two answers: directly, and through tinyproxy (forwarded, and
// tunnelled by CONNECT).
TEST_F(ProxyWineE2ETest, ResumedFromNginxBehindARelayThatCutsItDirectAndThroughTinyproxy) {
    const uint16_t PlainPort = FreePort();
    // Records of 1 KiB over TLS: the installer is 17 KB, and a cut inside nginx's first record of
    // 16 KiB would come before any byte of the body could be read, which is never resumed.
    const auto Nginx = HttpsServer(
        Dir, "tls", "    listen 127.0.0.1:" + std::to_string(PlainPort) + ";\n    ssl_buffer_size 1k;\n", FreePort());
    ASSERT_TRUE(Nginx->Running()) << Nginx->Log();
    TTinyproxy Proxy(Dir / "proxy", FreePort());
    ASSERT_TRUE(Proxy.Running()) << Proxy.Log();
    struct TCase {
        const char* Name;
        bool Secure, Proxied;
    } Cases[] = {
        {"http", false, false},
        {"https", true, false},
        {"http through tinyproxy", false, true},
        {"https through tinyproxy's tunnel", true, true},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        if (C.Proxied)
            SetSettings(Direct | ManualProxy, Proxy.Address());
        else
            SetSettings(Direct, "");
        TCuttingRelay Relay(C.Secure ? Nginx->Port() : PlainPort, {6000, 6000}, E2E_PORT);
        const fs::path Target = Work / ("resumed" + std::to_string(++Number) + ".exe");
        const TRun R = Wine({C.Secure ? E2E_UPDATER_HTTPS : E2E_UPDATER, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_TRUE(Has(R.Output, "; resuming (try 2 of 5)\n")) << R.Output;
        EXPECT_FALSE(Has(R.Output, "(try 3 of 5)")) << R.Output;
        EXPECT_EQ(Marker(Target, 20s), WindowsPath(Target)) << R.Output;
        EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        const std::vector<std::string> Sent = Relay.Sent();
        ASSERT_EQ(Sent.size(), 3u);
        if (!C.Secure) {
            // What nginx was asked for the rest, as it reached it (through tinyproxy too).
            EXPECT_FALSE(Has(Sent[0], "\r\nRange:")) << Sent[0];
            EXPECT_TRUE(Has(Sent[1], "\r\nRange: bytes=")) << Sent[1];
            EXPECT_TRUE(Has(Sent[1], "\r\nIf-Range: \"")) << Sent[1];
            EXPECT_EQ(TTinyproxy::Forwarded(Sent[1]), C.Proxied) << Sent[1];
        }
    }
    EXPECT_TRUE(Has(Proxy.Log(), "CONNECT localhost:" + std::to_string(E2E_PORT))) << Proxy.Log();
}

// A configuration script that would hold the discovery for ever, or that fails inside WinHTTP:
// the real program gives up on it at its deadline (the worker left behind, still inside
// WinHTTP), downloads directly as the settings made by hand say, and ends with 0.
TEST_F(ProxyWineE2ETest, AScriptThatNeverAnswersOrFailsLeavesTheSettingsMadeByHand) {
    struct TCase {
        const char* Name;
        std::string Script;
    } Cases[] = {
        {"a script that returns a number", "function FindProxyForURL(url, host) { return 42; }\n"},
        {"a script that never returns", "function FindProxyForURL(url, host) { while (true) {} }\n"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetSettings(Direct | ScriptUrl, "", "", "http://" + Origin + "/proxy.pac");
        TServer Server([&](int Fd, const std::string& Request, int) {
            if (Request.rfind("GET /proxy.pac ", 0) == 0)
                SendAll(
                    Fd,
                    "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                        std::to_string(C.Script.size()) + "\r\n\r\n" + C.Script);
            else
                SendAll(Fd, Ok(Installer));
        });
        ASSERT_TRUE(Server.Listening());
        Download(Work / ("script" + std::to_string(++Number) + ".exe"));
        bool Direct = false;
        for (const std::string& Request : Server.Requests())
            if (Request.rfind("GET " + RequestPath + " HTTP/1.0\r\n", 0) == 0) Direct = true;
        EXPECT_TRUE(Direct);
    }
}

}  // namespace

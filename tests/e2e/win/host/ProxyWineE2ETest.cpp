// The Windows build's updater under Wine finds its proxy in the user's settings: they are
// written into the build's Wine prefix where the system keeps them (WinHTTP under Wine reads the
// connection settings record, not the ProxyEnable/ProxyServer values), and removed after each
// case. The proxy is a real tinyproxy on the Linux side; the origin the loopback server on the
// fixed port, which also serves the configuration script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2EServer.h"
#include "tests/e2e/Tinyproxy.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varkelo::test::DirectRequest;
using varkelo::test::Ok;
using varkelo::test::Origin;
using varkelo::test::ReadFile;
using varkelo::test::RequestPath;
using varkelo::test::SameBytes;
using varkelo::test::SendAll;
using varkelo::test::TDeadPort;
using varkelo::test::TRealProxy;

namespace {

const char* const ConnectionsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The flags of the settings record.
constexpr uint32_t Direct = 1, ManualProxy = 2, ScriptUrl = 4;

std::string WindowsPath(const fs::path& P) {
    std::string S = "Z:" + P.string();
    for (char& C : S)
        if (C == '/') C = '\\';
    return S;
}

// The settings record in hex, as reg.exe takes a binary value: a version, a change counter,
// the flags, then the proxy list, the bypass list and the script URL, each a length and bytes.
std::string SettingsHex(uint32_t Flags, const std::string& Proxy, const std::string& Bypass,
                        const std::string& Script) {
    std::string Hex;
    auto Byte = [&](unsigned V) {
        char B[3];
        std::snprintf(B, sizeof B, "%02x", V & 0xFF);
        Hex += B;
    };
    auto Word = [&](uint32_t V) {
        for (int I = 0; I < 4; ++I) Byte(V >> (8 * I));
    };
    auto Text = [&](const std::string& S) {
        Word(static_cast<uint32_t>(S.size()));
        for (unsigned char C : S) Byte(C);
    };
    Word(0x46);
    Word(1);
    Word(Flags);
    Text(Proxy);
    Text(Bypass);
    Text(Script);
    for (int I = 0; I < 32; ++I) Byte(0);
    return Hex;
}

struct TRun {
    int ExitCode = varkelo::test::TChildProcess::Killed;
    std::string Output;
};

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

class ProxyWineE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(varkelo::test::LockE2EPort(E2E_PORT, PortLock, 240s)) << "port lock held too long";
        fs::create_directory(Work);
    }
    void TearDown() override {
        // The prefix is every Windows test's: no proxy is left set in it.
        Wine({"reg", "delete", ConnectionsKey, "/v", "DefaultConnectionSettings", "/f"});
        if (PortLock >= 0) close(PortLock);
    }

    // Runs a Windows program of the prefix with these words; its exit code and output. UTF-8
    // locale: Wine takes the words and the file names in the locale's character set.
    TRun Wine(std::vector<std::string> Words) {
        Words.insert(Words.begin(), {WINE_RUN, WINE_PREFIX});
        varkelo::test::TChildProcess Child;
        TRun R;
        if (!Child.Spawn(Words,
                         varkelo::test::ChildEnvironment({"LANG=", "LC_", "DISPLAY="}, {"LANG=C.UTF-8"}),
                         Work, Dir / "output"))
            return R;
        R.ExitCode = Child.Wait(90s);
        R.Output = ReadFile(Dir / "output");
        return R;
    }
    void SetSettings(uint32_t Flags, const std::string& Proxy, const std::string& Bypass = "",
                     const std::string& Script = "") {
        const TRun R = Wine({"reg", "add", ConnectionsKey, "/v", "DefaultConnectionSettings", "/t",
                             "REG_BINARY", "/d", SettingsHex(Flags, Proxy, Bypass, Script), "/f"});
        ASSERT_EQ(R.ExitCode, 0) << R.Output;
    }
    static std::string Marker(const fs::path& File, std::chrono::milliseconds Limit) {
        const fs::path M = File.string() + ".opened";
        const auto Deadline = std::chrono::steady_clock::now() + Limit;
        while (!fs::exists(M) && std::chrono::steady_clock::now() < Deadline)
            std::this_thread::sleep_for(20ms);
        return fs::exists(M) ? ReadFile(M) : std::string();
    }

    varkelo::test::TTempDir Tmp{"e2e_wine_proxy_test"};
    fs::path Dir = Tmp.Path(), Work = Dir / "work";
    int PortLock = -1;
};

TEST_F(ProxyWineE2ETest, SignedInstallerComesThroughTheProxyOfTheUsersSettings) {
    const std::string Installer = ReadFile(fs::path(E2E_FIXTURES) / "signed.exe");
    TRealProxy Proxy(Dir / "proxy");
    ASSERT_TRUE(Proxy.Running()) << Proxy.Output();
    const TDeadPort Dead;
    const std::string Nowhere = "127.0.0.1:" + std::to_string(Dead.Port());
    const std::string Script =
        "function FindProxyForURL(url, host) { return \"PROXY " + Proxy.Address() + "\"; }\n";
    struct TCase {
        const char* Name;
        uint32_t Flags;
        std::string List, Script;
    } Cases[] = {
        {"one proxy", Direct | ManualProxy, Proxy.Address(), ""},
        {"per scheme", Direct | ManualProxy, "http=" + Proxy.Address() + ";https=" + Nowhere, ""},
        // The script's answer wins over the proxy set by hand.
        {"configuration script", Direct | ManualProxy | ScriptUrl, Nowhere,
         "http://" + Origin + "/proxy.pac"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetSettings(C.Flags, C.List, "", C.Script);
        varkelo::test::TServer Server(E2E_PORT, [&](int Fd, const std::string& Request, int) {
            if (Request.rfind("GET /proxy.pac ", 0) == 0)
                SendAll(
                    Fd,
                    "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                        std::to_string(Script.size()) + "\r\n\r\n" + Script);
            else
                SendAll(Fd, Ok(Installer));
        });
        ASSERT_TRUE(Server.Listening());
        const fs::path Target = Work / ("new" + std::to_string(++Number) + ".exe");
        const TRun R = Wine({E2E_UPDATER, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Marker(Target, 20s), WindowsPath(Target)) << R.Output;
        EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
        bool Proxied = false;
        for (const std::string& Request : Server.Requests())
            if (Request.rfind("GET " + RequestPath + " HTTP/1.0\r\n", 0) == 0 &&
                Has(Request, "\r\nVia: 1.0 "))
                Proxied = true;
        EXPECT_TRUE(Proxied) << R.Output;
    }
}

TEST_F(ProxyWineE2ETest, ARedirectGetsTheProxyChosenForItsOwnUrl) {
    // Through the proxy to 127.0.0.1, which sends the updater on to localhost, which the bypass
    // list names: that exchange goes direct.
    const std::string Installer = ReadFile(fs::path(E2E_FIXTURES) / "signed.exe");
    TRealProxy Proxy(Dir / "proxy");
    ASSERT_TRUE(Proxy.Running()) << Proxy.Output();
    SetSettings(Direct | ManualProxy, Proxy.Address(), "<local>");
    const std::string Second = "/direct/Varkelo.exe";
    varkelo::test::TServer Server(E2E_PORT, [&](int Fd, const std::string& Request, int) {
        if (Request.rfind("GET " + RequestPath + " ", 0) == 0)
            SendAll(Fd, "HTTP/1.0 302 Found\r\nLocation: http://localhost:" + std::to_string(E2E_PORT) +
                            Second + "\r\nContent-Length: 0\r\n\r\n");
        else
            SendAll(Fd, Ok(Installer));
    });
    ASSERT_TRUE(Server.Listening());
    const fs::path Target = Work / "new.exe";
    const TRun R = Wine({E2E_UPDATER, WindowsPath(Target)});
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Marker(Target, 20s), WindowsPath(Target)) << R.Output;
    EXPECT_TRUE(SameBytes(ReadFile(Target), Installer));
    const std::vector<std::string> Requests = Server.Requests();
    ASSERT_EQ(Requests.size(), 2u) << R.Output;
    EXPECT_TRUE(Has(Requests[0], "\r\nVia: 1.0 ")) << Requests[0];
    std::string Expected = DirectRequest;
    Expected.replace(Expected.find(RequestPath), RequestPath.size(), Second);
    Expected.replace(Expected.find(Origin), Origin.size(), "localhost:" + std::to_string(E2E_PORT));
    EXPECT_EQ(Requests[1], Expected);
}

TEST_F(ProxyWineE2ETest, BypassedOrUnsetTheRequestBytesAreTheDirectOnes) {
    const std::string Installer = ReadFile(fs::path(E2E_FIXTURES) / "signed.exe");
    const TDeadPort Dead;
    const std::string Nowhere = "127.0.0.1:" + std::to_string(Dead.Port());
    struct TCase {
        const char* Name;
        bool Set;
        uint32_t Flags;
        std::string List, Bypass;
    } Cases[] = {
        // The prefix as made: automatic detection on, which finds nothing here.
        {"the prefix's own settings", false, 0, "", ""},
        {"direct", true, Direct, Nowhere, ""},
        {"the address in the bypass list", true, Direct | ManualProxy, Nowhere, "<local>;127.0.0.1"},
        {"a pattern in the bypass list", true, Direct | ManualProxy, Nowhere, "127.*"},
    };
    int Number = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        if (C.Set) SetSettings(C.Flags, C.List, C.Bypass);
        varkelo::test::TServer Server(E2E_PORT,
                                      [&](int Fd, const std::string&, int) { SendAll(Fd, Ok(Installer)); });
        ASSERT_TRUE(Server.Listening());
        const fs::path Target = Work / ("direct" + std::to_string(++Number) + ".exe");
        const TRun R = Wine({E2E_UPDATER, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_EQ(Marker(Target, 20s), WindowsPath(Target)) << R.Output;
        ASSERT_EQ(Server.Requests().size(), 1u) << R.Output;
        EXPECT_EQ(Server.Requests()[0], DirectRequest);
    }
}

TEST_F(ProxyWineE2ETest, AProxyThatCannotServeEndsWithAnErrorNamingIt) {
    const std::string Installer = ReadFile(fs::path(E2E_FIXTURES) / "signed.exe");
    const TDeadPort Dead;
    const std::string Down = "127.0.0.1:" + std::to_string(Dead.Port());
    TRealProxy Auth(Dir / "auth", "alice", "s3cret");
    ASSERT_TRUE(Auth.Running()) << Auth.Output();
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
        varkelo::test::TServer Server(E2E_PORT,
                                      [&](int Fd, const std::string&, int) { SendAll(Fd, Ok(Installer)); });
        ASSERT_TRUE(Server.Listening());
        const fs::path Target = Work / ("failed" + std::to_string(++Number) + ".exe");
        varkelo::test::WriteFile(Target, Installer);
        const TRun R = Wine({E2E_UPDATER, WindowsPath(Target)});
        EXPECT_EQ(R.ExitCode, 0) << R.Output;
        EXPECT_TRUE(Has(R.Output, C.Says)) << R.Output;
        EXPECT_EQ(Server.Connections(), 0);
        EXPECT_EQ(Marker(Target, 4s), "");
        EXPECT_FALSE(fs::exists(Target));
    }
}

TEST_F(ProxyWineE2ETest, HttpsGoesThroughTheTunnelOfTheProxyForHttps) {
    const fs::path F = E2E_FIXTURES;
    varkelo::test::TNginx Origin(Dir / "nginx", E2E_PORT, (F / "tls.pem").string(), (F / "tls.key").string());
    fs::create_directories(Dir / "nginx" / "www" / "downloads" / "products");
    fs::copy_file(F / "signed.exe", Dir / "nginx" / "www" / "downloads" / "products" / "Varkelo.exe");
    ASSERT_TRUE(Origin.Running()) << Origin.Log();
    TRealProxy Proxy(Dir / "proxy");
    ASSERT_TRUE(Proxy.Running()) << Proxy.Output();
    const TDeadPort Dead;
    const std::string Down = "127.0.0.1:" + std::to_string(Dead.Port());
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
            EXPECT_TRUE(SameBytes(ReadFile(Target), ReadFile(F / "signed.exe")));
        } else {
            EXPECT_TRUE(Has(R.Output, C.Says)) << R.Output;
            EXPECT_EQ(Marker(Target, 4s), "");
            EXPECT_FALSE(fs::exists(Target));
        }
    }
    EXPECT_TRUE(
        Has(ReadFile(Dir / "proxy" / "tinyproxy.log"), "CONNECT localhost:" + std::to_string(E2E_PORT)));
}

}  // namespace

// The Windows build's proxy from the user's settings, as WinHTTP reports them: the settings are
// written where the system keeps them for the current user (the test prefix's registry under
// Wine), and put back as they were after each case. Automatic configuration fetches its script
// from a loopback server.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/proxy/Proxy.h"
#include "platform/proxy/win/AutoConfig.h"
#include "tests/platform/proxy/ProxySettingsRecord.h"
#include "tests/platform/proxy/ProxyTargets.h"
#include "tests/support/LoopbackServer.h"

using namespace varkelo::test::proxysettings;
using varkelo::test::NameOf;
using varkelo::test::TargetOf;

namespace {

std::string Said(const TProxy& P) {
    return P.Direct() ? "direct" : NameOf(P);
}

const wchar_t* const ConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const SettingsValue = L"DefaultConnectionSettings";

// Counted by a timer's callback, which only a dispatching thread calls.
int Ticks = 0;

// SetUp saves the value's bytes, a test body replaces them through Set, and TearDown restores
// them. The value belongs to the user and not to the process, so two of these tests running at the
// same time would overwrite each other's settings.
class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, ConnectionsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &Key, nullptr),
                  ERROR_SUCCESS);
        DWORD Size = 0;
        // Asked without a buffer, the call reports the size in bytes, and its success tells that
        // the value exists. Had keeps that apart from a value that was never there.
        Had = RegQueryValueExW(Key, SettingsValue, nullptr, nullptr, nullptr, &Size) == ERROR_SUCCESS;
        if (Had) {
            Old.resize(Size);
            RegQueryValueExW(Key, SettingsValue, nullptr, nullptr, Old.data(), &Size);
        }
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no key to
        // restore or close.
        if (!Key) return;
        // A value that did not exist before is deleted again, as writing back an empty one would
        // leave the user with a setting they never had.
        if (Had)
            RegSetValueExW(Key, SettingsValue, 0, REG_BINARY, Old.data(), static_cast<DWORD>(Old.size()));
        else
            RegDeleteValueW(Key, SettingsValue);
        RegCloseKey(Key);
    }
    // Replaces the whole value, so nothing of the previous row's proxy, bypass list or script
    // carries over into the next.
    void Set(uint32_t Flags, const std::string& Proxy, const std::string& Bypass, const std::string& Script) {
        const std::string R = varkelo::test::proxysettings::Record(Flags, Proxy, Bypass, Script);
        ASSERT_EQ(RegSetValueExW(Key, SettingsValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(R.data()),
                                 static_cast<DWORD>(R.size())),
                  ERROR_SUCCESS);
    }

    HKEY Key = nullptr;
    bool Had = false;
    std::vector<BYTE> Old;
};

TEST_F(SystemProxyTest, SettingsMadeByHand) {
    struct TCase {
        const char* Name;
        uint32_t Flags;
        const char* Proxy;
        const char* Bypass;
        const char* Url;
        const char* Expected;
    } Cases[] = {
        {"no proxy", Direct, "", "", "http://example.com/", "direct"},
        {"proxy set but not on", Direct, "10.0.0.1:3128", "", "http://example.com/", "direct"},
        {"one proxy", Direct | ManualProxy, "10.0.0.1:3128", "", "http://example.com/f.exe", "10.0.0.1:3128"},
        {"one proxy, https", Direct | ManualProxy, "10.0.0.1:3128", "", "https://example.com/",
         "10.0.0.1:3128"},
        {"per scheme, http", Direct | ManualProxy, "http=10.0.0.1:1;https=10.0.0.2:2", "",
         "http://example.com/", "10.0.0.1:1"},
        {"per scheme, https", Direct | ManualProxy, "http=10.0.0.1:1;https=10.0.0.2:2", "",
         "https://example.com/", "10.0.0.2:2"},
        {"per scheme, none for https", Direct | ManualProxy, "http=10.0.0.1:1", "", "https://example.com/",
         "direct"},
        {"bypass <local>", Direct | ManualProxy, "10.0.0.1:3128", "*.example.com;<local>",
         "http://intranet/x", "direct"},
        {"bypass pattern", Direct | ManualProxy, "10.0.0.1:3128", "*.example.com;<local>",
         "http://dl.example.com/", "direct"},
        {"bypass misses", Direct | ManualProxy, "10.0.0.1:3128", "*.example.com;<local>",
         "http://example.org/", "10.0.0.1:3128"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Set(C.Flags, C.Proxy, C.Bypass, "");
        EXPECT_EQ(Said(ProxyFor(TargetOf(C.Url))), C.Expected);
    }
    Set(Direct | ManualProxy, "http=socks5://10.0.0.1:1080", "", "");
    EXPECT_THROW(ProxyFor(TargetOf("http://example.com/")), EProxyError);
}

TEST_F(SystemProxyTest, AutomaticConfigurationByScriptDecidesPerUrl) {
    const std::string Script =
        "function FindProxyForURL(url, host) {\n"
        "  if (shExpMatch(host, \"*.direct.example\")) return \"DIRECT\";\n"
        "  if (url.substring(0, 6) == \"https:\") return \"PROXY 10.0.0.2:3129\";\n"
        "  return \"PROXY 10.0.0.1:3128; DIRECT\";\n"
        "}\n";
    // The script comes after a pause, in which this thread must go on dispatching its messages.
    using varkelo::test::TStep;
    varkelo::test::TLoopbackServer Server(
        {{TStep::ReadRequest(), TStep::Pause(300),
          TStep::Send("HTTP/1.0 200 OK\r\nContent-Type: "
                      "application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                      std::to_string(Script.size()) + "\r\n\r\n" + Script),
          TStep::Close()}});
    const std::string ScriptAt = "http://127.0.0.1:" + std::to_string(Server.Port()) + "/proxy.pac";
    struct TCase {
        const char* Url;
        const char* Expected;
    } Cases[] = {
        {"http://example.com/f.exe", "10.0.0.1:3128"},
        {"https://example.com/f.exe", "10.0.0.2:3129"},
        {"http://dl.direct.example/f.exe", "direct"},
    };
    // The script's answer wins over the proxy set by hand.
    Set(Direct | ManualProxy | ScriptUrl, "10.9.9.9:9", "", ScriptAt);
    Ticks = 0;
    const UINT_PTR Timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) { ++Ticks; });
    ASSERT_NE(Timer, 0u);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Url);
        EXPECT_EQ(Said(ProxyFor(TargetOf(C.Url))), C.Expected);
    }
    KillTimer(nullptr, Timer);
    EXPECT_GE(Server.Connections(), 1);
    EXPECT_GT(Ticks, 0);
}

TEST_F(SystemProxyTest, AutomaticConfigurationThatFindsNothingLeavesTheSettingsMadeByHand) {
    varkelo::test::TLoopbackServer Refusing({varkelo::test::Answer("HTTP/1.0 404 Not Found\r\n\r\n")});
    const std::string Missing = "http://127.0.0.1:" + std::to_string(Refusing.Port()) + "/none.pac";
    struct TCase {
        const char* Name;
        uint32_t Flags;
        std::string Proxy, Script;
        const char* Expected;
    } Cases[] = {
        // No discovery service answers on this machine.
        {"detection, then by hand", Direct | ManualProxy | Detect, "10.0.0.1:3128", "", "10.0.0.1:3128"},
        {"detection only", Direct | Detect, "", "", "direct"},
        {"a script that is not there, then by hand", Direct | ManualProxy | ScriptUrl, "10.0.0.1:3128",
         Missing, "10.0.0.1:3128"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Set(C.Flags, C.Proxy, "", C.Script);
        EXPECT_EQ(Said(ProxyFor(TargetOf("http://example.com/f.exe"))), C.Expected);
    }
}

}  // namespace

// Scripts served so that the discovery would never end or would fail inside WinHTTP: each ends
// at the deadline (shortened here), and the proxy set by hand applies.
TEST_F(SystemProxyTest, AutomaticConfigurationPastItsDeadlineLeavesTheSettingsMadeByHand) {
    using varkelo::test::TLoopbackServer;
    using varkelo::test::TScript;
    using varkelo::test::TStep;
    auto Served = [](const std::string& Script) {
        return TScript{TStep::ReadRequest(),
                       TStep::Send("HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                   "Content-Length: " +
                                   std::to_string(Script.size()) + "\r\n\r\n" + Script),
                       TStep::Close()};
    };
    // A byte every half second, never as many as announced: no step of the fetch waits long.
    TScript Trickle{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n")};
    for (int I = 0; I < 10; ++I) {
        Trickle.push_back(TStep::Pause(500));
        Trickle.push_back(TStep::Send("/"));
    }
    struct TCase {
        const char* Name;
        TScript Script;
    } Cases[] = {
        {"a server that never answers", {TStep::ReadRequest(), TStep::Hold()}},
        {"a server that trickles", Trickle},
        {"a script that returns a number", Served("function FindProxyForURL(url, host) { return 42; }\n")},
        {"a script that never returns", Served("function FindProxyForURL(url, host) { while (true) {} }\n")},
    };
    SetAutoConfigDeadline(2000);
    Ticks = 0;
    const UINT_PTR Timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) { ++Ticks; });
    ASSERT_NE(Timer, 0u);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TLoopbackServer Server({C.Script});
        Set(Direct | ManualProxy | ScriptUrl, "10.0.0.1:3128", "",
            "http://127.0.0.1:" + std::to_string(Server.Port()) + "/proxy.pac");
        EXPECT_EQ(Said(ProxyFor(TargetOf("http://example.com/f.exe"))), "10.0.0.1:3128");
        EXPECT_GE(Server.Connections(), 1);
    }
    KillTimer(nullptr, Timer);
    SetAutoConfigDeadline(0);
    // The window's messages went on meanwhile.
    EXPECT_GT(Ticks, 0);
}

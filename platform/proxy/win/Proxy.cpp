#include "platform/proxy/Proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "platform/msg/Messages.h"
#include "platform/proxy/ProxyRules.h"

namespace {

// Automatic configuration may fetch a script: each step of that fetch is bounded, so a silent
// server holds the request for seconds, not for WinHTTP's default minutes.
constexpr int AutoConfigStepMs = 10000;
// How long one wait for the worker's end sleeps when no message comes.
constexpr int PumpSliceMs = 10;

// The texts WinHTTP hands over, freed with GlobalFree.
struct TGlobalText {
    LPWSTR Text = nullptr;
    ~TGlobalText() {
        if (Text) GlobalFree(Text);
    }
    std::string Utf8() const { return Text ? WideToUtf8(Text) : std::string(); }
};

struct TInternet {
    HINTERNET Handle = nullptr;
    ~TInternet() {
        if (Handle) WinHttpCloseHandle(Handle);
    }
};

// What automatic configuration says for Url; nothing when it found no answer (no script was
// found or it could not be fetched or run), and the settings made by hand apply, as they do
// for the system's own clients.
std::optional<TProxy> AutoProxy(const std::wstring& Url, const TUrlTarget& Target, bool Detect,
                                const std::wstring& ScriptUrl) {
    TInternet Session;
    Session.Handle = WinHttpOpen(L"Varkelo", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
    if (!Session.Handle) return std::nullopt;
    WinHttpSetTimeouts(Session.Handle, AutoConfigStepMs, AutoConfigStepMs, AutoConfigStepMs,
                       AutoConfigStepMs);
    WINHTTP_AUTOPROXY_OPTIONS Options{};
    if (!ScriptUrl.empty()) {
        Options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        Options.lpszAutoConfigUrl = ScriptUrl.c_str();
    }
    if (Detect) {
        Options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        Options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    Options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO Info{};
    const BOOL Found = WinHttpGetProxyForUrl(Session.Handle, Url.c_str(), &Options, &Info);
    TGlobalText List{Info.lpszProxy}, Bypass{Info.lpszProxyBypass};
    if (!Found) return std::nullopt;
    if (Info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || List.Utf8().empty()) return TProxy{};
    // The script has decided for this very URL; its list may name several, the first is used.
    return ProxyFromSystemSettings(List.Utf8(), std::string(), Target);
}

// Runs Work on a thread of its own while this thread keeps dispatching its messages, so that the
// window stays responsive while a script is fetched or a discovery service looked for; every
// step of that is bounded, so the wait ends.
std::optional<TProxy> WhilePumping(const std::function<std::optional<TProxy>()>& Work) {
    std::atomic<bool> Done{false};
    std::optional<TProxy> Result;
    std::exception_ptr Failure;
    std::thread Worker([&] {
        try {
            Result = Work();
        } catch (...) {
            Failure = std::current_exception();
        }
        Done = true;
    });
    std::exception_ptr PumpFailure;
    while (!Done) {
        try {
            ProcessMessages();
            if (!Done) WaitMessage(PumpSliceMs);
        } catch (...) {
            // The worker still uses this frame: it is waited for before anything leaves.
            if (!PumpFailure) PumpFailure = std::current_exception();
        }
    }
    Worker.join();
    if (PumpFailure) std::rethrow_exception(PumpFailure);
    if (Failure) std::rethrow_exception(Failure);
    return Result;
}

}  // namespace

TProxy ProxyForUrl(const std::string& Url) {
    const TUrlTarget Target = UrlTarget(Url);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG Config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&Config)) return {};
    TGlobalText ScriptUrl{Config.lpszAutoConfigUrl}, List{Config.lpszProxy}, Bypass{Config.lpszProxyBypass};
    if (Config.fAutoDetect || ScriptUrl.Text) {
        // WinHTTP wants a full URL.
        std::string Full = Url;
        if (Full.find("://") == std::string::npos) Full = "http://" + Full;
        const std::wstring WideUrl = Utf8ToWide(Full);
        const std::wstring Script = ScriptUrl.Text ? std::wstring(ScriptUrl.Text) : std::wstring();
        const bool Detect = Config.fAutoDetect != FALSE;
        const std::optional<TProxy> Auto =
            WhilePumping([&] { return AutoProxy(WideUrl, Target, Detect, Script); });
        if (Auto) return *Auto;
    }
    return ProxyFromSystemSettings(List.Utf8(), Bypass.Utf8(), Target);
}

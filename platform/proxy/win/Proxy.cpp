#include "platform/proxy/Proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>  // std::call_once
#include <optional>
#include <thread>

#include "platform/msg/Messages.h"
#include "platform/proxy/ProxyRules.h"
#include "platform/proxy/win/AutoConfig.h"

namespace {

// Automatic configuration may fetch a script: each step of that fetch is bounded, so a silent
// server holds the request for seconds, not for WinHTTP's default minutes.
constexpr int AutoConfigStepMs = 10000;
// The whole of automatic configuration (detection, the script's fetch and its run, which WinHTTP
// bounds by nothing) gets this long; then the settings made by hand apply, as when nothing was
// found. Three of the fetch's steps.
constexpr int AutoConfigDeadlineMs = 30000;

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
std::optional<TProxy> AutoProxy(const std::wstring& Url, const TProxyTarget& Target, bool Detect,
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

// What one discovery needs and gives, shared by the caller and the worker: a worker still inside
// WinHTTP past the deadline is left behind holding its own reference, and touches nothing else.
struct TDiscovery {
    std::wstring Url, Script;
    TProxyTarget Target;
    bool Detect = false;
    HANDLE Finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Result and Failure are written before Done is set, and read only after.
    std::atomic<bool> Done{false};
    std::optional<TProxy> Result;
    std::exception_ptr Failure;
    ~TDiscovery() {
        if (Finished) CloseHandle(Finished);
    }
    void Finish() {
        Done = true;
        SetEvent(Finished);
    }
};

// WinHTTP asks for a URL: the target's, its scheme's own port left out as a user would write
// it. A script sees the host, never the exchange's path.
std::string UrlOf(const TProxyTarget& Target) {
    std::string Url = Target.Scheme + "://" + Target.Host;
    if (Target.Port != SchemeDefaultPort(Target.Scheme)) (Url += ':') += IntToStr(Target.Port);
    return Url + '/';
}

std::atomic<int> DeadlineMs{AutoConfigDeadlineMs};

// The discovery this thread runs, if it is a worker.
thread_local TDiscovery* Running = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;

// Wine's WinHTTP reads a script's answer as a text whatever it is: a number is taken for the
// text's address, and the worker faults inside WinHTTP. A fault nothing inside handled, on a
// worker, ends that worker as a discovery that found nothing (its share of the discovery stays
// allocated, as the thread unwinds nothing); any other goes on to the filter before ours.
LONG WINAPI EndFaultedWorker(EXCEPTION_POINTERS* E) {
    if (TDiscovery* D = Running) {
        Running = nullptr;
        D->Finish();  // no allocation, no lock: the fault may have left the heap's held
        ExitThread(0);
    }
    return PreviousFilter ? PreviousFilter(E) : EXCEPTION_CONTINUE_SEARCH;
}

// Runs the discovery on a thread of its own while this thread keeps dispatching its messages,
// so that the window stays responsive while a script is fetched or run or a discovery service
// looked for, and gives up on it at the deadline: nothing found, as when no script answers.
std::optional<TProxy> WithinTheDeadline(const std::shared_ptr<TDiscovery>& D) {
    if (!D->Finished) return std::nullopt;
    static std::once_flag FilterSet;
    std::call_once(FilterSet, [] { PreviousFilter = SetUnhandledExceptionFilter(EndFaultedWorker); });
    std::thread([D] {
        Running = D.get();
        try {
            D->Result = AutoProxy(D->Url, D->Target, D->Detect, D->Script);
        } catch (...) {
            D->Failure = std::current_exception();
        }
        Running = nullptr;
        D->Finish();
    }).detach();
    const ULONGLONG End = GetTickCount64() + static_cast<ULONGLONG>(DeadlineMs.load());
    while (!D->Done) {
        const ULONGLONG Now = GetTickCount64();
        if (Now >= End) return std::nullopt;
        // What a handler throws (a close, say) leaves at once: the worker needs nothing of ours.
        ProcessMessages();
        if (D->Done) break;
        MsgWaitForMultipleObjectsEx(1, &D->Finished, static_cast<DWORD>(End - Now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
    if (D->Failure) std::rethrow_exception(D->Failure);
    return D->Result;
}

}  // namespace

void SetAutoConfigDeadline(int Ms) {
    DeadlineMs = Ms > 0 ? Ms : AutoConfigDeadlineMs;
}

TProxy ProxyFor(const TProxyTarget& Target) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG Config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&Config)) return {};
    TGlobalText ScriptUrl{Config.lpszAutoConfigUrl}, List{Config.lpszProxy}, Bypass{Config.lpszProxyBypass};
    if (Config.fAutoDetect || ScriptUrl.Text) {
        const std::wstring WideUrl = Utf8ToWide(UrlOf(Target));
        const std::wstring Script = ScriptUrl.Text ? std::wstring(ScriptUrl.Text) : std::wstring();
        const bool Detect = Config.fAutoDetect != FALSE;
        auto D = std::make_shared<TDiscovery>();
        D->Url = WideUrl;
        D->Script = Script;
        D->Target = Target;
        D->Detect = Detect;
        const std::optional<TProxy> Auto = WithinTheDeadline(D);
        if (Auto) return *Auto;
    }
    return ProxyFromSystemSettings(List.Utf8(), Bypass.Utf8(), Target);
}

// Asynchronous IPv4 host look-ups and the address text parser.
// A worker thread resolves; the host entry is laid out in the caller's buffer on the
// window's thread, in the check the msg layer runs just before the completion is dispatched,
// so a cancelled look-up never touches the buffer.
// clang-format off
#include "platform/sock/posix/Winsock2.h"  // before the POSIX headers, whose macros share its names
// clang-format on

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/msg/posix/Queue.h"
#include "platform/sock/posix/WinsockPosix.h"

namespace {
constexpr int PosixAfInet = AF_INET;
}  // namespace
#undef AF_INET
#undef INADDR_NONE
#undef htonl

namespace winsock {

namespace {

constexpr size_t MaxNameLength = 255;  // longest DNS name
constexpr size_t MaxAddresses = 32;    // keeps every entry well within MAXGETHOSTSTRUCT

struct TLookup {
    uintptr_t Id = 0;
    HWND Window = nullptr;
    UINT Msg = 0;
    char* Buf = nullptr;
    int BufLen = 0;
    // Written by the worker before the completion is posted, read-only afterwards.
    std::string Name;
    std::vector<uint32_t> Addresses;  // network byte order
    int Error = 0;
    // Guards the buffer: the entry is written, or the look-up cancelled, never both.
    std::mutex Lock;
    bool Canceled = false;
};

struct TRegistry {
    std::mutex Lock;
    std::unordered_map<uintptr_t, std::shared_ptr<TLookup>> Pending;
    uintptr_t NextId = 1;
};

TRegistry& Registry() {
    static auto* R = new TRegistry;  // never destroyed: detached workers may finish at exit
    return *R;
}

std::atomic<bool> Exiting{false};
struct TExitFlag {
    ~TExitFlag() { Exiting = true; }
} ExitFlag;

int Fail(int Error) {
    WSASetLastError(Error);
    return SOCKET_ERROR;
}

void Forget(uintptr_t Id) {
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> G(R.Lock);
    R.Pending.erase(Id);
}

bool IsReservedInvalid(const std::string& Name) {
    // Names under .invalid never resolve; there is no point asking a resolver.
    std::string L;
    for (char C : Name) L += (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C;
    if (!L.empty() && L.back() == '.') L.pop_back();
    constexpr std::string_view Tld = "invalid";
    if (L == Tld) return true;
    return L.size() > Tld.size() && L.ends_with(Tld) && L[L.size() - Tld.size() - 1] == '.';
}

// Layout in the caller's buffer: hostent, alias list (empty), address list, addresses, name.
size_t EntrySize(const TLookup& L) {
    const size_t N = L.Addresses.size();
    return sizeof(hostent) + sizeof(char*) + (N + 1) * sizeof(char*) + 4 * N + L.Name.size() + 1;
}

void LayOut(const TLookup& L) {
    char* B = L.Buf;
    const size_t N = L.Addresses.size();
    char* Aliases = B + sizeof(hostent);
    char* List = Aliases + sizeof(char*);
    char* Addrs = List + (N + 1) * sizeof(char*);
    char* Name = Addrs + 4 * N;
    char* Null = nullptr;
    std::memcpy(Aliases, &Null, sizeof Null);
    for (size_t I = 0; I < N; ++I) {
        std::memcpy(Addrs + 4 * I, &L.Addresses[I], 4);
        char* P = Addrs + 4 * I;
        std::memcpy(List + I * sizeof(char*), &P, sizeof P);
    }
    std::memcpy(List + N * sizeof(char*), &Null, sizeof Null);
    std::memcpy(Name, L.Name.c_str(), L.Name.size() + 1);
    hostent H{};
    H.h_name = Name;
    H.h_aliases = reinterpret_cast<char**>(Aliases);
    H.h_addrtype = AF_INET;
    H.h_length = 4;
    H.h_addr_list = reinterpret_cast<char**>(List);
    std::memcpy(B, &H, sizeof H);
}

// Runs on the window's thread just before the completion is dispatched.
bool Land(const std::shared_ptr<TLookup>& L) {
    {
        std::lock_guard<std::mutex> G(L->Lock);
        if (L->Canceled) return false;
        if (L->Error == 0) LayOut(*L);
    }
    Forget(L->Id);
    return true;
}

void Complete(const std::shared_ptr<TLookup>& L) {
    if (Exiting) return;
    LPARAM Reply;
    if (L->Error != 0) {
        Reply = WSAMAKEASYNCREPLY(0, WORD(L->Error));
    } else {
        size_t Need = EntrySize(*L);
        if (Need > size_t(L->BufLen)) {
            L->Error = WSAENOBUFS;
            Reply = WSAMAKEASYNCREPLY(WORD(Need), WSAENOBUFS);
        } else {
            Reply = WSAMAKEASYNCREPLY(WORD(Need), 0);
        }
    }
    if (!PostMessageChecked(L->Window, L->Msg, WPARAM(L->Id), Reply, [L] { return Land(L); })) Forget(L->Id);
}

void Resolve(const std::shared_ptr<TLookup>& L) {
    addrinfo Hints{};
    Hints.ai_family = PosixAfInet;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_flags = AI_CANONNAME;
    addrinfo* Res = nullptr;
    int R = ::getaddrinfo(L->Name.c_str(), nullptr, &Hints, &Res);
    if (R != 0) {
        L->Error = posix::ErrorFromAddrInfo(R);
    } else {
        if (Res && Res->ai_canonname && Res->ai_canonname[0])
            L->Name.assign(Res->ai_canonname, strnlen(Res->ai_canonname, MaxNameLength));
        for (addrinfo* A = Res; A && L->Addresses.size() < MaxAddresses; A = A->ai_next) {
            if (A->ai_family != PosixAfInet || !A->ai_addr || A->ai_addrlen < sizeof(::sockaddr_in)) continue;
            ::sockaddr_in In;
            std::memcpy(&In, A->ai_addr, sizeof In);
            uint32_t V = In.sin_addr.s_addr;
            bool Seen = false;
            for (uint32_t Old : L->Addresses) Seen = Seen || Old == V;
            if (!Seen) L->Addresses.push_back(V);
        }
        ::freeaddrinfo(Res);
        if (L->Addresses.empty()) L->Error = WSANO_DATA;
    }
    Complete(L);
}

}  // namespace

namespace posix {
void CancelPendingLookups() {
    std::vector<std::shared_ptr<TLookup>> All;
    {
        TRegistry& R = Registry();
        std::lock_guard<std::mutex> G(R.Lock);
        for (auto& [Id, L] : R.Pending) All.push_back(L);
        R.Pending.clear();
    }
    for (auto& L : All) {
        std::lock_guard<std::mutex> G(L->Lock);
        L->Canceled = true;
    }
}
}  // namespace posix

HANDLE WSAAsyncGetHostByName(HWND Window, UINT Msg, const char* Name, char* Buf, int BufLen) {
    if (!posix::IsStarted()) {
        Fail(WSANOTINITIALISED);
        return nullptr;
    }
    if (!Window || !IsWindow(Window)) {
        Fail(WSAEINVAL);
        return nullptr;
    }
    // The entry is written as a hostent at the start of Buf, so Buf must be aligned for it.
    if (!Name || BufLen < 0 || (!Buf && BufLen > 0) ||
        (Buf && reinterpret_cast<uintptr_t>(Buf) % alignof(hostent) != 0)) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    auto L = std::make_shared<TLookup>();
    L->Window = Window;
    L->Msg = Msg;
    L->Buf = Buf;
    L->BufLen = BufLen;
    size_t Len = strnlen(Name, MaxNameLength + 1);
    L->Name.assign(Name, Len);  // the caller's text may change once we return
    {
        TRegistry& R = Registry();
        std::lock_guard<std::mutex> G(R.Lock);
        L->Id = R.NextId++;
        R.Pending[L->Id] = L;
    }
    const uintptr_t Id = L->Id;
    if (Len == 0 || Len > MaxNameLength || IsReservedInvalid(L->Name)) {
        L->Error = WSAHOST_NOT_FOUND;
        Complete(L);
    } else {
        try {
            std::thread([L] { Resolve(L); }).detach();
        } catch (const std::system_error&) {
            Forget(Id);
            Fail(WSAENOBUFS);
            return nullptr;
        }
    }
    return reinterpret_cast<HANDLE>(Id);
}

int WSACancelAsyncRequest(HANDLE AsyncTaskHandle) {
    if (!posix::IsStarted()) return Fail(WSANOTINITIALISED);
    const uintptr_t Id = reinterpret_cast<uintptr_t>(AsyncTaskHandle);
    std::shared_ptr<TLookup> L;
    {
        TRegistry& R = Registry();
        std::lock_guard<std::mutex> G(R.Lock);
        auto It = R.Pending.find(Id);
        if (It == R.Pending.end()) return Fail(Id != 0 && Id < R.NextId ? WSAEALREADY : WSAEINVAL);
        L = It->second;
        R.Pending.erase(It);
    }
    std::lock_guard<std::mutex> G(L->Lock);
    L->Canceled = true;
    return 0;
}

u_long inet_addr(const char* Cp) {
    // The forms Windows takes: one to four parts, each decimal, octal (0...) or hex (0x...),
    // the last part filling the bytes left. Nothing may follow.
    if (!Cp || !*Cp) return INADDR_NONE;
    uint32_t Parts[4];
    int Count = 0;
    const char* P = Cp;
    for (;;) {
        if (*P < '0' || *P > '9') return INADDR_NONE;
        uint64_t V = 0;
        unsigned Base = 10;
        if (*P == '0') {
            Base = 8;
            ++P;
            if (*P == 'x' || *P == 'X') {
                Base = 16;
                ++P;
                if (!std::isxdigit(static_cast<unsigned char>(*P))) return INADDR_NONE;
            }
        }
        for (;; ++P) {
            unsigned D;
            if (*P >= '0' && *P <= '9')
                D = unsigned(*P - '0');
            else if (Base == 16 && *P >= 'a' && *P <= 'f')
                D = unsigned(*P - 'a' + 10);
            else if (Base == 16 && *P >= 'A' && *P <= 'F')
                D = unsigned(*P - 'A' + 10);
            else
                break;
            if (D >= Base) return INADDR_NONE;
            V = V * Base + D;
            if (V > 0xFFFFFFFFu) return INADDR_NONE;
        }
        Parts[Count++] = uint32_t(V);
        if (*P == '.') {
            if (Count == 4) return INADDR_NONE;
            ++P;
            continue;
        }
        if (*P != '\0') return INADDR_NONE;
        break;
    }
    uint32_t Host;
    switch (Count) {
        case 1:
            Host = Parts[0];
            break;
        case 2:
            if (Parts[0] > 0xFF || Parts[1] > 0xFFFFFF) return INADDR_NONE;
            Host = Parts[0] << 24 | Parts[1];
            break;
        case 3:
            if (Parts[0] > 0xFF || Parts[1] > 0xFF || Parts[2] > 0xFFFF) return INADDR_NONE;
            Host = Parts[0] << 24 | Parts[1] << 16 | Parts[2];
            break;
        default:
            for (uint32_t Part : Parts)
                if (Part > 0xFF) return INADDR_NONE;
            Host = Parts[0] << 24 | Parts[1] << 16 | Parts[2] << 8 | Parts[3];
            break;
    }
    return htonl(Host);
}

}  // namespace winsock

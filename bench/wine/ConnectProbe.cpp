// varkelo-connect-probe [ROUNDS] [close|shutdown|reset]: what Windows Sockets reports for a
// connection that the peer ends right after accepting it. A listener thread on loopback accepts
// each connection and closes it at once (close), stops sending and reads until the client
// closes (shutdown, as the hostile test's peer does), or resets it (reset). Each round makes a
// socket, selects the updater's events with WSAAsyncSelect on a hidden window, connects, and
// pumps the queue as the updater's connect wait does: sleep 2 ms, then dispatch everything
// queued. It counts what arrived, and in how many rounds FD_CLOSE was dispatched in the same
// pass as FD_CONNECT, where a wait that looks at its state only between passes sees the close
// and not the connect. A Windows program of its own, outside the updater.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr UINT WmSocket = WM_USER + 1;
constexpr long Events = FD_READ | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
constexpr ULONGLONG RoundMs = 2000;

struct TRound {
    SOCKET S = INVALID_SOCKET;
    int Pass = 0;
    int Connect = -1;  // the error FD_CONNECT carried, -1: none came
    int Close = -1;
    int ConnectPass = -1;
    int ClosePass = -1;
};
TRound Current;

LRESULT CALLBACK Proc(HWND W, UINT M, WPARAM P, LPARAM L) {
    if (M != WmSocket) return DefWindowProcA(W, M, P, L);
    if (static_cast<SOCKET>(P) != Current.S) return 0;
    if (WSAGETSELECTEVENT(L) == FD_CONNECT) {
        Current.Connect = WSAGETSELECTERROR(L);
        Current.ConnectPass = Current.Pass;
    } else if (WSAGETSELECTEVENT(L) == FD_CLOSE) {
        Current.Close = WSAGETSELECTERROR(L);
        Current.ClosePass = Current.Pass;
    }
    return 0;
}

void Pump() {
    MSG M;
    while (PeekMessageA(&M, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&M);
}

std::string Error(int E) {
    return E < 0 ? "none" : std::to_string(E);
}

}  // namespace

int main(int argc, char** argv) {
    const int Rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    const std::string Mode = argc > 2 ? argv[2] : "close";
    if (Rounds < 1 || (Mode != "close" && Mode != "shutdown" && Mode != "reset")) {
        std::fprintf(stderr, "usage: varkelo-connect-probe [ROUNDS] [close|shutdown|reset]\n");
        return 2;
    }
    WSADATA D;
    if (WSAStartup(MAKEWORD(1, 1), &D) != 0) return 1;

    SOCKET L = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Len = sizeof A;
    if (bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(L, 16) != 0 ||
        getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        return 1;
    std::thread Peer([&] {
        for (int I = 0; I < Rounds; ++I) {
            SOCKET C = accept(L, nullptr, nullptr);
            if (C == INVALID_SOCKET) return;
            if (Mode == "reset") {
                linger Lg{1, 0};
                setsockopt(C, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Lg), sizeof Lg);
            } else if (Mode == "shutdown") {
                shutdown(C, SD_SEND);
                char B[512];
                while (recv(C, B, sizeof B, 0) > 0) {
                }
            }
            closesocket(C);
        }
    });

    WNDCLASSA Class{};
    Class.lpfnWndProc = Proc;
    Class.hInstance = GetModuleHandleA(nullptr);
    Class.lpszClassName = "ConnectProbe";
    RegisterClassA(&Class);
    HWND W = CreateWindowExA(0, "ConnectProbe", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Class.hInstance,
                             nullptr);

    std::map<std::string, int> Counts;
    for (int I = 0; I < Rounds; ++I) {
        Current = TRound{};
        Current.S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        WSAAsyncSelect(Current.S, W, WmSocket, Events);
        const int R = connect(Current.S, reinterpret_cast<sockaddr*>(&A), sizeof A);
        const int E = R == 0 ? 0 : WSAGetLastError();
        const ULONGLONG T0 = GetTickCount64();
        while ((Current.Connect < 0 || Current.Close < 0) && GetTickCount64() - T0 < RoundMs) {
            Sleep(2);
            ++Current.Pass;
            Pump();
        }
        std::string Key = "connect() " + std::to_string(E) + ", FD_CONNECT " + Error(Current.Connect) +
                          ", FD_CLOSE " + Error(Current.Close);
        if (Current.Connect >= 0 && Current.Close >= 0)
            Key += Current.ClosePass == Current.ConnectPass ? ", in the same pass" : ", in later passes";
        ++Counts[Key];
        closesocket(Current.S);
        Pump();
    }
    Peer.join();
    closesocket(L);
    std::printf("%d rounds, the peer: %s\n", Rounds, Mode.c_str());
    for (const auto& [Key, N] : Counts) std::printf("%6d  %s\n", N, Key.c_str());
    return 0;
}

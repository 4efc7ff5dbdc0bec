// What the socket component's tests share: a component with its fields in reach, message
// pumping with bounds, and temporary folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "net/socket/AsyncSocket.h"
#include "platform/msg/Messages.h"

namespace sockettest {

class TTestSocket : public TAsyncSocket {
public:
    using TAsyncSocket::FCanceled;
    using TAsyncSocket::FDestroying;
    using TAsyncSocket::FEventOk;
    using TAsyncSocket::FHostEntryBuffer;
    using TAsyncSocket::FLastStatus;
    using TAsyncSocket::FLookupHandle;
    using TAsyncSocket::FRemoteAddress;
    using TAsyncSocket::FSocket;
    using TAsyncSocket::FSocketWindow;
    using TAsyncSocket::FTimedOut;
    using TAsyncSocket::FWaitEnded;
    using TAsyncSocket::ResolveHost;
    using TAsyncSocket::TAsyncSocket;
    using TAsyncSocket::TimerOn;
};

// Records every status report (ReportLevel 8 lets all of them through).
inline void RecordStatus(TAsyncSocket& S, std::vector<std::string>& Into) {
    S.ReportLevel = 8;
    S.OnStatus = [&Into](TComponent*, const std::string& Status) { Into.push_back(Status); };
}

inline double SecondsSince(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Pumps the thread's queue until Done holds or about Ms milliseconds have passed.
inline bool PumpUntil(const std::function<bool()>& Done, int Ms) {
    auto Start = std::chrono::steady_clock::now();
    for (;;) {
        ProcessMessages();
        if (Done()) return true;
        if (SecondsSince(Start) * 1000 > Ms) return false;
        WaitMessage(10);
    }
}

inline void PumpFor(int Ms) {
    PumpUntil([] { return false; }, Ms);
}

// Connects S to 127.0.0.1:Port with a generous time-out.
inline void ConnectTo(TAsyncSocket& S, uint16_t Port) {
    S.Host = "127.0.0.1";
    S.Port = Port;
    S.TimeOut = 10000;
    S.Connect();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
public:
    TTempDir() {
        std::string Pattern = (std::filesystem::temp_directory_path() / "varkelo-socket-XXXXXX").string();
        std::vector<char> Buf(Pattern.begin(), Pattern.end());
        Buf.push_back('\0');
        if (mkdtemp(Buf.data()) != nullptr) FPath = Buf.data();
    }
    ~TTempDir() {
        std::error_code Ignored;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, Ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

inline std::string ReadFileBytes(const std::string& Path) {
    std::string Out;
    if (FILE* F = fopen(Path.c_str(), "rb")) {
        char Buf[65536];
        size_t N;
        while ((N = fread(Buf, 1, sizeof Buf, F)) > 0) Out.append(Buf, N);
        fclose(F);
    }
    return Out;
}

inline void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
    if (FILE* F = fopen(Path.c_str(), "wb")) {
        fwrite(Bytes.data(), 1, Bytes.size(), F);
        fclose(F);
    }
}

// Bytes that differ from position to position, so a lost or doubled block shows.
inline std::string Pattern(size_t Size, unsigned Seed = 1) {
    std::string Out(Size, '\0');
    uint32_t X = Seed * 2654435761u + 1;
    for (size_t I = 0; I < Size; ++I) {
        X = X * 1103515245u + 12345u;
        Out[I] = static_cast<char>(X >> 16);
    }
    return Out;
}

}  // namespace sockettest

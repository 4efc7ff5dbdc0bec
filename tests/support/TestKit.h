// Small pieces the test folders share: temporary folders, whole files, the message of what a
// call throws, elapsed and CPU time, the address of a loopback server, a port that refuses, and
// the pump of the thread's queue.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/msg/Messages.h"

namespace varkelo::test {

// The message of what F throws, or "" when it returns.
inline std::string Thrown(const std::function<void()>& F) {
    try {
        F();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "";
}

inline double SecondsSince(std::chrono::steady_clock::time_point Since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

// CPU time of the calling thread (user and kernel), in seconds.
inline double ThreadCpuSeconds() {
#ifdef _WIN32
    FILETIME Created, Exited, Kernel, User;
    if (!GetThreadTimes(GetCurrentThread(), &Created, &Exited, &Kernel, &User)) return 0;
    auto Ticks = [](const FILETIME& T) { return (uint64_t(T.dwHighDateTime) << 32) | T.dwLowDateTime; };
    return static_cast<double>(Ticks(Kernel) + Ticks(User)) / 1e7;  // 100 ns units
#else
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
#endif
}

// A path from UTF-8 bytes, and back: on Windows std::filesystem would take a narrow string in
// the system's code page.
inline std::filesystem::path PathOf(const std::string& Utf8) {
    return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end()));
}
inline std::string Utf8Of(const std::filesystem::path& P) {
    const std::u8string S = P.generic_u8string();
    return std::string(S.begin(), S.end());
}

// The whole file, or "" when it cannot be opened.
inline std::string ReadFile(const std::string& Path) {
    std::ifstream F(PathOf(Path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), {});
}

// Replaces the file's content with Bytes, creating it when missing.
inline void WriteFile(const std::string& Path, const std::string& Bytes) {
    std::ofstream F(PathOf(Path), std::ios::binary | std::ios::trunc);
    F << Bytes;
}

// The names of the entries directly in Folder (links not followed), sorted; for a test that
// watches what a transfer leaves in its folder.
inline std::vector<std::string> EntriesIn(const std::string& Folder) {
    std::vector<std::string> Names;
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(PathOf(Folder), Ec))
        Names.push_back(Utf8Of(E.path().filename()));
    std::sort(Names.begin(), Names.end());
    return Names;
}

#ifndef _WIN32
// While it lives, every write that would grow a file of this process fails with EFBIG, as on
// a full disk (a file size limit of 0, its signal ignored). Files only: pipes and sockets are
// not limited.
class TFullDisk {
public:
    TFullDisk() {
        getrlimit(RLIMIT_FSIZE, &FSaved);
        FHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit None = FSaved;
        None.rlim_cur = 0;
        if (setrlimit(RLIMIT_FSIZE, &None) != 0) throw std::runtime_error("cannot limit the file size");
    }
    ~TFullDisk() {
        setrlimit(RLIMIT_FSIZE, &FSaved);
        signal(SIGXFSZ, FHandler);
    }
    TFullDisk(const TFullDisk&) = delete;
    TFullDisk& operator=(const TFullDisk&) = delete;

private:
    rlimit FSaved{};
    void (*FHandler)(int) = nullptr;
};
#endif

inline std::string LoopbackUrl(uint16_t Port, const std::string& Path = "/") {
    return "http://127.0.0.1:" + std::to_string(Port) + Path;
}

// A fresh folder under Base (the system's temporary folder unless given), removed with everything
// in it. Throws when it cannot be made, so no test runs against a folder that is not its own.
class TTempDir {
public:
    explicit TTempDir(const std::string& Prefix,
                      const std::filesystem::path& Base = std::filesystem::temp_directory_path()) {
#ifdef _WIN32
        // No mkdtemp: a name of this process's, and a count until one is new.
        for (unsigned N = 0;; ++N) {
            std::filesystem::path P =
                Base / PathOf(Prefix + "-" + std::to_string(_getpid()) + "-" + std::to_string(N));
            std::error_code E;
            if (std::filesystem::create_directory(P, E)) {
                FPath = Utf8Of(P);
                break;
            }
            if (E || N == 1000) throw std::runtime_error("cannot make a folder like " + Utf8Of(P));
        }
#else
        std::string Pattern = (Base / (Prefix + "-XXXXXX")).string();
        std::vector<char> Buf(Pattern.begin(), Pattern.end());
        Buf.push_back('\0');
        if (mkdtemp(Buf.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + Pattern);
        FPath = Buf.data();
#endif
    }
    ~TTempDir() {
        std::error_code Ignored;
        std::filesystem::remove_all(PathOf(FPath), Ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const {
        return FPath;
    }
    std::string File(const std::string& Name) const {
        return FPath + "/" + Name;
    }

private:
    std::string FPath;
};

// Pumps the thread's queue as the application's loop does (a wait, then one pass) until Done
// holds or TimeoutMs passes; the bound only keeps a broken build from hanging. Done is asked
// before every wait, so what holds already returns at once. True when Done held.
template <class F>
bool PumpUntil(F Done, int TimeoutMs = 5000) {
    const uint64_t Deadline = GetTickCount64() + static_cast<uint64_t>(std::max(TimeoutMs, 0));
    while (!Done()) {
        const uint64_t Now = GetTickCount64();
        if (Now >= Deadline) return false;
        // Done may change on another thread without waking the queue: look again now and then.
        WaitMessage(static_cast<int>(std::min<uint64_t>(Deadline - Now, 50)));
        ProcessMessages();
    }
    return true;
}

// Pumps for Ms milliseconds, whatever arrives.
inline void PumpFor(int Ms) {
    PumpUntil([] { return false; }, Ms);
}

// A port on 127.0.0.1 held bound and never listened on, so a connection to it is refused, and no
// other program can take the port while this lives (tests/support/RefusingPort.cpp, in
// varkelo_testsupport).
class TRefusingPort {
public:
    TRefusingPort();  // throws when no port can be had
    ~TRefusingPort();
    TRefusingPort(const TRefusingPort&) = delete;
    TRefusingPort& operator=(const TRefusingPort&) = delete;
    uint16_t Port() const { return FPort; }

private:
    uint16_t FPort = 0;
    uintptr_t FSocket = 0;  // the peers' socket (tests/support/PeerSocket.h), set by the constructor
};

}  // namespace varkelo::test

// Small pieces the test folders share: temporary folders, whole files, the message of what a
// call throws, elapsed and CPU time, and the address of a loopback server.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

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

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

// The whole file, or "" when it cannot be opened.
inline std::string ReadFile(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), {});
}

// Replaces the file's content with Bytes, creating it when missing.
inline void WriteFile(const std::string& Path, const std::string& Bytes) {
    std::ofstream F(Path, std::ios::binary | std::ios::trunc);
    F << Bytes;
}

// The names of the entries directly in Folder (links not followed), sorted; for a test that
// watches what a transfer leaves in its folder.
inline std::vector<std::string> EntriesIn(const std::string& Folder) {
    std::vector<std::string> Names;
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Folder, Ec))
        Names.push_back(E.path().filename());
    std::sort(Names.begin(), Names.end());
    return Names;
}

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

inline std::string LoopbackUrl(uint16_t Port, const std::string& Path = "/") {
    return "http://127.0.0.1:" + std::to_string(Port) + Path;
}

// A fresh folder under the system's temporary folder, removed with everything in it. Throws
// when it cannot be made, so no test runs against a folder that is not its own.
class TTempDir {
public:
    explicit TTempDir(const std::string& Prefix) {
        std::string Pattern = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
        std::vector<char> Buf(Pattern.begin(), Pattern.end());
        Buf.push_back('\0');
        if (mkdtemp(Buf.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + Pattern);
        FPath = Buf.data();
    }
    ~TTempDir() {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

}  // namespace varkelo::test

// CaptureFile through the socket component from a peer in a child process, so that the peer's
// own work is not counted:
//   slow: about 1 MiB/s for 5 s, in blocks of a few KiB; CPU time of this process against the
//         wall time (goal: under 2 %)
//   fast: 256 MiB as fast as the peer can send; throughput and CPU time per MiB.
// Usage: capture_bench [slow-seconds] [fast-MiB]
#include "net/socket/AsyncSocket.h"

// POSIX after the component's headers: several of its names are macros there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

double CpuSeconds() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

int Listen(uint16_t& Port) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, 1) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        perror("listen");
        std::exit(1);
    }
    Port = ntohs(A.sin_port);
    return Fd;
}

// The peer: accepts one connection, sends Total bytes in blocks of Block, one block every
// IntervalUs (0: as fast as it can), then closes. Ends on its own within LimitS seconds.
pid_t StartPeer(int ListenFd, int64_t Total, int Block, int64_t IntervalUs, int LimitS) {
    pid_t Pid = fork();
    if (Pid != 0) return Pid;
    alarm(static_cast<unsigned>(LimitS));
    pollfd P{ListenFd, POLLIN, 0};
    if (::poll(&P, 1, 10000) <= 0) _exit(2);
    int Fd = ::accept(ListenFd, nullptr, nullptr);
    if (Fd < 0) _exit(2);
    std::vector<char> Buf(static_cast<size_t>(Block));
    for (size_t I = 0; I < Buf.size(); ++I) Buf[I] = static_cast<char>(I * 131 + 7);
    auto Start = std::chrono::steady_clock::now();
    int64_t Sent = 0;
    for (int64_t N = 0; Sent < Total; ++N) {
        if (IntervalUs > 0) std::this_thread::sleep_until(Start + std::chrono::microseconds(N * IntervalUs));
        size_t Want = static_cast<size_t>(std::min<int64_t>(Block, Total - Sent));
        size_t Done = 0;
        while (Done < Want) {
            ssize_t R = ::send(Fd, Buf.data() + Done, Want - Done, MSG_NOSIGNAL);
            if (R <= 0) _exit(3);
            Done += static_cast<size_t>(R);
        }
        Sent += static_cast<int64_t>(Want);
    }
    ::close(Fd);
    _exit(0);
}

struct TResult {
    double Wall = 0;
    double Cpu = 0;
    int64_t Bytes = 0;
    int Packets = 0;
};

TResult Capture(int64_t Total, int Block, int64_t IntervalUs, const std::string& Path) {
    uint16_t Port = 0;
    int ListenFd = Listen(Port);
    pid_t Peer = StartPeer(ListenFd, Total, Block, IntervalUs, 600);
    ::close(ListenFd);

    TResult R;
    TAsyncSocket S(nullptr);
    S.Host = "127.0.0.1";
    S.Port = Port;
    S.TimeOut = 3600000;  // the updater's setting
    S.ReportLevel = 2;
    S.OnPacketRecvd = [&](TObject*) { ++R.Packets; };
    S.Connect();
    auto Start = std::chrono::steady_clock::now();
    double Cpu = CpuSeconds();
    S.CaptureFile(Path);
    R.Cpu = CpuSeconds() - Cpu;
    R.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    R.Bytes = S.ReceivedBytes;
    S.Disconnect();
    int Status = 0;
    waitpid(Peer, &Status, 0);
    if (R.Bytes != Total || std::filesystem::file_size(Path) != static_cast<uintmax_t>(Total)) {
        std::fprintf(stderr, "short capture: %lld of %lld bytes\n", static_cast<long long>(R.Bytes),
                     static_cast<long long>(Total));
        std::exit(1);
    }
    return R;
}

}  // namespace

int main(int argc, char** argv) {
    const int SlowSeconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int FastMiB = argc > 2 ? std::atoi(argv[2]) : 256;
    signal(SIGPIPE, SIG_IGN);
    std::string Dir =
        (std::filesystem::temp_directory_path() / ("capture-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(Dir);
    const std::string Path = Dir + "/capture.bin";
    const double MiB = 1024.0 * 1024.0;

    std::printf("CaptureFile from a loopback peer process (%u cores)\n", std::thread::hardware_concurrency());
    // About 1 MiB/s in blocks of 4, 16 and 64 KiB: one wake-up per block at most.
    for (int Block : {4096, 16384, 65536}) {
        const int64_t PerSecond = 1 << 20;
        const int64_t IntervalUs = 1000000LL * Block / PerSecond;
        TResult R = Capture(PerSecond * SlowSeconds, Block, IntervalUs, Path);
        std::printf(
            "slow  %2d KiB blocks: %.1f MiB in %.2f s wall, %.3f s CPU = %.2f %% of wall (goal < 2 %%), %d "
            "packets\n",
            Block / 1024, R.Bytes / MiB, R.Wall, R.Cpu, 100.0 * R.Cpu / R.Wall, R.Packets);
    }
    // Full speed.
    TResult R = Capture(static_cast<int64_t>(FastMiB) << 20, 65536, 0, Path);
    std::printf("fast  %d MiB: %.2f s wall, %.0f MiB/s, %.3f s CPU = %.2f ms CPU per MiB, %d packets\n",
                FastMiB, R.Wall, R.Bytes / MiB / R.Wall, R.Cpu, 1000.0 * R.Cpu / (R.Bytes / MiB), R.Packets);
    std::filesystem::remove_all(Dir);
    return 0;
}

// CaptureFile through the socket component from a peer in a child process, so that the peer's
// own work is not counted:
//   slow: about 1 MiB/s for 5 s, in blocks of a few KiB; CPU time of this process against the
//         wall time (goal: under 2 %)
//   fast: 256 MiB as fast as the peer can send; throughput and CPU time per MiB.
// Usage: capture_bench [slow-seconds] [fast-MiB]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/capture/CapturePeer.h"
#include "net/socket/AsyncSocket.h"

namespace {

double CpuSeconds() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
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

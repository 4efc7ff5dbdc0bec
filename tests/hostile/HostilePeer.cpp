#include "tests/hostile/HostilePeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hostile {

namespace {

using TClock = std::chrono::steady_clock;

constexpr int MaxConnections = 64;  // a client that loops for ever still ends
constexpr int StepMs = 20;          // how often a wait looks at the stop flag

int MsLeft(TClock::time_point Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}

std::string Target(int Fd) {
    char Buf[PATH_MAX];
    const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
    ssize_t N = readlink(Link.c_str(), Buf, sizeof Buf - 1);
    return N < 0 ? std::string() : std::string(Buf, static_cast<size_t>(N));
}

}  // namespace

struct TPeer::TImpl {
    std::thread Thread;
    mutable std::mutex Lock;
    std::vector<std::string> Requests;
    bool ResetDone = false;  // only the peer's thread touches it
};

TPeer::TPeer(THandler Handler) : FImpl(std::make_unique<TImpl>()), FHandler(std::move(Handler)) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = 0;
    socklen_t Len = sizeof A;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(FListen, 8) != 0 || getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        throw std::runtime_error("hostile peer: cannot listen on 127.0.0.1");
    FPort = ntohs(A.sin_port);
    FImpl->Thread = std::thread([this] { Loop(); });
}

TPeer::~TPeer() {
    Stop();
}

std::string TPeer::Url(const std::string& Path) const {
    return varkelo::test::LoopbackUrl(FPort, Path);
}

void TPeer::Stop() {
    FStop = true;
    if (FImpl->Thread.joinable()) FImpl->Thread.join();
    if (FListen >= 0) close(FListen);
    FListen = -1;
}

std::string TPeer::Request(int Index) const {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    return Index >= 0 && static_cast<size_t>(Index) < FImpl->Requests.size() ? FImpl->Requests[Index]
                                                                             : std::string();
}

void TPeer::Loop() {
    while (!FStop && FConnections < MaxConnections) {
        pollfd P{FListen, POLLIN, 0};
        if (poll(&P, 1, StepMs) <= 0) continue;
        int Fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0) continue;
        const int Index = FConnections;
        {
            std::lock_guard<std::mutex> G(FImpl->Lock);
            FImpl->Requests.resize(static_cast<size_t>(Index) + 1);
        }
        FImpl->ResetDone = false;
        ++FConnections;
        FHandler(*this, Fd, Index);
        if (FImpl->ResetDone) continue;
        // Graceful: stop sending, take what the client still sends until it closes.
        shutdown(Fd, SHUT_WR);
        const auto Deadline = TClock::now() + std::chrono::seconds(5);
        char Buf[4096];
        while (!FStop && MsLeft(Deadline) > 0) {
            pollfd Q{Fd, POLLIN, 0};
            if (poll(&Q, 1, StepMs) <= 0) continue;
            if (recv(Fd, Buf, sizeof Buf, 0) <= 0) break;
        }
        close(Fd);
    }
}

std::string TPeer::ReadHead(int Fd, int Index, int TimeoutMs) {
    std::string Head;
    const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    char Buf[4096];
    while (!FStop && MsLeft(Deadline) > 0 && Head.size() < 65536 &&
           Head.find("\r\n\r\n") == std::string::npos) {
        pollfd P{Fd, POLLIN, 0};
        if (poll(&P, 1, StepMs) <= 0) continue;
        ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        Head.append(Buf, static_cast<size_t>(N));
    }
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (static_cast<size_t>(Index) < FImpl->Requests.size()) FImpl->Requests[Index] = Head;
    return Head;
}

bool TPeer::Send(int Fd, const char* Data, size_t Size) {
    size_t Done = 0;
    while (Done < Size) {
        if (FStop) return false;
        pollfd P{Fd, POLLOUT, 0};
        int R = poll(&P, 1, StepMs);
        if (R == 0) continue;
        if (R < 0 && errno == EINTR) continue;
        if (R < 0 || (P.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        ssize_t N = send(Fd, Data + Done, Size - Done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

void TPeer::Pause(int Milliseconds) {
    const auto Deadline = TClock::now() + std::chrono::milliseconds(Milliseconds);
    while (!FStop && MsLeft(Deadline) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(StepMs, MsLeft(Deadline))));
}

void TPeer::Reset(int Fd) {
    linger L{1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
    close(Fd);
    FImpl->ResetDone = true;
}

void TPeer::HalfClose(int Fd) {
    shutdown(Fd, SHUT_WR);
}

void TPeer::SmallReceiveBuffer(int Fd) {
    int Bytes = 1024;
    setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Bytes, sizeof Bytes);
}

std::string PseudoRandomBytes(size_t Size, uint64_t Seed) {
    std::string Out(Size, '\0');
    uint64_t X = Seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t I = 0; I < Size; ++I) {
        X ^= X << 13;
        X ^= X >> 7;
        X ^= X << 17;
        Out[I] = static_cast<char>(X >> 24);
    }
    return Out;
}

uint64_t Fnv1a(const std::string& Bytes) {
    uint64_t H = 0xcbf29ce484222325ull;
    for (unsigned char C : Bytes) {
        H ^= C;
        H *= 0x100000001b3ull;
    }
    return H;
}

std::set<int> Descriptors() {
    std::set<int> Out;
    DIR* D = opendir("/proc/self/fd");
    if (!D) return Out;
    const int Own = dirfd(D);
    while (dirent* E = readdir(D)) {
        if (E->d_name[0] < '0' || E->d_name[0] > '9') continue;
        const int Fd = std::stoi(E->d_name);
        if (Fd != Own) Out.insert(Fd);
    }
    closedir(D);
    return Out;
}

int OpenDescriptorCount() {
    return static_cast<int>(Descriptors().size());
}

int DescriptorsOn(const std::string& Path) {
    int N = 0;
    for (int Fd : Descriptors())
        if (Target(Fd) == Path) ++N;
    return N;
}

std::string Inheritable(const std::set<int>& Except) {
    std::string Out;
    for (int Fd : Descriptors()) {
        if (Except.count(Fd)) continue;
        const int Flags = fcntl(Fd, F_GETFD);
        if (Flags >= 0 && !(Flags & FD_CLOEXEC)) Out += std::to_string(Fd) + " -> " + Target(Fd) + "\n";
    }
    return Out;
}

std::string Listening(const std::set<int>& Except) {
    std::string Out;
    for (int Fd : Descriptors()) {
        if (Except.count(Fd)) continue;
        int On = 0;
        socklen_t Len = sizeof On;
        if (getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &On, &Len) == 0 && On)
            Out += std::to_string(Fd) + " -> " + Target(Fd) + "\n";
    }
    return Out;
}

}  // namespace hostile

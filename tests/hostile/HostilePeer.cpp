/*
 * Runs a scripted server on a thread of its own: the constructor listens and starts a loop that
 * takes one connection at a time and hands it to the test's handler, which reads, sends, pauses or
 * resets through the peer's calls. Their waits are cut into short steps that look at the stop
 * flag, so Stop can join the thread even during a long pause or an endless flood. Recorded
 * requests are shared with the test's thread under a lock. The free functions give repeatable
 * bytes, a hash to compare bodies, and counts of open descriptors that show leaks.
 */
#include "tests/hostile/HostilePeer.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

namespace sock = varkelo::test::sock;

namespace {

using TClock = std::chrono::steady_clock;

constexpr int MaxConnections = 64;  // a client that loops for ever still ends
constexpr int StepMs = 20;          // how often a wait looks at the stop flag

// Whole milliseconds, rounded down and never negative: with 0.9 ms to go the deadline already
// counts as reached.
int MsLeft(TClock::time_point Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}

#ifndef _WIN32
std::string Target(int Fd) {
    char Buf[PATH_MAX];
    const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t N = readlink(Link.c_str(), Buf, sizeof Buf - 1);
    return N < 0 ? std::string() : std::string(Buf, static_cast<size_t>(N));
}
#endif

// One wait of at most StepMs for Fd, so that the caller looks at the stop flag between waits.
bool Ready(TSocket Fd, bool Write, bool* Broken = nullptr) {
    sock::TWait W{Fd, Write};
    const int R = sock::Wait(&W, 1, StepMs);
    if (Broken) *Broken = R < 0 || W.Broken;
    // A failed wait also counts as ready, so the caller goes on to its socket call and meets the
    // error there instead of waiting again.
    return R != 0;
}

}  // namespace

struct TPeer::TImpl {
    std::thread Thread;
    mutable std::mutex Lock;
    std::vector<std::string> Requests;
    bool ResetDone = false;  // only the peer's thread touches it
};

TPeer::TPeer(THandler Handler) : FImpl(std::make_unique<TImpl>()), FHandler(std::move(Handler)) {
    // Listening comes before the thread starts, so a client can connect as soon as the constructor
    // returns.
    FListen = sock::Listen(8, FPort);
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
    // The thread is joined before the listener is closed, because Loop still waits on it. A second
    // call, such as the destructor's after a test's own, finds nothing left to do.
    if (FImpl->Thread.joinable()) FImpl->Thread.join();
    if (FListen != sock::NoSocket) sock::Close(FListen);
    FListen = sock::NoSocket;
}

std::string TPeer::Request(int Index) const {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    return Index >= 0 && static_cast<size_t>(Index) < FImpl->Requests.size() ? FImpl->Requests[Index]
                                                                             : std::string();
}

void TPeer::Loop() {
    while (!FStop && FConnections < MaxConnections) {
        if (!Ready(FListen, false)) continue;
        TSocket Fd = sock::Accept(FListen);
        if (Fd == sock::NoSocket) continue;
        sock::SetNonBlocking(Fd);  // a send never blocks past a look at the stop flag
        const int Index = FConnections;
        {
            std::lock_guard<std::mutex> G(FImpl->Lock);
            // The slot exists before the handler runs, so ReadHead has a place to record the
            // request.
            FImpl->Requests.resize(static_cast<size_t>(Index) + 1);
        }
        FImpl->ResetDone = false;
        ++FConnections;
        FHandler(*this, Fd, Index);
        // After a reset Fd is already closed and its number may be in use again, so it must not be
        // touched.
        if (FImpl->ResetDone) continue;
        // Graceful: stop sending, take what the client still sends until it closes.
        sock::ShutdownSend(Fd);
        // Closing a TCP socket with unread input can send a reset and destroy an answer still on
        // its way, so input is drained first, for five seconds at most.
        const auto Deadline = TClock::now() + std::chrono::seconds(5);
        char Buf[4096];
        while (!FStop && MsLeft(Deadline) > 0) {
            if (!Ready(Fd, false)) continue;
            if (sock::Receive(Fd, Buf, sizeof Buf) <= 0) break;
        }
        sock::Close(Fd);
    }
}

// Returns whatever came before the blank line, a close, the time-out or the stop, so the head may
// be partial or carry bytes after its end. The size is checked before each receive: at most 65535
// + 4096 = 69631 bytes.
std::string TPeer::ReadHead(TSocket Fd, int Index, int TimeoutMs) {
    std::string Head;
    const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    char Buf[4096];
    while (!FStop && MsLeft(Deadline) > 0 && Head.size() < 65536 &&
           Head.find("\r\n\r\n") == std::string::npos) {
        if (!Ready(Fd, false)) continue;
        const long N = sock::Receive(Fd, Buf, sizeof Buf);
        if (N <= 0) break;
        Head.append(Buf, static_cast<size_t>(N));
    }
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (static_cast<size_t>(Index) < FImpl->Requests.size()) FImpl->Requests[Index] = Head;
    return Head;
}

// True only once the socket has taken every byte. A client that stops reading holds this loop
// until the stop flag or a broken connection ends it with false, which is also how endless
// handlers finish.
bool TPeer::Send(TSocket Fd, const char* Data, size_t Size) {
    size_t Done = 0;
    while (Done < Size) {
        if (FStop) return false;
        bool Broken = false;
        if (!Ready(Fd, true, &Broken)) continue;
        if (Broken) return false;
        const long N = sock::Send(Fd, Data + Done, Size - Done);
        // Nothing was taken, so the same bytes are offered again.
        if (N < 0 && (sock::WouldBlock() || sock::WasInterrupted())) continue;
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

void TPeer::Reset(TSocket Fd) {
    sock::CloseWithReset(Fd);
    FImpl->ResetDone = true;
}

void TPeer::HalfClose(TSocket Fd) {
    sock::ShutdownSend(Fd);
}

void TPeer::SmallReceiveBuffer(TSocket Fd) {
    sock::SetReceiveBuffer(Fd, 1024);
}

std::string PseudoRandomBytes(size_t Size, uint64_t Seed) {
    std::string Out(Size, '\0');
    // A xorshift state of zero would stay zero for ever; adding 1 lets seed 0 work too.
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
    // Bytes must be unsigned: a signed 0xff would be widened to all ones and flip the upper bits
    // of the hash as well.
    for (unsigned char C : Bytes) {
        H ^= C;
        H *= 0x100000001b3ull;
    }
    return H;
}

#ifndef _WIN32
std::set<int> Descriptors() {
    std::set<int> Out;
    DIR* D = opendir("/proc/self/fd");
    if (!D) return Out;
    const int Own = dirfd(D);
    while (dirent* E = readdir(D)) {
        if (E->d_name[0] < '0' || E->d_name[0] > '9') continue;
        const int Fd = std::stoi(E->d_name);
        // The descriptor of this listing is left out, as it is closed before the caller sees the
        // set.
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
        // The query fails on descriptors that are not sockets, which skips them.
        if (getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &On, &Len) == 0 && On)
            Out += std::to_string(Fd) + " -> " + Target(Fd) + "\n";
    }
    return Out;
}

#endif

#ifdef _WIN32
int OpenDescriptorCount() {
    DWORD N = 0;
    GetProcessHandleCount(GetCurrentProcess(), &N);
    return static_cast<int>(N);
}

// Asks for the file with no sharing: a sharing violation means some handle still has it open. The
// answer is therefore 1 for one or more handles, and 0 for any other outcome, a missing file
// included.
int DescriptorsOn(const std::string& Path) {
    const std::wstring Wide = std::filesystem::path(std::u8string(Path.begin(), Path.end())).wstring();
    HANDLE H =
        CreateFileW(Wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H != INVALID_HANDLE_VALUE) {
        CloseHandle(H);
        return 0;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
}

#endif

}  // namespace hostile

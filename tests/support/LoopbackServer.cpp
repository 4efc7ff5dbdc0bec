#include "tests/support/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/TestKit.h"

namespace varkelo::test {

namespace {

using TClock = std::chrono::steady_clock;

constexpr int MaxConnections = 256;  // a client that loops forever still ends
constexpr int CloseDrainMs = 5000;   // how long Close waits for the peer's own close
constexpr int HoldLimitMs = 120000;  // Hold ends by itself after this
constexpr size_t ReadChunk = 64 * 1024;

int MsLeft(TClock::time_point Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(std::min<long long>(Left, 1000000));
}

char Lower(char C) {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

// The Content-Length a request head announces, or 0.
size_t AnnouncedLength(const std::string& Head) {
    std::string L(Head.size(), '\0');
    std::transform(Head.begin(), Head.end(), L.begin(), Lower);
    size_t At = L.find("\ncontent-length:");
    if (At == std::string::npos) return 0;
    At += 16;
    while (At < L.size() && (L[At] == ' ' || L[At] == '\t')) ++At;
    size_t N = 0;
    while (At < L.size() && L[At] >= '0' && L[At] <= '9' && N < (1u << 30))
        N = N * 10 + size_t(L[At++] - '0');
    return N;
}

}  // namespace

TStep TStep::Send(std::string Bytes) {
    return {TKind::Send, std::move(Bytes), 0};
}
TStep TStep::Pause(int Milliseconds) {
    return {TKind::Pause, {}, Milliseconds};
}
TStep TStep::ReadUntil(std::string Text) {
    return {TKind::ReadUntil, std::move(Text), 0};
}
TStep TStep::ReadBytes(int Count) {
    return {TKind::ReadBytes, {}, Count};
}
TStep TStep::ReadRequest() {
    return {TKind::ReadRequest, {}, 0};
}
TStep TStep::Close() {
    return {TKind::Close, {}, 0};
}
TStep TStep::Reset() {
    return {TKind::Reset, {}, 0};
}
TStep TStep::Hold() {
    return {TKind::Hold, {}, 0};
}

struct TConnection {
    int Fd = -1;
    std::string Received;     // guarded by TImpl::Lock
    bool Finished = false;    // guarded by TImpl::Lock
    bool PeerClosed = false;  // only the connection's thread touches it
    std::thread Thread;
};

struct TLoopbackServer::TImpl {
    std::vector<TScript> Scripts;
    int ReadLimitMs = 10000;
    int ListenFd = -1;
    int StopFd = -1;  // eventfd, readable once Stop was called
    uint16_t Port = 0;
    std::thread Acceptor;
    mutable std::mutex Lock;
    mutable std::condition_variable Changed;
    std::vector<std::unique_ptr<TConnection>> Conns;
    bool Stopped = false;

    void AcceptLoop();
    void Serve(TConnection& C, const TScript& Script);

    // Waits until Fd is ready for Events or the server stops; false on stop or time-out.
    bool WaitFor(int Fd, short Events, int TimeoutMs) {
        pollfd P[2] = {{Fd, Events, 0}, {StopFd, POLLIN, 0}};
        int R;
        do R = poll(P, 2, TimeoutMs);
        while (R < 0 && errno == EINTR);
        if (R <= 0 || (P[1].revents & POLLIN)) return false;
        return (P[0].revents & (Events | POLLHUP | POLLERR)) != 0;
    }

    // One receive into the record; false when the peer has closed or on an error.
    bool ReceiveOnce(TConnection& C) {
        char Buf[ReadChunk];
        ssize_t N;
        do N = recv(C.Fd, Buf, sizeof Buf, 0);
        while (N < 0 && errno == EINTR);
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (N <= 0) {
            C.PeerClosed = true;
            return false;
        }
        std::lock_guard<std::mutex> G(Lock);
        C.Received.append(Buf, static_cast<size_t>(N));
        return true;
    }

    size_t ReceivedSize(const TConnection& C) const {
        std::lock_guard<std::mutex> G(Lock);
        return C.Received.size();
    }
    std::string ReceivedCopy(const TConnection& C) const {
        std::lock_guard<std::mutex> G(Lock);
        return C.Received;
    }

    // Reads until Done(everything received) holds; gives up after ReadLimitMs without data,
    // when the peer closes or when the server stops.
    template <class TPred>
    void ReadUntilDone(TConnection& C, TPred Done) {
        while (!Done(ReceivedCopy(C))) {
            if (C.PeerClosed) return;
            if (!WaitFor(C.Fd, POLLIN, ReadLimitMs)) return;
            if (!ReceiveOnce(C)) return;
        }
    }

    // Sleeps for Ms (or until stopped), recording what arrives meanwhile.
    void PauseFor(TConnection& C, int Ms) {
        auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
        while (MsLeft(Deadline) > 0) {
            if (C.PeerClosed) {
                pollfd P = {StopFd, POLLIN, 0};
                if (poll(&P, 1, MsLeft(Deadline)) != 0) return;
                continue;
            }
            if (WaitFor(C.Fd, POLLIN, MsLeft(Deadline)))
                ReceiveOnce(C);
            else if (IsStopped())
                return;
        }
    }

    // Reads until the peer closes, the server stops or Ms pass.
    void Drain(TConnection& C, int Ms) {
        auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
        while (!C.PeerClosed && MsLeft(Deadline) > 0) {
            if (!WaitFor(C.Fd, POLLIN, MsLeft(Deadline))) return;
            if (!ReceiveOnce(C)) return;
        }
    }

    void SendAll(TConnection& C, const std::string& Bytes) {
        size_t Off = 0;
        while (Off < Bytes.size()) {
            ssize_t N = send(C.Fd, Bytes.data() + Off, Bytes.size() - Off, MSG_NOSIGNAL);
            if (N > 0) {
                Off += static_cast<size_t>(N);
                continue;
            }
            if (N < 0 && errno == EINTR) continue;
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(C.Fd, POLLOUT, ReadLimitMs)) return;
                continue;
            }
            return;  // the peer is gone; the script goes on to its close
        }
    }

    bool IsStopped() const {
        std::lock_guard<std::mutex> G(Lock);
        return Stopped;
    }
};

void TLoopbackServer::TImpl::AcceptLoop() {
    for (;;) {
        if (!WaitFor(ListenFd, POLLIN, -1)) return;
        int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (Fd < 0) continue;
        std::lock_guard<std::mutex> G(Lock);
        if (Stopped || Conns.size() >= size_t(MaxConnections)) {
            close(Fd);
            continue;
        }
        auto C = std::make_unique<TConnection>();
        C->Fd = Fd;
        static const TScript NoSteps;
        const TScript& Script =
            Scripts.empty() ? NoSteps : Scripts[std::min(Conns.size(), Scripts.size() - 1)];
        TConnection* Raw = C.get();
        Conns.push_back(std::move(C));
        Raw->Thread = std::thread([this, Raw, &Script] { Serve(*Raw, Script); });
        Changed.notify_all();
    }
}

void TLoopbackServer::TImpl::Serve(TConnection& C, const TScript& Script) {
    bool Closed = false;  // the script ended the connection itself
    for (const TStep& S : Script) {
        if (S.Kind == TStep::TKind::Close) break;
        if (S.Kind == TStep::TKind::Reset) {
            linger L = {1, 0};
            setsockopt(C.Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
            close(C.Fd);
            Closed = true;
            break;
        }
        if (S.Kind == TStep::TKind::Hold) {
            Drain(C, HoldLimitMs);
            break;
        }
        size_t Start = ReceivedSize(C);  // where this step began in the record
        switch (S.Kind) {
            case TStep::TKind::Send:
                SendAll(C, S.Bytes);
                break;
            case TStep::TKind::Pause:
                PauseFor(C, S.Count);
                break;
            case TStep::TKind::ReadUntil:
                ReadUntilDone(C, [&](const std::string& R) { return R.find(S.Bytes) != std::string::npos; });
                break;
            case TStep::TKind::ReadBytes:
                ReadUntilDone(C, [&](const std::string& R) { return R.size() >= Start + size_t(S.Count); });
                break;
            case TStep::TKind::ReadRequest: {
                size_t BodyEnd = std::string::npos;
                ReadUntilDone(C, [&](const std::string& R) {
                    if (BodyEnd == std::string::npos) {
                        size_t A = R.find("\r\n\r\n", Start), B = R.find("\n\n", Start);
                        size_t HeadEnd =
                            std::min(A == std::string::npos ? A : A + 4, B == std::string::npos ? B : B + 2);
                        if (HeadEnd == std::string::npos) return false;
                        BodyEnd = HeadEnd + AnnouncedLength(R.substr(Start, HeadEnd - Start));
                    }
                    return R.size() >= BodyEnd;
                });
                break;
            }
            default:
                break;
        }
    }
    if (!Closed) {
        shutdown(C.Fd, SHUT_WR);
        Drain(C, CloseDrainMs);
        close(C.Fd);
    }
    C.Fd = -1;
    std::lock_guard<std::mutex> G(Lock);
    C.Finished = true;
    Changed.notify_all();
}

TLoopbackServer::TLoopbackServer(std::vector<TScript> Scripts, int ReadLimitMs)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->Scripts = std::move(Scripts);
    FImpl->ReadLimitMs = ReadLimitMs;
    FImpl->StopFd = eventfd(0, EFD_CLOEXEC);
    FImpl->ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FImpl->StopFd < 0 || FImpl->ListenFd < 0) throw std::runtime_error("loopback server: no descriptors");
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = 0;
    socklen_t Len = sizeof A;
    if (bind(FImpl->ListenFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(FImpl->ListenFd, 64) != 0 ||
        getsockname(FImpl->ListenFd, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
    FImpl->Port = ntohs(A.sin_port);
    FImpl->Acceptor = std::thread([this] { FImpl->AcceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() {
    Stop();
    close(FImpl->ListenFd);
    close(FImpl->StopFd);
}

uint16_t TLoopbackServer::Port() const {
    return FImpl->Port;
}

void TLoopbackServer::Stop() {
    {
        std::lock_guard<std::mutex> G(FImpl->Lock);
        if (FImpl->Stopped) return;
        FImpl->Stopped = true;
    }
    uint64_t One = 1;
    ssize_t W = write(FImpl->StopFd, &One, sizeof One);
    (void)W;
    if (FImpl->Acceptor.joinable()) FImpl->Acceptor.join();
    // No new connection can appear now: the acceptor is gone.
    for (auto& C : FImpl->Conns)
        if (C->Thread.joinable()) C->Thread.join();
}

int TLoopbackServer::Connections() const {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    return static_cast<int>(FImpl->Conns.size());
}

std::string TLoopbackServer::Received(int Index) const {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (Index < 0 || size_t(Index) >= FImpl->Conns.size()) return {};
    return FImpl->Conns[size_t(Index)]->Received;
}

bool TLoopbackServer::Finished(int Index) const {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (Index < 0 || size_t(Index) >= FImpl->Conns.size()) return false;
    return FImpl->Conns[size_t(Index)]->Finished;
}

bool TLoopbackServer::WaitConnections(int Count, int TimeoutMs) const {
    std::unique_lock<std::mutex> G(FImpl->Lock);
    return FImpl->Changed.wait_for(G, std::chrono::milliseconds(TimeoutMs),
                                   [&] { return FImpl->Conns.size() >= size_t(Count); });
}

bool TLoopbackServer::WaitFinished(int Index, int TimeoutMs) const {
    std::unique_lock<std::mutex> G(FImpl->Lock);
    return FImpl->Changed.wait_for(G, std::chrono::milliseconds(TimeoutMs), [&] {
        return Index >= 0 && size_t(Index) < FImpl->Conns.size() && FImpl->Conns[size_t(Index)]->Finished;
    });
}

}  // namespace varkelo::test

namespace varkelo::test {

TStuckListener::TStuckListener() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        listen(FListen, 0) != 0 || getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        throw std::runtime_error("stuck listener: cannot listen on 127.0.0.1");
    FPort = ntohs(A.sin_port);
    FFirst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFirst < 0 || connect(FFirst, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
        throw std::runtime_error("stuck listener: the first connection failed");
}

TStuckListener::~TStuckListener() {
    if (FFirst >= 0) close(FFirst);
    if (FListen >= 0) close(FListen);
}

TScript Answer(const std::string& Reply) {
    return {TStep::ReadRequest(), TStep::Send(Reply), TStep::Close()};
}

std::string Url(const TLoopbackServer& Server, const std::string& Path) {
    return LoopbackUrl(Server.Port(), Path);
}

}  // namespace varkelo::test

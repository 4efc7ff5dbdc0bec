/*
 * Plays scripted TCP conversations for tests. An acceptor thread gives each connection it takes a
 * thread of its own, which walks through the script's steps on a non-blocking socket. The waits
 * all go through a socket wait that also watches StopWake, so one signal from Stop ends them
 * together. The test's thread meets the others in Conns, Received, Finished and Stopped, which are
 * guarded by one Lock, and Changed wakes it when a connection appears or finishes. Stop joins the
 * acceptor before the connection threads, so the list no longer grows while it is walked.
 */
#include "tests/support/LoopbackServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/PeerSocket.h"
#include "tests/support/TestKit.h"

namespace varkelo::test {

namespace {

using sock::TSocket;
using TClock = std::chrono::steady_clock;

constexpr int MaxConnections = 256;  // a client that loops forever still ends
constexpr int CloseDrainMs = 5000;   // how long Close waits for the peer's own close
constexpr int HoldLimitMs = 120000;  // Hold ends by itself after this
constexpr size_t ReadChunk = 64 * 1024;

// Rounds down, so 0.9 ms left counts as 0 and ends the caller's loop. The cap is applied before
// narrowing to int; PauseFor measures again after each wait, so a longer pause simply takes
// several rounds.
int MsLeft(TClock::time_point Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(std::min<long long>(Left, 1000000));
}

// ASCII only and independent of the locale; bytes outside A to Z pass through unchanged.
char Lower(char C) {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

// The Content-Length a request head announces, or 0.
size_t AnnouncedLength(const std::string& Head) {
    std::string L(Head.size(), '\0');
    std::transform(Head.begin(), Head.end(), L.begin(), Lower);
    // The leading line feed ties the name to the start of a line, so "X-Content-Length:" does not
    // match. Its 16 characters are what At skips below.
    size_t At = L.find("\ncontent-length:");
    if (At == std::string::npos) return 0;
    At += 16;
    while (At < L.size() && (L[At] == ' ' || L[At] == '\t')) ++At;
    size_t N = 0;
    // Stops at the first character that is no digit, or once N has reached 2^30. "3\r" gives 3; a
    // value without digits gives 0.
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

// Owned through a unique_ptr in Conns, so its address stays the same when the vector grows; the
// serving thread holds a reference to it throughout.
struct TConnection {
    TSocket Fd = sock::NoSocket;
    std::string Received;     // guarded by TImpl::Lock
    bool Finished = false;    // guarded by TImpl::Lock
    bool PeerClosed = false;  // only the connection's thread touches it
    std::thread Thread;
};

// Scripts, ReadLimitMs, ListenFd, StopWake and Port are set before the acceptor starts and stay
// unchanged while threads run, so these read them without Lock. Conns and Stopped change under it.
struct TLoopbackServer::TImpl {
    std::vector<TScript> Scripts;
    int ReadLimitMs = 10000;
    TSocket ListenFd = sock::NoSocket;
    std::unique_ptr<sock::TWakeUp> StopWake;  // readable once Stop was called
    uint16_t Port = 0;
    std::thread Acceptor;
    mutable std::mutex Lock;
    mutable std::condition_variable Changed;
    std::vector<std::unique_ptr<TConnection>> Conns;
    bool Stopped = false;

    void AcceptLoop();
    void Serve(TConnection& C, const TScript& Script);

    // Waits until Fd is ready (for writing when Write) or the server stops; false on stop or
    // time-out.
    bool WaitFor(TSocket Fd, bool Write, int TimeoutMs) {
        sock::TWait W[2] = {{Fd, Write}, {StopWake->Socket(), false}};
        // A stop wins over a ready socket: when both are signalled the answer is false, and data
        // that has just arrived stays unread.
        if (sock::Wait(W, 2, TimeoutMs) <= 0 || W[1].Ready) return false;
        return W[0].Ready;
    }

    // One receive into the record; false when the peer has closed or on an error.
    bool ReceiveOnce(TConnection& C) {
        char Buf[ReadChunk];
        long N;
        do N = sock::Receive(C.Fd, Buf, sizeof Buf);
        while (N < 0 && sock::WasInterrupted());
        // Nothing to read after all is no failure: the record is unchanged and the caller waits
        // again.
        if (N < 0 && sock::WouldBlock()) return true;
        // Zero is the peer's orderly close, a negative value an error. Both set PeerClosed, so
        // that later steps do not wait for this peer again.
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
    // A copy, so that a predicate can search it without holding Lock.
    std::string ReceivedCopy(const TConnection& C) const {
        std::lock_guard<std::mutex> G(Lock);
        return C.Received;
    }

    // Reads until Done(everything received) holds; gives up after ReadLimitMs without data,
    // when the peer closes or when the server stops.
    template <class TPred>
    void ReadUntilDone(TConnection& C, TPred Done) {
        // The record is tested before any read, so text that came during an earlier step satisfies
        // this one at once. The limit starts anew with each piece: with 10000 ms, a peer sending
        // one byte every 9 s is never given up. Giving up is not reported; the script goes on to
        // its next step.
        while (!Done(ReceivedCopy(C))) {
            if (C.PeerClosed) return;
            if (!WaitFor(C.Fd, false, ReadLimitMs)) return;
            if (!ReceiveOnce(C)) return;
        }
    }

    // Sleeps for Ms (or until stopped), recording what arrives meanwhile.
    void PauseFor(TConnection& C, int Ms) {
        auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
        while (MsLeft(Deadline) > 0) {
            // A closed socket stays readable, so waiting on it would return at once and spin until
            // the deadline. From here on only the stop signal is watched.
            if (C.PeerClosed) {
                sock::TWait W{StopWake->Socket(), false};
                if (sock::Wait(&W, 1, MsLeft(Deadline)) != 0) return;
                continue;
            }
            if (WaitFor(C.Fd, false, MsLeft(Deadline)))
                ReceiveOnce(C);
            else if (IsStopped())
                return;
        }
    }

    // Reads until the peer closes, the server stops or Ms pass.
    void Drain(TConnection& C, int Ms) {
        // One deadline for the whole drain, unlike ReadUntilDone: a peer that keeps sending cannot
        // extend it.
        auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
        while (!C.PeerClosed && MsLeft(Deadline) > 0) {
            if (!WaitFor(C.Fd, false, MsLeft(Deadline))) return;
            if (!ReceiveOnce(C)) return;
        }
    }

    void SendAll(TConnection& C, const std::string& Bytes) {
        size_t Off = 0;
        while (Off < Bytes.size()) {
            const long N = sock::Send(C.Fd, Bytes.data() + Off, Bytes.size() - Off);
            if (N > 0) {
                // A send may take only part: if 4 of 10 bytes go out, the next call starts at
                // offset 4.
                Off += static_cast<size_t>(N);
                continue;
            }
            if (N < 0 && sock::WasInterrupted()) continue;
            if (N < 0 && sock::WouldBlock()) {
                if (!WaitFor(C.Fd, true, ReadLimitMs)) return;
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
        // False ends the acceptor for good, hence -1 in place of a time limit.
        if (!WaitFor(ListenFd, false, -1)) return;
        TSocket Fd = sock::Accept(ListenFd);
        if (Fd == sock::NoSocket) continue;
        // With non-blocking sockets a thread sleeps only in a wait that a stop can end, not inside
        // a send or receive.
        sock::SetNonBlocking(Fd);
        std::lock_guard<std::mutex> G(Lock);
        // Checked under Lock, so no connection is added once Stop has set the flag. One beyond the
        // maximum is closed at once and not counted.
        if (Stopped || Conns.size() >= size_t(MaxConnections)) {
            sock::Close(Fd);
            continue;
        }
        auto C = std::make_unique<TConnection>();
        C->Fd = Fd;
        static const TScript NoSteps;
        // Conns does not hold the new connection yet, so its size is the new index. With two
        // scripts, connections 0, 1, 2 and 3 run scripts 0, 1, 1 and 1.
        const TScript& Script =
            Scripts.empty() ? NoSteps : Scripts[std::min(Conns.size(), Scripts.size() - 1)];
        TConnection* Raw = C.get();
        Conns.push_back(std::move(C));
        // Lock is still held, so the new thread can start but waits at its first use of the
        // record. Script refers to an element of Scripts or to the static NoSteps, both of which
        // outlive the thread.
        Raw->Thread = std::thread([this, Raw, &Script] { Serve(*Raw, Script); });
        Changed.notify_all();
    }
}

void TLoopbackServer::TImpl::Serve(TConnection& C, const TScript& Script) {
    bool Closed = false;  // the script ended the connection itself
    for (const TStep& S : Script) {
        if (S.Kind == TStep::TKind::Close) break;
        if (S.Kind == TStep::TKind::Reset) {
            sock::CloseWithReset(C.Fd);
            Closed = true;
            break;
        }
        if (S.Kind == TStep::TKind::Hold) {
            Drain(C, HoldLimitMs);
            break;
        }
        // ReadBytes and ReadRequest count from here: with 5 bytes recorded, ReadBytes(3) waits for
        // 8. ReadUntil searches the whole record instead.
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
                // Kept between calls of the predicate, so the head is parsed once and later calls
                // only compare sizes. A 38-byte head announcing 3 body bytes gives 41 when Start
                // is 0.
                size_t BodyEnd = std::string::npos;
                ReadUntilDone(C, [&](const std::string& R) {
                    if (BodyEnd == std::string::npos) {
                        size_t A = R.find("\r\n\r\n", Start), B = R.find("\n\n", Start);
                        // npos is the largest size_t, so min picks whichever ending was found, or
                        // the earlier of two.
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
        // The peer sees the end of the stream after the last byte sent. Closing with unread input
        // could make TCP send a reset and lose the answer on its way, so the input is drained
        // first.
        sock::ShutdownSend(C.Fd);
        Drain(C, CloseDrainMs);
        sock::Close(C.Fd);
    }
    C.Fd = sock::NoSocket;
    std::lock_guard<std::mutex> G(Lock);
    // Set after the socket is closed, so a test woken by WaitFinished can rely on that.
    C.Finished = true;
    Changed.notify_all();
}

TLoopbackServer::TLoopbackServer(std::vector<TScript> Scripts, int ReadLimitMs)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->Scripts = std::move(Scripts);
    FImpl->ReadLimitMs = ReadLimitMs;
    FImpl->StopWake = std::make_unique<sock::TWakeUp>();
    FImpl->ListenFd = sock::Listen(64, FImpl->Port);
    sock::SetNonBlocking(FImpl->ListenFd);
    // Started last, because the acceptor reads the fields set above.
    FImpl->Acceptor = std::thread([this] { FImpl->AcceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() {
    Stop();
    // Only after Stop, since the acceptor waits on this socket until it is joined. Until then the
    // port stays taken, even on a stopped server.
    sock::Close(FImpl->ListenFd);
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
    // Signalled and joined without Lock: the connection threads need it to record bytes and to
    // finish, so holding it here would deadlock.
    FImpl->StopWake->Signal();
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

// An index not accepted yet is no error: the wait covers both its arrival and its finish.
bool TLoopbackServer::WaitFinished(int Index, int TimeoutMs) const {
    std::unique_lock<std::mutex> G(FImpl->Lock);
    return FImpl->Changed.wait_for(G, std::chrono::milliseconds(TimeoutMs), [&] {
        return Index >= 0 && size_t(Index) < FImpl->Conns.size() && FImpl->Conns[size_t(Index)]->Finished;
    });
}

}  // namespace varkelo::test

namespace varkelo::test {

uint16_t UnusedLoopbackPort() {
    // Bound and listening for a moment, then released: the port is free, and nobody else was
    // given it while it was ours.
    uint16_t Port = 0;
    sock::Close(sock::Listen(1, Port));
    return Port;
}

TStuckListener::TStuckListener() {
    FListen = sock::Listen(0, FPort);
    // Nobody accepts this connection, so it stays in the listener's queue and takes up the room
    // there. Listen must have filled in FPort first.
    FFirst = sock::Connect(FPort);
    if (FFirst == sock::NoSocket) throw std::runtime_error("stuck listener: the first connection failed");
}

TStuckListener::~TStuckListener() {
    if (FFirst != sock::NoSocket) sock::Close(FFirst);
    if (FListen != sock::NoSocket) sock::Close(FListen);
}

// Reply goes out exactly as given, so it must bring its own status line and headers.
TScript Answer(const std::string& Reply) {
    return {TStep::ReadRequest(), TStep::Send(Reply), TStep::Close()};
}

std::string Url(const TLoopbackServer& Server, const std::string& Path) {
    return LoopbackUrl(Server.Port(), Path);
}

}  // namespace varkelo::test

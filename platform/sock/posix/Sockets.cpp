// Sockets over non-blocking POSIX descriptors, their notifications through the msg layer.
// Winsock2.h comes first: several of its names are macros in the POSIX headers, which are
// captured below and then undefined.
// clang-format off
#include "platform/sock/posix/Winsock2.h"  // before the POSIX headers, whose macros share its names
// clang-format on

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/msg/posix/Queue.h"
#include "platform/sock/posix/WinsockPosix.h"

namespace {
// The POSIX values of the three constants that the winsock names redefine. They are taken here,
// before the #undef lines below remove the macros; later code passes these to the kernel and
// compares caller arguments with the winsock ones.
constexpr int PosixAfInet = AF_INET;
constexpr int PosixSolSocket = SOL_SOCKET;
constexpr int PosixSoLinger = SO_LINGER;
}  // namespace
#undef AF_INET
#undef SOL_SOCKET
#undef SO_LINGER
#undef SOMAXCONN
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_NONE
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace winsock {

namespace {

// A handle is the descriptor number itself, so 65534 is the highest descriptor that can become a
// socket.
constexpr SOCKET HandleLimit = 0xFFFF;  // handles must fit in 16 bits, 0xFFFF meaning none
// The mask of bits WSAAsyncSelect accepts. FD_OOB is accepted, but no poll condition is watched
// for it.
constexpr long AllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// Set on failure and left alone on success, so it means something only right after a call has
// reported an error.
thread_local int LastError = 0;

// Records the error and yields the failure value in one step, so int-returning calls can write
// return Fail(...). Calls that return a SOCKET set LastError themselves.
int Fail(int Error) {
    LastError = Error;
    return SOCKET_ERROR;
}

// A socket starts Fresh, or Connected when it comes from accept. listen makes it Listening;
// connect moves it to Connecting, Connected or Failed, and OnReady settles Connecting into one of
// the last two. The state decides which poll events are watched and how readiness is read.
enum class TState { Fresh, Connecting, Connected, Failed, Listening };

// One open socket. Fields are read and written under TableLock, except in the copies that
// closesocket and WSACleanup take out of the table before closing.
struct TEntry {
    int Fd = -1;
    // Tells apart two sockets that got the same descriptor number one after the other. Callbacks
    // and queued messages carry it with the handle, so those meant for the closed socket do not
    // reach its successor.
    uint64_t Generation = 0;
    TState State = TState::Fresh;
    // WSAAsyncSelect
    HWND Window = nullptr;
    UINT Msg = 0;
    long Events = 0;
    TSourceId Source = 0;  // 0: none
    // The queue of the thread that registered the source; DropSource uses it to remove the source
    // on that same thread.
    TQueueHandle Queue = nullptr;
    // The poll events last requested for the source. Rewatch compares against it so that an
    // unchanged set costs no call.
    short Watched = 0;
    // Re-enabling: a notification once posted waits for its re-enabling call.
    bool ReadEnabled = true;    // recv
    bool AcceptEnabled = true;  // accept
    bool WriteArmed = false;    // after connect/accept, and after send would block
    bool CloseSeen = false;     // FD_CLOSE comes once
    bool ResetSeen = false;     // recv keeps answering WSAECONNRESET
};

// A notification copied out of its entry, so that it can be posted after the lock is released,
// when the entry may already be gone.
struct TPost {
    HWND Window;
    UINT Msg;
    SOCKET S;
    uint64_t Generation;
    long Event;
    int Error;
};

// The socket table. msg calls are made outside the lock: the msg layer runs our checks
// and callbacks under its own locks, so holding ours across its calls could deadlock.
std::mutex TableLock;
std::unordered_map<SOCKET, TEntry>& Table() {
    static auto* T = new std::unordered_map<SOCKET, TEntry>;  // outlives late callers at exit
    return *T;
}
// Guarded by TableLock, as is StartCount. It only grows, so a generation is not handed out twice.
uint64_t NextGeneration = 1;
int StartCount = 0;

// The caller must hold TableLock. The pointer stays good only until the entry is erased, so it
// must not be kept once the lock is released.
TEntry* Find(SOCKET S) {
    auto It = Table().find(S);
    return It == Table().end() ? nullptr : &It->second;
}

TEntry* Find(SOCKET S, uint64_t Generation) {
    TEntry* E = Find(S);
    return E && E->Generation == Generation ? E : nullptr;
}

// The check handed to the msg layer with each posted message. It takes TableLock itself, and that
// mutex is not recursive, so it must not run while this thread holds the lock.
bool Alive(SOCKET S, uint64_t Generation) {
    std::lock_guard<std::mutex> G(TableLock);
    return Find(S, Generation) != nullptr;
}

// Derives the poll events from the entry alone. A condition already notified is left out until its
// re-enabling call; otherwise poll would report the same readiness again and again. Example:
// Events = FD_READ | FD_WRITE on a Connected socket with ReadEnabled true and WriteArmed false
// gives just POLLIN.
short Wanted(const TEntry& E) {
    if (!E.Window) return 0;
    switch (E.State) {
        case TState::Connecting:
            return POLLOUT;
        case TState::Listening:
            return (E.Events & FD_ACCEPT) && E.AcceptEnabled ? POLLIN : 0;
        case TState::Connected: {
            short Ev = 0;
            if ((E.Events & FD_READ) && E.ReadEnabled) Ev |= POLLIN;
            if ((E.Events & FD_CLOSE) && !E.CloseSeen) Ev |= POLLRDHUP;
            if ((E.Events & FD_WRITE) && E.WriteArmed) Ev |= POLLOUT;
            return Ev;
        }
        default:
            // An unconnected TCP socket polls as hung up: watching it would spin the loop.
            return 0;
    }
}

// What to tell the msg layer once the lock is released.
struct TAfter {
    std::vector<TPost> Posts;
    TSourceId Source = 0;  // 0: none
    short Events = 0;
    bool Update = false;

    // Drops events the window did not select. Callers change the entry's state whether or not a
    // message results.
    void Post(const TEntry& E, SOCKET S, long Event, int Error) {
        if (E.Window && (E.Events & Event)) Posts.push_back({E.Window, E.Msg, S, E.Generation, Event, Error});
    }
    // To be called under the lock after any change that affects Wanted. It only notes the new
    // event set; Run passes it on. Without a source it does nothing, since WSAAsyncSelect computes
    // the set when it registers one.
    void Rewatch(TEntry& E) {
        short Ev = Wanted(E);
        if (E.Source > 0 && Ev != E.Watched) {
            E.Watched = Ev;
            Source = E.Source;
            Events = Ev;
            Update = true;
        }
    }
    // Must be called after TableLock is released. The reply packs the event into the low half and
    // the error into the high half: FD_CLOSE (0x20) with WSAECONNRESET (10054, 0x2746) becomes
    // 0x27460020.
    void Run() {
        if (Update) SetSourceEvents(Source, Events);
        for (const TPost& P : Posts) {
            SOCKET S = P.S;
            uint64_t Gen = P.Generation;
            PostMessageChecked(P.Window, P.Msg, WPARAM(S), WSAMAKESELECTREPLY(WORD(P.Event), WORD(P.Error)),
                               [S, Gen] { return Alive(S, Gen); });
        }
    }
};

// Reading SO_ERROR also clears it in the kernel, so a second call would answer 0. Callers must
// keep what they learn, which is why ResetSeen exists.
int PendingError(int Fd) {
    int Err = 0;
    socklen_t Len = sizeof Err;
    if (::getsockopt(Fd, PosixSolSocket, SO_ERROR, &Err, &Len) != 0) return errno;
    return Err;
}

int BytesWaiting(int Fd) {
    int N = 0;
    return ::ioctl(Fd, FIONREAD, &N) == 0 ? N : 0;
}

// Turns poll results into notifications. It looks the socket up by generation because the socket
// may have been closed, and its number reused, since the source was registered. Each branch
// disarms what it reports, then Rewatch narrows the watched events to match.
void OnReady(SOCKET S, uint64_t Generation, short Revents) {
    TAfter After;
    {
        std::lock_guard<std::mutex> G(TableLock);
        TEntry* E = Find(S, Generation);
        if (!E) return;
        const bool Broken = Revents & (POLLERR | POLLHUP | POLLNVAL);
        switch (E->State) {
            case TState::Connecting:
                // Writability or an error ends a non-blocking connect, but neither says whether it
                // succeeded; SO_ERROR does.
                if (Revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
                    int Err = PendingError(E->Fd);
                    if (Err == 0 && !(Revents & POLLNVAL)) {
                        E->State = TState::Connected;
                        // A new connection is writable at once, so the first FD_WRITE follows
                        // FD_CONNECT in a later round.
                        E->WriteArmed = true;
                        After.Post(*E, S, FD_CONNECT, 0);
                    } else {
                        E->State = TState::Failed;
                        After.Post(*E, S, FD_CONNECT, Err ? posix::ErrorFromErrno(Err) : WSAECONNREFUSED);
                    }
                }
                break;
            case TState::Listening:
                if (Revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
                    // Further pending connections are not announced until accept is called, which
                    // turns this on again.
                    E->AcceptEnabled = false;
                    After.Post(*E, S, FD_ACCEPT, 0);
                }
                break;
            case TState::Connected: {
                const bool Ended = Broken || (Revents & POLLRDHUP);
                if (E->ReadEnabled && (Revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
                    // Readable with nothing waiting is the end of the stream, not data.
                    E->ReadEnabled = false;
                    // Data still waiting is announced before any FD_CLOSE from the same round, so
                    // the window can read the tail first. At end of stream nothing is posted, yet
                    // reading stays disabled, because POLLIN would remain set.
                    if (BytesWaiting(E->Fd) > 0) After.Post(*E, S, FD_READ, 0);
                }
                if (Ended && !E->CloseSeen) {
                    int Err = PendingError(E->Fd);
                    if (Err == ECONNRESET) E->ResetSeen = true;
                    // If a send or recv already took the reset from the kernel, SO_ERROR answers 0
                    // here, and ResetSeen supplies the error instead. An orderly close by the peer
                    // gives 0.
                    int Wsa = Err ? posix::ErrorFromErrno(Err) : (E->ResetSeen ? WSAECONNRESET : 0);
                    E->CloseSeen = true;
                    After.Post(*E, S, FD_CLOSE, Wsa);
                }
                if (E->WriteArmed && (Revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
                    E->WriteArmed = false;
                    // CloseSeen was updated just above, so a broken connection yields FD_CLOSE
                    // without a pointless FD_WRITE after it.
                    if (!E->CloseSeen) After.Post(*E, S, FD_WRITE, 0);
                }
                if (Revents & POLLNVAL) E->Window = nullptr;  // cannot happen while we own the fd
                break;
            }
            default:
                break;
        }
        After.Rewatch(*E);
    }
    After.Run();
}

// Removes the socket's source on the thread that polls it.
void DropSource(TSourceId Source, TQueueHandle Queue) {
    if (Source <= 0) return;
    // Without a recorded queue, or when already on the right thread, removal is direct; otherwise
    // it is handed to the owning queue.
    if (!Queue || Queue == CurrentThreadQueue())
        RemoveSource(Source);
    else
        RunOnQueue(Queue, [Source] { RemoveSource(Source); });
}

bool ToPosix(const sockaddr* Name, int NameLen, ::sockaddr_in& Out, int& Error) {
    if (!Name || NameLen < int(sizeof(sockaddr_in))) {
        Error = WSAEFAULT;
        return false;
    }
    sockaddr_in In;
    // Copied rather than cast, since the caller's buffer need not be aligned for sockaddr_in.
    std::memcpy(&In, Name, sizeof In);
    if (In.sin_family != AF_INET) {
        Error = WSAEAFNOSUPPORT;
        return false;
    }
    Out = {};
    Out.sin_family = PosixAfInet;
    // Port and address are in network byte order in both structures, so they are copied without
    // swapping.
    Out.sin_port = In.sin_port;
    Out.sin_addr.s_addr = In.sin_addr.s_addr;
    return true;
}

bool FromPosix(const ::sockaddr_in& In, sockaddr* Name, int* NameLen) {
    // A missing or short buffer is refused before anything is written. On success NameLen receives
    // 16.
    if (!Name || !NameLen || *NameLen < int(sizeof(sockaddr_in))) return false;
    sockaddr_in Out{};
    Out.sin_family = AF_INET;
    Out.sin_port = In.sin_port;
    Out.sin_addr.s_addr = In.sin_addr.s_addr;
    std::memcpy(Name, &Out, sizeof Out);
    *NameLen = sizeof Out;
    return true;
}

// Takes a fresh descriptor into the table; closes it when it cannot have a 16-bit handle.
SOCKET Adopt(int Fd, TState State) {
    if (Fd < 0 || SOCKET(Fd) >= HandleLimit) {
        if (Fd >= 0) ::close(Fd);
        LastError = WSAEMFILE;
        return INVALID_SOCKET;
    }
    std::lock_guard<std::mutex> G(TableLock);
    TEntry& E = Table()[SOCKET(Fd)];
    // Starts from defaults, so nothing from an earlier socket with this number can carry over.
    E = TEntry{};
    E.Fd = Fd;
    E.Generation = NextGeneration++;
    E.State = State;
    return SOCKET(Fd);
}

// Looks S up; fails the call with the right error when it cannot proceed.
bool Lookup(SOCKET S, int& Fd, TState* State = nullptr) {
    // Copies the descriptor out and releases the lock, so a kernel call that blocks does not stall
    // other sockets. The entry may vanish meanwhile, which is why callers look it up again before
    // changing it.
    std::lock_guard<std::mutex> G(TableLock);
    if (StartCount == 0) {
        LastError = WSANOTINITIALISED;
        return false;
    }
    TEntry* E = Find(S);
    if (!E) {
        LastError = WSAENOTSOCK;
        return false;
    }
    Fd = E->Fd;
    if (State) *State = E->State;
    return true;
}

uint16_t MaxSockets() {
    rlimit R{};
    // An unlimited or large limit is capped at 65534 to match the handle range; a limit of 1024 is
    // reported as is.
    if (::getrlimit(RLIMIT_NOFILE, &R) != 0 || R.rlim_cur >= HandleLimit) return uint16_t(HandleLimit - 1);
    return uint16_t(R.rlim_cur);
}

}  // namespace

namespace posix {
bool IsStarted() {
    std::lock_guard<std::mutex> G(TableLock);
    return StartCount > 0;
}
}  // namespace posix

int WSAGetLastError() {
    return LastError;
}
void WSASetLastError(int Error) {
    LastError = Error;
}

int WSAStartup(WORD VersionRequested, WSADATA* Data) {
    // Startup errors are returned directly rather than through LastError.
    if (LOBYTE(VersionRequested) < 1) return WSAVERNOTSUPPORTED;
    if (!Data) return WSAEFAULT;
    *Data = WSADATA{};
    // The low byte is the major version, so plain comparison is not enough: 2.0 is 0x0002,
    // numerically below 1.1 (0x0101), and needs the LOBYTE test. Requests for 1.1 or higher get
    // 1.1; 1.0 stays 1.0.
    Data->wVersion = VersionRequested >= MAKEWORD(1, 1) || LOBYTE(VersionRequested) > 1 ? MAKEWORD(1, 1)
                                                                                        : VersionRequested;
    Data->wHighVersion = MAKEWORD(1, 1);
    // The buffers are one byte longer than these limits and were just zeroed, so the text is
    // terminated in every case.
    std::strncpy(Data->szDescription, "Varkelo Sockets 1.1 over POSIX", WSADESCRIPTION_LEN);
    std::strncpy(Data->szSystemStatus, "Running", WSASYS_STATUS_LEN);
    Data->iMaxSockets = MaxSockets();
    Data->iMaxUdpDg = 65507;  // largest IPv4 UDP payload
    std::lock_guard<std::mutex> G(TableLock);
    ++StartCount;
    return 0;
}

int WSACleanup() {
    std::vector<TEntry> Closing;
    {
        std::lock_guard<std::mutex> G(TableLock);
        if (StartCount == 0) return Fail(WSANOTINITIALISED);
        // Startups are counted; only the last cleanup tears anything down.
        if (--StartCount > 0) return 0;
        // Entries are copied out and the table emptied under the lock, so the sources can be
        // dropped without holding it.
        for (auto& [S, E] : Table()) Closing.push_back(E);
        Table().clear();
    }
    for (const TEntry& E : Closing) {
        DropSource(E.Source, E.Queue);
        ::close(E.Fd);
    }
    posix::CancelPendingLookups();
    return 0;
}

SOCKET socket(int Af, int Type, int Protocol) {
    if (!posix::IsStarted()) {
        LastError = WSANOTINITIALISED;
        return INVALID_SOCKET;
    }
    if (Af != AF_INET) {
        LastError = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    if (Type != SOCK_STREAM) {
        LastError = WSAESOCKTNOSUPPORT;
        return INVALID_SOCKET;
    }
    if (Protocol != 0 && Protocol != IPPROTO_TCP) {
        LastError = WSAEPROTONOSUPPORT;
        return INVALID_SOCKET;
    }
    // The socket starts out blocking; WSAAsyncSelect is what makes it non-blocking.
    int Fd = ::socket(PF_INET, ::SOCK_STREAM | SOCK_CLOEXEC, ::IPPROTO_TCP);
    if (Fd < 0) {
        LastError = posix::ErrorFromErrno(errno);
        return INVALID_SOCKET;
    }
    return Adopt(Fd, TState::Fresh);
}

int setsockopt(SOCKET S, int Level, int OptName, const char* OptVal, int OptLen) {
    int Fd;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    if (Level != SOL_SOCKET || OptName != SO_LINGER) return Fail(WSAENOPROTOOPT);
    if (!OptVal || OptLen < int(sizeof(linger))) return Fail(WSAEFAULT);
    linger In;
    // The winsock linger has 16-bit fields and the POSIX one has ints, so the values are converted
    // field by field rather than passed through.
    std::memcpy(&In, OptVal, sizeof In);
    ::linger L{In.l_onoff != 0, In.l_linger};
    if (::setsockopt(Fd, PosixSolSocket, PosixSoLinger, &L, sizeof L) != 0)
        return Fail(posix::ErrorFromErrno(errno));
    return 0;
}

int bind(SOCKET S, const sockaddr* Name, int NameLen) {
    int Fd, Err;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    ::sockaddr_in A;
    if (!ToPosix(Name, NameLen, A, Err)) return Fail(Err);
    if (::bind(Fd, reinterpret_cast<::sockaddr*>(&A), sizeof A) != 0)
        return Fail(posix::ErrorFromErrno(errno));
    return 0;
}

int listen(SOCKET S, int Backlog) {
    int Fd;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    if (::listen(Fd, Backlog < 0 ? 0 : Backlog) != 0) return Fail(posix::ErrorFromErrno(errno));
    TAfter After;
    {
        std::lock_guard<std::mutex> G(TableLock);
        // Covers a window selected before listen: the Fresh socket was not watched, and Rewatch
        // now asks for POLLIN if FD_ACCEPT was selected.
        if (TEntry* E = Find(S)) {
            E->State = TState::Listening;
            E->AcceptEnabled = true;
            After.Rewatch(*E);
        }
    }
    After.Run();
    return 0;
}

int getsockname(SOCKET S, sockaddr* Name, int* NameLen) {
    int Fd;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    ::sockaddr_in A{};
    socklen_t Len = sizeof A;
    if (::getsockname(Fd, reinterpret_cast<::sockaddr*>(&A), &Len) != 0)
        return Fail(posix::ErrorFromErrno(errno));
    if (!FromPosix(A, Name, NameLen)) return Fail(WSAEFAULT);
    return 0;
}

int connect(SOCKET S, const sockaddr* Name, int NameLen) {
    int Fd, Err;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    ::sockaddr_in A;
    if (!ToPosix(Name, NameLen, A, Err)) return Fail(Err);
    // Linux would take 0.0.0.0 for this host; Windows refuses it, and port 0, outright.
    if (A.sin_addr.s_addr == 0 || A.sin_port == 0) return Fail(WSAEADDRNOTAVAIL);
    int R = ::connect(Fd, reinterpret_cast<::sockaddr*>(&A), sizeof A);
    // errno is saved before the lock and the other calls below can overwrite it.
    int E0 = R == 0 ? 0 : errno;
    int Result = 0;
    TAfter After;
    {
        std::lock_guard<std::mutex> G(TableLock);
        TEntry* E = Find(S);
        if (!E) return Fail(WSAENOTSOCK);
        const bool Selected = E->Window != nullptr;
        if (R == 0) {
            // Selected sockets learn of it through FD_CONNECT, as when it completes later.
            E->State = Selected ? TState::Connecting : TState::Connected;
        } else if (E0 == EINPROGRESS) {
            // The attempt is under way. Rewatch then asks for POLLOUT if a window is selected, and
            // OnReady reports the outcome.
            E->State = TState::Connecting;
            Result = Fail(WSAEWOULDBLOCK);
        } else if (Selected &&
                   (E0 == ECONNREFUSED || E0 == ENETUNREACH || E0 == EHOSTUNREACH || E0 == ETIMEDOUT)) {
            // The outcome of the attempt itself: a selected socket hears it through FD_CONNECT.
            E->State = TState::Failed;
            // Posted from here because a Failed socket is not watched, so OnReady would not report
            // it.
            After.Post(*E, S, FD_CONNECT, posix::ErrorFromErrno(E0));
            Result = Fail(WSAEWOULDBLOCK);
        } else {
            // Other errors are returned at once and leave the state as it was.
            Result = Fail(posix::ErrorFromErrno(E0));
        }
        After.Rewatch(*E);
    }
    After.Run();
    return Result;
}

SOCKET accept(SOCKET S, sockaddr* Addr, int* AddrLen) {
    int Fd;
    if (!Lookup(S, Fd)) return INVALID_SOCKET;
    // Both address arguments may be null, but giving just one of them, or too small a length, is
    // an error. This is checked before a connection is taken from the queue.
    if ((Addr || AddrLen) && (!Addr || !AddrLen || *AddrLen < int(sizeof(sockaddr_in)))) {
        LastError = WSAEFAULT;
        return INVALID_SOCKET;
    }
    bool NonBlocking;
    {
        std::lock_guard<std::mutex> G(TableLock);
        TEntry* E = Find(S);
        if (!E || E->State != TState::Listening) {
            LastError = E ? WSAEINVAL : WSAENOTSOCK;
            return INVALID_SOCKET;
        }
        // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is
        // requested from accept4.
        NonBlocking = E->Window != nullptr;
    }
    ::sockaddr_in Peer{};
    socklen_t PeerLen = sizeof Peer;
    int NewFd = ::accept4(Fd, reinterpret_cast<::sockaddr*>(&Peer), &PeerLen,
                          SOCK_CLOEXEC | (NonBlocking ? SOCK_NONBLOCK : 0));
    int E0 = errno;
    HWND Window = nullptr;
    UINT Msg = 0;
    long Events = 0;
    {
        TAfter After;
        {
            std::lock_guard<std::mutex> G(TableLock);
            if (TEntry* E = Find(S)) {
                // Done even when accept4 failed. If more connections are waiting, the listener
                // polls readable again and another FD_ACCEPT follows.
                E->AcceptEnabled = true;
                Window = E->Window;
                Msg = E->Msg;
                Events = E->Events;
                After.Rewatch(*E);
            }
        }
        After.Run();
    }
    if (NewFd < 0) {
        LastError = posix::ErrorFromErrno(E0);
        return INVALID_SOCKET;
    }
    SOCKET N = Adopt(NewFd, TState::Connected);
    if (N == INVALID_SOCKET) return INVALID_SOCKET;
    if (Addr) FromPosix(Peer, Addr, AddrLen);
    // The accepted socket inherits the listener's selection.
    if (Window && WSAAsyncSelect(N, Window, Msg, Events) != 0) {
        // closesocket may set its own error, so the one from the selection is kept across it.
        int Err = LastError;
        closesocket(N);
        LastError = Err;
        return INVALID_SOCKET;
    }
    return N;
}

int send(SOCKET S, const char* Buf, int Len, int Flags) {
    int Fd;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    if (Len < 0 || (!Buf && Len > 0)) return Fail(WSAEFAULT);
    if (Flags & ~MSG_OOB) return Fail(WSAEOPNOTSUPP);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process by default.
    ssize_t N = ::send(Fd, Buf, size_t(Len), MSG_NOSIGNAL | ((Flags & MSG_OOB) ? ::MSG_OOB : 0));
    int E0 = errno;
    // A partial send counts as success and does not arm FD_WRITE. The caller has to send the rest
    // until a call would block, and that arms it.
    if (N >= 0) return int(N);
    int Error = posix::ErrorFromErrno(E0);
    TAfter After;
    {
        std::lock_guard<std::mutex> G(TableLock);
        if (TEntry* E = Find(S)) {
            if (E0 == EAGAIN || E0 == EWOULDBLOCK) E->WriteArmed = true;
            if (E0 == ECONNRESET) E->ResetSeen = true;
            // Linux answers a socket that never connected with a broken pipe.
            if (E0 == EPIPE && E->State != TState::Connected) Error = WSAENOTCONN;
            After.Rewatch(*E);
        }
    }
    After.Run();
    return Fail(Error);
}

int recv(SOCKET S, char* Buf, int Len, int Flags) {
    int Fd;
    TState State;
    if (!Lookup(S, Fd, &State)) return SOCKET_ERROR;
    // Linux reads a socket whose connect failed as a clean end of stream.
    if (State == TState::Failed || State == TState::Fresh || State == TState::Listening)
        return Fail(WSAENOTCONN);
    if (Len < 0 || (!Buf && Len > 0)) return Fail(WSAEFAULT);
    if (Flags & ~(MSG_PEEK | MSG_OOB)) return Fail(WSAEOPNOTSUPP);
    int PosixFlags = ((Flags & MSG_PEEK) ? ::MSG_PEEK : 0) | ((Flags & MSG_OOB) ? ::MSG_OOB : 0);
    ssize_t N = ::recv(Fd, Buf, size_t(Len), PosixFlags);
    int E0 = errno;
    bool Reset = false;
    TAfter After;
    {
        std::lock_guard<std::mutex> G(TableLock);
        if (TEntry* E = Find(S)) {
            // This includes failed reads and MSG_PEEK. If bytes remain, poll reports them again
            // and a new FD_READ is posted, so a window may read just part of the data per message.
            E->ReadEnabled = true;  // every recv re-enables FD_READ
            if (N < 0 && E0 == ECONNRESET) E->ResetSeen = true;
            Reset = E->ResetSeen;
            After.Rewatch(*E);
        }
    }
    After.Run();
    // After a reset the kernel answers 0 once its error was taken; the stream did not end.
    if (N == 0 && Len > 0 && Reset) return Fail(WSAECONNRESET);
    if (N < 0) return Fail(posix::ErrorFromErrno(E0));
    return int(N);
}

int closesocket(SOCKET S) {
    TEntry E;
    {
        std::lock_guard<std::mutex> G(TableLock);
        if (StartCount == 0) return Fail(WSANOTINITIALISED);
        TEntry* Found = Find(S);
        if (!Found) return Fail(WSAENOTSOCK);
        // Copied because erase destroys the entry. It is erased before the descriptor is closed:
        // after the close, the kernel may give the number to a new socket, and a later erase would
        // remove that one's entry.
        E = *Found;
        Table().erase(S);  // queued notifications fail their generation check from here on
    }
    DropSource(E.Source, E.Queue);
    ::close(E.Fd);
    return 0;
}

int WSAAsyncSelect(SOCKET S, HWND Window, UINT Msg, long Events) {
    int Fd;
    if (!Lookup(S, Fd)) return SOCKET_ERROR;
    if (!Window || !IsWindow(Window) || (Events & ~AllEvents)) return Fail(WSAEINVAL);
    int Fl = ::fcntl(Fd, F_GETFL);
    // Adds O_NONBLOCK to the existing flags. This happens before any event is watched and is not
    // undone later.
    if (Fl < 0 || ::fcntl(Fd, F_SETFL, Fl | O_NONBLOCK) != 0) return Fail(posix::ErrorFromErrno(errno));
    uint64_t Generation;
    bool NeedSource;
    short Ev;
    TAfter After;
    {
        std::lock_guard<std::mutex> G(TableLock);
        TEntry* E = Find(S);
        if (!E) return Fail(WSAENOTSOCK);
        E->Window = Window;
        E->Msg = Msg;
        E->Events = Events;
        // A new selection re-arms reading, accepting and, when connected, writing, so conditions
        // that already hold are announced to the new window. CloseSeen stays as it is, so FD_CLOSE
        // is not repeated.
        E->ReadEnabled = true;
        E->AcceptEnabled = true;
        if (E->State == TState::Connected) E->WriteArmed = true;
        Generation = E->Generation;
        // A socket keeps one source for its lifetime; later selections only change its events,
        // through Rewatch.
        NeedSource = E->Source <= 0;
        Ev = Wanted(*E);
        if (!NeedSource) After.Rewatch(*E);
    }
    After.Run();
    if (NeedSource) {
        // The callback holds the handle and generation rather than a pointer to the entry, which
        // may be erased while the source still exists.
        TSourceId Id = AddSource(Fd, Ev, [S, Generation](short Revents) { OnReady(S, Generation, Revents); });
        if (Id <= 0) return Fail(WSAENOBUFS);
        std::lock_guard<std::mutex> G(TableLock);
        // The lock was free during AddSource, so the socket may have been closed; the generation
        // also rules out a new one under the same number.
        TEntry* E = Find(S, Generation);
        if (!E) {
            RemoveSource(Id);
            return Fail(WSAENOTSOCK);
        }
        E->Source = Id;
        // Remembers the calling thread's queue, so the source can later be removed where it was
        // added.
        E->Queue = CurrentThreadQueue();
        E->Watched = Ev;
    }
    return 0;
}

// Fails like the socket calls do, leaving WSANOTINITIALISED or WSAENOTSOCK in LastError. The
// descriptor remains owned by the table.
bool posix::DescriptorOf(SOCKET S, int& Fd) {
    return Lookup(S, Fd);
}

}  // namespace winsock

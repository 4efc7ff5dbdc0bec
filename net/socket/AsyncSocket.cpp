#include "net/socket/AsyncSocket.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/msg/Application.h"
#include "platform/msg/Messages.h"
#include "platform/sock/HandleLimit.h"
#include "platform/sock/Winsock.h"
#include "platform/tls/Tls.h"

int32_t WinsockStartCount = 0;

namespace {

// Longest idle wait of a transfer loop between passes. The wake-ups (data, writability, a
// notification, the time-out tick) end it sooner; this only bounds a missed one.
constexpr int MaxIdleWaitMs = 1000;
// Each pass of a lifecycle wait sleeps this long before it pumps the queue.
constexpr DWORD WaitSleepMs = 2;
// Windows Sockets 1.1.
constexpr WORD WinsockVersion = 0x0101;
// Error numbers above this are the socket library's own (WSAE...).
constexpr int FirstSocketError = 10000;
// What the socket window is told of; FD_WRITE is not among them.
constexpr long SocketEvents = FD_READ | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
static_assert(TAsyncSocket::NoSocket == SocketHandleLimit, "the component's none is the handle bound");
// A reply's number: at most this many leading digits, and a value that fits in 16 signed bits.
constexpr size_t MaxReplyDigits = 10;
constexpr int64_t MaxReplyCode = std::numeric_limits<int16_t>::max();
// A capture's byte limit: -1 (NoLimit) reads until the peer closes.
bool LimitReached(int32_t Limit, int32_t Received) {
    return Limit >= 0 && Received >= Limit;
}

// What one receive of a capture may take: never a byte beyond its limit, which stays in the
// socket.
int BlockWithin(int32_t Limit, int32_t Received) {
    if (Limit < 0) return TAsyncSocket::MaxBlock;
    return static_cast<int>(
        std::min<int64_t>(TAsyncSocket::MaxBlock, static_cast<int64_t>(Limit) - Received));
}

const char* const TextTransferTooLarge = "Transfer exceeds 2147483647 bytes";
static_assert(TAsyncSocket::MaxCount == 2147483647, "the text names the bound");
const char* const TextHandleTooLarge = "Socket handle does not fit in 16 bits";
const char* const TextLineTooLong = "Line too long";

// A look-up that did not finish, ended by the time-out or by Cancel: Connect passes it on,
// where a look-up that failed only leaves the address empty.
class ELookupInterrupted : public ESockError {
public:
    using ESockError::ESockError;
};

struct TErrorText {
    uint16_t Code;
    const char* Text;
};

const TErrorText ErrorTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Wrong protocol type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Incompatible version of WINSOCK.DLL"},
    {10093, "Successful WSAStartup not yet performed"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};

// Blocks of look-ups still unanswered when their component ended: the system may write them
// yet, and no answer will ever say when it is done (the window is gone), so they are never freed.
std::vector<std::unique_ptr<char[]>>& OrphanedLookupBlocks() {
    static auto* Blocks = new std::vector<std::unique_ptr<char[]>>;
    return *Blocks;
}

// A handle beyond 16 bits is refused, never cut to a handle of somebody else's; the socket is
// closed (INVALID_SOCKET is beyond the range too, and has nothing to close).
void CheckSocketHandle(SOCKET S) {
    if (S <= SocketHandleLimit) return;
    if (S != INVALID_SOCKET) closesocket(S);
    throw ESockError(TextHandleTooLarge);
}

void DispatchMessages() {
    if (Application)
        Application->ProcessMessages();
    else
        ProcessMessages();
}

// Text up to its first NUL, at most Max bytes, as the C string the callee sees.
std::string Printable(const char* Text, size_t Max) {
    return std::string(Text, strnlen(Text, Max));
}

}  // namespace

// ---- unit functions -------------------------------------------------------------

std::string ExtractField(const std::string& Text, char Delimiter, int N) {
    std::string Result;
    int Count = 0;
    for (char C : Text) {
        if (Count == N) break;
        if (C == Delimiter)
            ++Count;
        else if (Count == N - 1)
            Result += C;
    }
    return Result;
}

int FindNthChar(const std::string& Text, char Ch, int N) {
    int Count = 0;
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] == Ch && ++Count == N) return static_cast<int>(I) + 1;
    }
    return static_cast<int>(Text.size()) + 1;
}

// ---- construction and destruction ---------------------------------------------------

TAsyncSocket::TAsyncSocket(TComponent* AOwner) : TComponent(AOwner) {
    // A component placed on a form that is being designed is designed too.
    if (AOwner != nullptr && AOwner->IsDesigning()) SetDesigning(true);
    FSocketWindow = CreateSocketWindow(this);
    Proxy.clear();
    FHostEntryBuffer = std::make_unique<char[]>(HostEntryBufferSize);
    FTimeOutTimer = std::make_unique<TThreadTimer>(nullptr);
    FTimeOutTimer->SetEnabled(false);
    FTimeOutTimer->SetOnTimer([this](TObject* Sender) { TimerTriggered(Sender); });
    TimeOut = 0;
    FCanceled = false;
    FDestroying = false;
    Connected = false;
    try {
        InitializeWinsock();
    } catch (...) {
        FTimeOutTimer.reset();
        if (FSocketWindow) DestroyWindow(FSocketWindow);
        FSocketWindow = nullptr;
        throw;
    }
}

TAsyncSocket::~TAsyncSocket() {
    Destroying();
    try {
        TAsyncSocket::Abort();
        Cancel();
    } catch (...) {
    }
    // The platform must never write into a host-entry block once it is gone.
    CancelLookup();
    for (TAbandonedLookup& A : FAbandonedLookups) OrphanedLookupBlocks().push_back(std::move(A.Block));
    FAbandonedLookups.clear();
    FTimeOutTimer.reset();
    FHostEntryBuffer.reset();
    if (FSocketWindow) DestroyWindow(FSocketWindow);
    FSocketWindow = nullptr;
    FDestroying = true;
    if (!IsDesigning()) {
        try {
            RequestCloseSocket();
        } catch (...) {
        }
        if (--WinsockStartCount == 0) WSACleanup();
    }
}

void TAsyncSocket::InitializeWinsock() {
    if (IsDesigning()) return;
    ++WinsockStartCount;
    try {
        if (WinsockStartCount == 1) {
            WSADATA Data{};
            WSAStartup(WinsockVersion, &Data);
            // A version word: major in the low byte, minor in the high one.
            auto Word = [](uint16_t W) { return IntToStr(W >> 8) + "." + IntToStr(W & 0xFF); };
            WinsockInfo.Add("Version= " + Word(Data.wVersion));
            WinsockInfo.Add("High Version= " + Word(Data.wHighVersion));
            WinsockInfo.Add("Description= " + Printable(Data.szDescription, sizeof Data.szDescription));
            WinsockInfo.Add("System= " + Printable(Data.szSystemStatus, sizeof Data.szSystemStatus));
            WinsockInfo.Add("Max Sockets= " + IntToStr(static_cast<uint16_t>(Data.iMaxSockets)));
            WinsockInfo.Add("Max Udp pack size= " + IntToStr(static_cast<uint16_t>(Data.iMaxUdpDg)));
        }
        OpenSocket(true);
    } catch (...) {
        if (FSocket != NoSocket) closesocket(FSocket);
        FSocket = NoSocket;
        if (--WinsockStartCount == 0) WSACleanup();
        // Misspelt on purpose: callers match this text as it has always stood.
        throw ESockError("Initializaton of windows sockets failed");
    }
}

void TAsyncSocket::OpenSocket(bool Linger) {
    SOCKET S = socket(AF_INET, SOCK_STREAM, Linger ? IPPROTO_TCP : 0);
    CheckSocketHandle(S);
    FSocket = static_cast<uint16_t>(S);
    if (Linger) {
        // Closing the first socket resets the connection instead of shutting it down.
        linger L{1, 0};
        setsockopt(FSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L);
    }
    std::string Text;
    if (FSocket == NoSocket) CheckSocketError(WSAEWOULDBLOCK, Text);
    if (WSAAsyncSelect(FSocket, FSocketWindow, WM_SOCKET_NOTIFY, SocketEvents) == SOCKET_ERROR)
        CheckSocketError(WSAEWOULDBLOCK, Text);
}

// ---- status and errors -----------------------------------------------------------------

void TAsyncSocket::ReportStatus(uint8_t Level, const std::string& Text) {
    if (static_cast<int32_t>(Level) > ReportLevel) return;
    FLastStatus = Text;
    if (IsDestroying() || !OnStatus) return;
    try {
        std::string Status = FLastStatus;
        OnStatus(this, Status);
    } catch (...) {
    }
}

void TAsyncSocket::LookUpErrorMessage(uint16_t Code, std::string& Text) {
    ReportStatus(rlOperation, "Looking Up Error Message" + Text);
    Text.clear();
    if (Code == 0) return;
    for (const TErrorText& E : ErrorTexts) {
        if (E.Code == Code) {
            Text = IntToStr(Code) + ":" + E.Text;
            return;
        }
    }
    Text = "Unknown Error No. " + IntToStr(Code);
}

void TAsyncSocket::CheckSocketError(uint16_t ToleratedCode, std::string& Text) {
    int E = WSAGetLastError();
    LastSocketError = E;
    if (E != ToleratedCode && E > FirstSocketError) {
        std::string Message;
        LookUpErrorMessage(static_cast<uint16_t>(E), Message);
        // A component on its way out raises no event: its owner may be half gone.
        if (OnSocketError && !IsDestroying()) OnSocketError(this, static_cast<uint16_t>(E), Message);
        throw ESockError(Message);
    }
    Text.clear();
}

// ---- the time-out --------------------------------------------------------------------

class TAsyncSocket::TTimeOutScope {
public:
    explicit TTimeOutScope(TAsyncSocket& Socket) : FSocket(Socket) { FSocket.TimerOn(); }
    ~TTimeOutScope() { FSocket.TimerOff(); }
    TTimeOutScope(const TTimeOutScope&) = delete;
    TTimeOutScope& operator=(const TTimeOutScope&) = delete;

private:
    TAsyncSocket& FSocket;
};

void TAsyncSocket::TimerOn() {
    ReportStatus(rlOperation, "Timer On");
    FTimedOut = false;
    if (TimeOut < 0) throw ERangeError();
    // The count starts now. A timer running with this interval is set again, which restarts
    // it in one call to the system (each is a trip to Wine's server, and a transfer restarts
    // the count at every block); otherwise off first, so that the change restarts it too.
    if (FTimeOutTimer->Enabled() && FTimeOutTimer->Interval() == static_cast<uint32_t>(TimeOut)) {
        FTimeOutTimer->UpdateTimer();
        return;
    }
    FTimeOutTimer->SetEnabled(false);
    FTimeOutTimer->SetInterval(static_cast<uint32_t>(TimeOut));
    FTimeOutTimer->SetEnabled(true);
}

void TAsyncSocket::TimerOff() {
    ReportStatus(rlOperation, "Timer Off");
    FTimeOutTimer->SetEnabled(false);
}

void TAsyncSocket::TimerTriggered(TObject*) {
    ReportStatus(rlOperation, "Timer Triggered");
    TimerOff();
    FTimedOut = true;
    FWaitEnded = true;
    Abort();
}

void TAsyncSocket::Cancel() {
    ReportStatus(rlOperation, "Canceling");
    FCanceled = true;
}

void TAsyncSocket::Abort() {
    ReportStatus(rlOperation, "Abort");
    Cancel();
}

// ---- waits -------------------------------------------------------------------------------

void TAsyncSocket::WaitPass() {
    Sleep(WaitSleepMs);
    DispatchMessages();
}

void TAsyncSocket::WaitForSocket(bool Write) {
    ::WaitForSocket(FSocket, Write, MaxIdleWaitMs);
}

void TAsyncSocket::CancelLookup() {
    if (FLookupHandle == nullptr) return;
    WSACancelAsyncRequest(FLookupHandle);
    FAbandonedLookups.push_back({FLookupHandle, std::move(FHostEntryBuffer)});
    FHostEntryBuffer = std::make_unique<char[]>(HostEntryBufferSize);
    FLookupHandle = nullptr;
}

void TAsyncSocket::EndOfData() {
    if (FCloseError == 0) return;
    WSASetLastError(FCloseError);
    FCloseError = 0;
    std::string Text;
    CheckSocketError(WSAEWOULDBLOCK, Text);
}

bool TAsyncSocket::ReceiveEnded() {
    LastSocketError = WSAGetLastError();
    if (LastSocketError == WSAENOTCONN) {
        EndOfData();
        return true;
    }
    std::string Text;
    CheckSocketError(WSAEWOULDBLOCK, Text);
    return false;
}

void TAsyncSocket::CancellationEnd(const char* Text) {
    if (!FCanceled) return;
    FCanceled = false;
    throw EAbortError(Text);
}

// ---- resolving and connecting ------------------------------------------------------------

void TAsyncSocket::ResolveHost() {
    ReportStatus(rlOperation, "Resolve Host");
    const std::string& Name = Proxy.empty() ? Host : Proxy;
    size_t Length = std::min(Name.size(), static_cast<size_t>(MaxBlock));
    std::memcpy(FTransferBuffer, Name.data(), Length);
    FTransferBuffer[Length] = '\0';

    uint32_t Address = inet_addr(FTransferBuffer);
    if (Address != INADDR_NONE) {
        FRemoteAddress.Address = Address;
        return;
    }
    FRemoteAddress.Address = 0;
    TimerOn();
    FWaitEnded = false;
    // An earlier abandoned look-up must not land in the block this one fills.
    CancelLookup();
    FLookupHandle = WSAAsyncGetHostByName(FSocketWindow, WM_HOST_LOOKUP_DONE, FTransferBuffer,
                                          FHostEntryBuffer.get(), HostEntryBufferSize);
    if (FLookupHandle == nullptr) {
        // No look-up was started, so no completion would ever end the wait.
        LastSocketError = WSAGetLastError();
        TimerOff();
        throw ESockError("Host Lookup Failed");
    }
    do {
        WaitPass();
    } while (!FWaitEnded && !FTimedOut && !FCanceled);
    TimerOff();
    // Abandoned: cancel it now, so the block stays ours.
    CancelLookup();

    if (FTimedOut) throw ELookupInterrupted("Host Lookup Timed Out");
    if (FCanceled) throw ELookupInterrupted("Host Lookup Canceled");
    if (!FEventOk) throw ESockError("Host Lookup Failed");

    const auto* Entry = reinterpret_cast<const hostent*>(FHostEntryBuffer.get());
    if (Entry->h_length == 4 && Entry->h_addr_list != nullptr && Entry->h_addr_list[0] != nullptr)
        std::memcpy(&FRemoteAddress.Address, Entry->h_addr_list[0], 4);
    if (OnHostResolved) OnHostResolved(this);
}

void TAsyncSocket::Connect() {
    ReportStatus(rlOperation, "Connecting");
    FCanceled = false;
    FCloseError = 0;
    FTransport = PlainTransport();
    if (Connected) throw ESockError("Already connected");

    int Attempts = 0;
    for (;;) {
        try {
            ResolveHost();
        } catch (const ELookupInterrupted&) {
            throw;
        } catch (const ESockError&) {
            FRemoteAddress.Address = 0;
        }
        if (FRemoteAddress.Address != 0) break;
        if (Attempts > 0 || !OnInvalidHost) throw ESockError("Null Remote Address");
        bool Handled = false;
        OnInvalidHost(Handled);
        if (!Handled) throw ESockError("Null Remote Address");
        ++Attempts;
    }

    FRemoteAddress.Port = htons(static_cast<uint16_t>(Proxy.empty() ? Port : ProxyPort));
    sockaddr_in Remote{};
    Remote.sin_family = AF_INET;
    Remote.sin_addr.s_addr = FRemoteAddress.Address;
    Remote.sin_port = FRemoteAddress.Port;
    FWaitEnded = false;
    FEventOk = true;
    if (connect(FSocket, reinterpret_cast<const sockaddr*>(&Remote), sizeof Remote) == SOCKET_ERROR) {
        std::string Text;
        CheckSocketError(WSAEWOULDBLOCK, Text);
    }
    TimerOn();
    {
        FConnectWaiting = true;
        struct TConnectWait {
            bool& Waiting;
            ~TConnectWait() { Waiting = false; }
        } Wait{FConnectWaiting};
        do {
            WaitPass();
        } while (!Connected && !FTimedOut && !FCanceled && FEventOk);
    }
    TimerOff();
    if (!FTimedOut && !FCanceled && FEventOk) return;

    if (OnConnectionFailed) OnConnectionFailed(this);
    if (FTimedOut) throw ESockError("Connection Timed out");
    if (FCanceled) throw ESockError("Connection Canceled");
    throw ESockError("Connection Failed");
}

void TAsyncSocket::StartTls(const std::string& ServerName) {
    ReportStatus(rlSocket, "TLS Handshake");
    FCanceled = false;
    TTlsHandshake Handshake(ServerName, TlsAnchors);
    {
        TTimeOutScope Scope(*this);
        for (;;) {
            const TTlsHandshake::TStep Step = Handshake.Step(FSocket);
            if (Step == TTlsHandshake::hsDone) break;
            if (Step == TTlsHandshake::hsError) {
                LastSocketError = WSAGetLastError();
                // The close replaced the socket, or the peer reset it: the server hung up
                // mid-handshake.
                if (LastSocketError == WSAENOTCONN || LastSocketError == WSAECONNRESET)
                    throw tls::ETlsError("TLS connection to " + ServerName +
                                         " refused: the server closed the connection");
                std::string Text;
                CheckSocketError(0, Text);
                throw tls::ETlsError("TLS connection to " + ServerName + " failed");
            }
            DispatchMessages();
            if (FCanceled) break;
            WaitForSocket(Step == TTlsHandshake::hsWantWrite);
            DispatchMessages();
            if (FCanceled) break;
        }
    }
    if (FTimedOut) {
        FCanceled = false;
        throw EAbortError("TLS handshake with " + ServerName + " timed out");
    }
    CancellationEnd("TLS handshake aborted");
    FTransport = Handshake.Transport();
}

// ---- notifications and closing --------------------------------------------------------------

void TAsyncSocket::HandleSocketMessage(TMessage& Message) {
    try {
        if (Message.Msg == WM_SOCKET_NOTIFY) {
            // A notification for another socket (an accepted data connection) is not ours to act on.
            if (FSocket == NoSocket || Message.WParam != static_cast<WPARAM>(FSocket)) return;
            FEventOk = WSAGETSELECTERROR(static_cast<LPARAM>(Message.LParam)) == 0;
            switch (WSAGETSELECTEVENT(static_cast<LPARAM>(Message.LParam))) {
                case FD_READ:
                    try {
                        if (OnDataReady) OnDataReady(this);
                    } catch (...) {
                    }
                    break;
                case FD_ACCEPT:
                    Connected = true;
                    // Ends the wait of AcceptDataConnection; FEventOk tells whether it is usable.
                    FWaitEnded = true;
                    if (OnConnectionRequest) OnConnectionRequest(this);
                    break;
                case FD_CONNECT:
                    if (FEventOk) {
                        Connected = true;
                        if (OnConnect) OnConnect(this);
                    }
                    break;
                case FD_CLOSE:
                    // With data still waiting, the transfer that reads it ends on its own; so
                    // does the first transfer after a connect whose close came in the same pass.
                    if (!FConnectWaiting && !DataAvailable()) {
                        const int32_t Error = WSAGETSELECTERROR(static_cast<LPARAM>(Message.LParam));
                        // The socket is replaced even when an OnDisconnect handler throws, so a
                        // reset must still reach the transfer that meets the fresh one.
                        try {
                            RequestCloseSocket();
                        } catch (...) {
                            FCloseError = Error;
                            throw;
                        }
                        FCloseError = Error;
                    }
                    break;
                default:
                    break;
            }
        } else if (Message.Msg == WM_HOST_LOOKUP_DONE) {
            // Only the look-up in flight counts; an abandoned one's late answer is dropped, and
            // with it the block it was written into, since the system writes before it posts.
            const auto Handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Message.WParam));
            if (FLookupHandle == nullptr || Handle != FLookupHandle) {
                std::erase_if(FAbandonedLookups,
                              [Handle](const TAbandonedLookup& A) { return A.Handle == Handle; });
                return;
            }
            FLookupHandle = nullptr;
            FEventOk = WSAGETSELECTERROR(static_cast<LPARAM>(Message.LParam)) == 0;
            FWaitEnded = true;
        }
    } catch (...) {
    }
}

bool TAsyncSocket::DataAvailable() {
    ReportStatus(rlOperation, "Data Available");
    // Peeks into a byte of its own: it runs from notifications, which may arrive while
    // FTransferBuffer holds a block that is still being sent.
    char Byte;
    return ReceiveFromSocket(&Byte, 1, MSG_PEEK) >= 1;
}

void TAsyncSocket::RequestCloseSocket() {
    ReportStatus(rlSocket, "Request Close Socket");
    Connected = false;
    FCloseError = 0;
    if (FSocket == NoSocket) return;
    if (closesocket(FSocket) == SOCKET_ERROR) {
        std::string Text;
        CheckSocketError(WSAEWOULDBLOCK, Text);
        return;
    }
    // What was posted for the closed socket must not reach the fresh one, which may get the
    // same handle.
    if (FSocketWindow) DropQueuedNotifications(FSocketWindow, WM_SOCKET_NOTIFY, FSocket);
    FSocket = NoSocket;
    // A session ends with its connection; the fresh socket is plain.
    FTransport = PlainTransport();
    try {
        if (!IsDestroying() && OnDisconnect) OnDisconnect(this);
    } catch (...) {
        // The component holds a socket whatever the handler did.
        if (!FDestroying) OpenSocket(false);
        throw;
    }
    if (!FDestroying) OpenSocket(false);
}

void TAsyncSocket::Disconnect() {
    ReportStatus(rlOperation, "Disconnecting");
    RequestCloseSocket();
}

// ---- sending -------------------------------------------------------------------------------------

void TAsyncSocket::SendBuffer(const char* Buf, uint16_t Len) {
    ReportStatus(rlSocket, "Sending Buffer");
    {
        TTimeOutScope Scope(*this);
        if (!FCanceled) {
            if (Len == 0) {
                size_t Length = strnlen(Buf, MaxBlock);
                if (Length > MaxSend) throw ERangeError();
                Len = static_cast<uint16_t>(Length);
            }
            SendAll(Buf, Len, false);
        }
    }
    CancellationEnd("Socket send aborted");
}

void TAsyncSocket::SendAll(const char* Buf, int Len, bool Counted) {
    int Remaining = Len;
    do {
        const int R = SendToSocket(Buf + (Len - Remaining), Remaining);
        bool Idle = false;
        if (R > 0) {
            Remaining -= R;
            if (Counted) {
                SentBytes += R;
                TimerOn();
                if (OnPacketSent) OnPacketSent(this);
            }
        } else if (R == 0 && Remaining == 0) {
            break;
        } else {
            if (R < 0) {
                std::string Text;
                CheckSocketError(WSAEWOULDBLOCK, Text);
            }
            Idle = true;
        }
        // The peer takes nothing now: let the time-out and Cancel in, then wait for room
        // instead of retrying at once.
        if (Counted || Idle) DispatchMessages();
        if (Idle && !FCanceled) WaitForSocket(true);
    } while (Remaining > 0 && !FCanceled);
}

void TAsyncSocket::Write(const std::string& Text) {
    ReportStatus(rlOperation, "Write");
    size_t Length = std::min(Text.find('\0'), Text.size());
    Length = std::min(Length, static_cast<size_t>(MaxBlock));
    std::memcpy(FTransferBuffer, Text.data(), Length);
    FTransferBuffer[Length] = '\0';
    SendBuffer(FTransferBuffer, 0);
}

void TAsyncSocket::Writeln(const std::string& Text) {
    ReportStatus(rlOperation, "Writeln");
    Write(Text + "\r\n");
}

void TAsyncSocket::SendFile(const std::string& Path) {
    ReportStatus(rlOperation, "SendFile");
    {
        TFileStream File(Path, fmOpenRead | fmShareExclusive);
        // A peer that stops taking data would hold the send for ever: TimeOut bounds each stall,
        // counted afresh after every send that took bytes, and stops on every way out.
        TTimeOutScope Scope(*this);
        do {
            if (!FCanceled) {
                int64_t Before = File.Position();
                int64_t K = File.Read(FTransferBuffer, MaxBlock);
                // A read that yields nothing before the end would repeat for ever.
                if (K <= 0 && Before != File.Size()) throw EReadError("Stream read error");
                const int Length = static_cast<int>(std::max<int64_t>(K, 0));
                // Bytes that could not be counted are not sent.
                if (static_cast<int64_t>(SentBytes) + Length > MaxCount)
                    throw ESockError(TextTransferTooLarge);
                SendAll(FTransferBuffer, Length, true);
            }
        } while (File.Position() != File.Size() && !FCanceled);
    }  // the file is closed before the cancellation is raised
    CancellationEnd("Socket send aborted");
}

// ---- receiving -------------------------------------------------------------------------------------

void TAsyncSocket::ReadLn(std::string& Line) {
    ReportStatus(rlOperation, "ReadLn");
    {
        TTimeOutScope Scope(*this);
        Line.clear();
        size_t Taken = 0;
        for (;;) {
            if (Taken >= static_cast<size_t>(MaxBlock)) throw ESockError(TextLineTooLong);
            bool Idle = false;
            int N = ReceiveFromSocket(FTransferBuffer + Taken, static_cast<int>(MaxBlock - Taken), MSG_PEEK);
            // The peer closed before the line ended; a failure that met the fresh socket put in
            // by the close notification is the same closed connection.
            if (N == 0 || (N < 0 && ReceiveEnded())) {
                Line.clear();
                return;
            }
            if (N < 0) {
                Idle = true;
            } else {
                // The bytes before Taken hold no line feed: they were searched when peeked.
                const char* Start = FTransferBuffer + Taken;
                const void* Lf = std::memchr(Start, '\n', static_cast<size_t>(N));
                size_t Want = N;
                size_t End = 0;  // the index after the line feed, when it is among the peeked bytes
                if (Lf != nullptr) {
                    End = Taken + (static_cast<const char*>(Lf) - Start) + 1;
                    if (FCanceled) break;
                    Want = End - Taken;
                }
                Line.resize(Taken + Want);
                int R = ReceiveFromSocket(Line.data() + Taken, static_cast<int>(Want), 0);
                if (R > 0) {
                    Taken += static_cast<size_t>(R);
                    Line.resize(Taken);
                    if (End != 0 && Taken == End) return;
                } else {
                    // The connection broke between the peek and the receive: keep what was
                    // taken and let the next pass see the state of the socket.
                    Line.resize(Taken);
                    if (R == 0 || ReceiveEnded()) {
                        Line.clear();
                        return;
                    }
                    Idle = true;
                }
            }
            if (Idle && !FCanceled) WaitForSocket(false);
            DispatchMessages();
            if (FCanceled) break;
        }
    }
    CancellationEnd("Socket readln aborted");
}

void TAsyncSocket::Transaction(const std::string& Command, std::string& Reply) {
    ReportStatus(rlOperation, "Transaction");
    ReplyCode = 0;
    Writeln(Command);
    std::string R;
    ReadLn(R);
    ReplyLine = R;
    if (!ReplyLine.empty()) {
        ReportStatus(rlReply, ReplyLine);
        std::string Digits;
        for (size_t I = 0; I < ReplyLine.size() && I < MaxReplyDigits; ++I) {
            char C = ReplyLine[I];
            if (C < '0' || C > '9') break;
            Digits += C;
        }
        if (!Digits.empty()) {
            int64_t Value = std::stoll(Digits);
            if (Value > MaxCount) Value = 0;  // not a 32-bit number
            if (Value > MaxReplyCode) throw ERangeError();
            ReplyCode = static_cast<int16_t>(Value);
        }
    }
    Reply = ReplyLine;
}

void TAsyncSocket::ReceiveInto(TStream& File, int32_t Limit) {
    {
        TTimeOutScope Scope(*this);
        // Straight from the socket into the transfer buffer and on into the file.
        CaptureInto(Limit, nullptr, [&](const char* Data, int N) { File.WriteBuffer(Data, N); });
    }
    // "send", not "capture", on purpose: the text a canceled file capture has always ended with.
    CancellationEnd("Socket send aborted");
}

void TAsyncSocket::CaptureFile(const std::string& Path, int32_t Limit) {
    ReportStatus(rlOperation, "CaptureFile");
    ReceivedBytes = 0;
    // The body takes the path's place only once the capture ends: a link or file planted
    // there meanwhile is replaced or refused, never written through.
    auto File = std::make_unique<TReplacingFileStream>(Path, BodyWatcher);
    // What arrived is committed whichever way the loop ends, as after any failed capture; the
    // first error is the one reported.
    std::exception_ptr Failure;
    try {
        ReceiveInto(*File, Limit);
    } catch (...) {
        Failure = std::current_exception();
    }
    try {
        File->Commit();
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
    File.reset();
    if (Failure) std::rethrow_exception(Failure);
}

void TAsyncSocket::CaptureString(std::string& Text, int32_t MaxLen, int32_t Limit) {
    ReportStatus(rlOperation, "Capture String");
    Text.clear();
    ReceivedBytes = 0;
    {
        TTimeOutScope Scope(*this);
        CaptureInto(
            Limit, [&] { return MaxLen == -1 || static_cast<int64_t>(Text.size()) < MaxLen; },
            [&](const char* Data, int N) { Text.append(Data, static_cast<size_t>(N)); });
    }
    CancellationEnd("Socket capture aborted");
}

void TAsyncSocket::CaptureInto(int32_t Limit, const std::function<bool()>& More,
                               const std::function<void(const char* Data, int Count)>& Sink) {
    while (!FCanceled && (!More || More()) && !LimitReached(Limit, ReceivedBytes)) {
        bool Idle = false;
        const int N = ReceiveFromSocket(FTransferBuffer, BlockWithin(Limit, ReceivedBytes), 0);
        if (N == 0) break;
        if (N > 0) {
            if (static_cast<int64_t>(ReceivedBytes) + N > MaxCount) throw ESockError(TextTransferTooLarge);
            Sink(FTransferBuffer, N);
            ReceivedBytes += N;
            if (OnPacketRecvd) OnPacketRecvd(this);
            TimerOn();
        } else {
            if (ReceiveEnded()) break;
            Idle = true;
        }
        if (Idle) WaitForSocket(false);
        DispatchMessages();
    }
}

// ---- accepting ---------------------------------------------------------------------------------

uint16_t TAsyncSocket::AcceptDataConnection() {
    ReportStatus(rlSocket, "Accepting");
    do {
        WaitPass();
    } while (!FWaitEnded && !FCanceled);
    if (FCanceled) throw ESockError("Accepting Canceled");
    // This call answers the notification that ended its wait; the next call waits for its own
    // instead of accepting a connection that has not come yet.
    FWaitEnded = false;
    if (!FEventOk) throw ESockError("Error creating Data Connection");

    sockaddr_in Peer{};
    int Length = sizeof Peer;
    SOCKET S = accept(FSocket, reinterpret_cast<sockaddr*>(&Peer), &Length);
    if (S == INVALID_SOCKET) {
        // The failed accept's own error, not a handle it never gave.
        LastSocketError = WSAGetLastError();
        std::string Text;
        LookUpErrorMessage(static_cast<uint16_t>(LastSocketError), Text);
        throw ESockError(Text);
    }
    CheckSocketHandle(S);
    WSAAsyncSelect(S, FSocketWindow, WM_SOCKET_NOTIFY, SocketEvents);
    FRemoteAddress.Address = Peer.sin_addr.s_addr;
    FRemoteAddress.Port = Peer.sin_port;
    CancellationEnd("Socket send aborted");
    return static_cast<uint16_t>(S);
}

int TAsyncSocket::ReceiveFromSocket(char* Buf, int Len, int Flags) {
    return FTransport->Receive(FSocket, Buf, Len, Flags);
}

int TAsyncSocket::SendToSocket(const char* Buf, int Len) {
    return FTransport->Send(FSocket, Buf, Len);
}

// TAsyncSocket: one TCP stream socket driven in asynchronous mode. Socket events and
// look-up completions arrive as messages at a hidden window; every wait pumps the
// thread's queue, and the only channel between a waiting operation and the handlers
// that run inside it is the set of flags below (FCanceled, FTimedOut, FWaitEnded,
// FEventOk, Connected, FConnectWaiting) and the error a close brought (FCloseError).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/socket/SocketWindows.h"
#include "net/socket/ThreadTimer.h"
#include "net/socket/Transport.h"
#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"

class ESockError : public Exception {
public:
    using Exception::Exception;
};

// A transfer ended because FCanceled was set (Cancel, Abort or the time-out).
class EAbortError : public ESockError {
public:
    using ESockError::ESockError;
};

using TOnStatus = std::function<void(TComponent* Sender, const std::string& Status)>;
using THandlerEvent = std::function<void(bool& Handled)>;
using TOnHostResolved = std::function<void(TComponent* Sender)>;
using TOnSocketError =
    std::function<void(TComponent* Sender, uint16_t ErrorCode, const std::string& ErrorMessage)>;

// The levels of the status reports: a report passes when its level is not above ReportLevel.
enum TReportLevel : uint8_t {
    rlReply = 1,       // reply lines
    rlCompletion = 2,  // the completion of a request
    rlSocket = 4,      // socket-level steps
    rlOperation = 8,   // every operation's name
};

// Live components (not being designed) whose start-up succeeded; the socket library is
// started at 0 -> 1 and cleaned up at 1 -> 0.
extern int32_t WinsockStartCount;

// The N-th field (from 1) of Text, fields separated by Delimiter; empty when there is none.
std::string ExtractField(const std::string& Text, char Delimiter, int N);
// 1-based position of the N-th Ch in Text, or Length(Text) + 1 when there are fewer.
int FindNthChar(const std::string& Text, char Ch, int N);

class TAsyncSocket : public TComponent, public TSocketMessageHandler {
public:
    static constexpr int TransferBufferSize = 65537;  // characters 0..65536
    static constexpr int MaxBlock = 65536;            // one socket call moves at most this
    static constexpr int HostEntryBufferSize = 1024;  // the largest host entry a look-up returns
    // The component keeps its socket in 16 bits (a larger handle is refused); the largest value
    // means none.
    static constexpr uint16_t NoSocket = UINT16_MAX;
    static constexpr int MaxSend = 65535;  // the most one SendBuffer takes
    // The bound of the 32-bit counters (SentBytes, ReceivedBytes) and of a reply's number.
    static constexpr int32_t MaxCount = 2147483647;
    static constexpr int32_t NoLimit = -1;  // a capture that ends when the peer closes

    // Fails with ESockError "Initializaton of windows sockets failed" when the socket
    // library or the first socket cannot be had.
    explicit TAsyncSocket(TComponent* AOwner);
    // Runs TAsyncSocket::Abort, never a derived override (a derived destructor that needs
    // its own Abort calls it itself); raises no event.
    ~TAsyncSocket() override;

    // ---- the connection ---------------------------------------------------------------
    // Waits for an incoming connection on FSocket (which the caller made listening) and
    // accepts it; the caller owns the returned socket.
    virtual uint16_t AcceptDataConnection();
    virtual void Connect();
    virtual void Disconnect();
    virtual void Transaction(const std::string& Command, std::string& Reply);
    virtual void Abort();
    void Cancel();
    // Runs a TLS handshake over the connected socket with the server ServerName (a name or an
    // IPv4 address, which its certificate must carry), against TlsAnchors; from then on every
    // transfer goes through the session until the socket closes. TimeOut bounds the whole
    // handshake ("TLS handshake with <host> timed out"); Cancel and Abort end it with
    // EAbortError. A refusal is tls::ETlsError naming the host and the reason; the caller then
    // disconnects.
    void StartTls(const std::string& ServerName);

    // ---- transfers ----------------------------------------------------------------------
    // Len 0: up to the first NUL of Buf (at most 65535 bytes, else "Range check error").
    void SendBuffer(const char* Buf, uint16_t Len);
    void Write(const std::string& Text);
    void Writeln(const std::string& Text);
    // One line up to and including its LF; never takes a byte beyond it. Empty when the
    // peer closes first; ESockError "Line too long" after 65536 bytes without a LF.
    void ReadLn(std::string& Line);
    // TimeOut bounds each stall of a peer that stops taking the file's bytes.
    void SendFile(const std::string& Path);
    // Stores everything until the peer closes, or, with a Limit of 0 or more, until Limit bytes
    // are stored: then it ends at once, and no byte beyond them is taken from the socket. A
    // transfer that would carry ReceivedBytes past 2147483647 ends with ESockError "Transfer
    // exceeds 2147483647 bytes" (SendFile likewise for SentBytes).
    void CaptureFile(const std::string& Path, int32_t Limit = NoLimit);
    // MaxLen -1: no limit; it is tested before each receive, so Text may end longer. Limit as
    // for CaptureFile: an exact end.
    void CaptureString(std::string& Text, int32_t MaxLen, int32_t Limit = NoLimit);
    // True when at least one byte can be read.
    bool DataAvailable();

    // ---- status and errors --------------------------------------------------------------
    void ReportStatus(uint8_t Level, const std::string& Text);
    void LookUpErrorMessage(uint16_t Code, std::string& Text);
    void CheckSocketError(uint16_t ToleratedCode, std::string& Text);

    // Called by the socket window for every message numbered WM_SOCKET_NOTIFY and up.
    void HandleSocketMessage(TMessage& Message) override;

    // ---- settings -------------------------------------------------------------------------
    std::string Host;
    int32_t Port = 0;
    // When set, Connect goes to Proxy:ProxyPort instead of Host:Port.
    std::string Proxy;
    int32_t ProxyPort = 0;
    // PEM text of the only roots StartTls trusts; empty: the system's.
    std::string TlsAnchors;
    int32_t TimeOut = 0;  // milliseconds for each wait; 0: no limit
    int32_t ReportLevel = 0;

    // ---- results --------------------------------------------------------------------------
    bool Connected = false;
    int32_t SentBytes = 0;
    int32_t TotalBytes = 0;
    int32_t ReceivedBytes = 0;
    int32_t LastSocketError = 0;
    std::string ReplyLine;
    int16_t ReplyCode = 0;
    // Six lines about the socket library, filled only by the component that started it.
    TStringList WinsockInfo;

    // ---- events ---------------------------------------------------------------------------
    TNotifyEvent OnDataReady;
    TNotifyEvent OnConnectionRequest;
    TNotifyEvent OnConnect;
    TNotifyEvent OnDisconnect;
    TOnSocketError OnSocketError;
    THandlerEvent OnInvalidHost;
    TOnHostResolved OnHostResolved;
    TOnStatus OnStatus;
    TNotifyEvent OnConnectionFailed;
    TNotifyEvent OnPacketRecvd;
    TNotifyEvent OnPacketSent;
    // Given to the file of each CaptureFile, which then hands it over at its end instead of
    // putting it at the path (platform/rtl TFreshFileWatcher); none: the file is put in place.
    TFreshFileWatcher* BodyWatcher = nullptr;

protected:
    // The peer's IPv4 address and port, both in network byte order as a socket address holds
    // them; the address is 0 while none is known.
    struct TRemoteAddress {
        uint32_t Address = 0;
        uint16_t Port = 0;
    };

    // ---- the flags between a wait and the handlers that run inside it ---------------------
    bool FCanceled = false;
    bool FTimedOut = false;
    bool FWaitEnded = false;
    bool FEventOk = false;
    bool FDestroying = false;
    // The error word of a close notification that replaced the socket (a reset), so that the
    // transfer meeting the fresh socket reports it instead of a normal end; 0 when none.
    int32_t FCloseError = 0;
    // True while Connect waits for its connection. Windows can queue FD_CONNECT and FD_CLOSE
    // before one pass dispatches both; such a close is left to the transfers, which meet the end
    // themselves, instead of replacing the socket under a connect the wait has not seen yet.
    bool FConnectWaiting = false;

    // ---- the socket and its window ------------------------------------------------------
    uint16_t FSocket = NoSocket;
    HWND FSocketWindow = nullptr;
    TRemoteAddress FRemoteAddress;
    // The connection's transport: the plain socket, or a TLS session after StartTls.
    std::unique_ptr<TTransport> FTransport = PlainTransport();
    char FTransferBuffer[TransferBufferSize] = {};
    std::unique_ptr<TThreadTimer> FTimeOutTimer;
    std::string FLastStatus;

    // ---- host look-ups --------------------------------------------------------------------
    // The block the look-up in flight writes its answer into.
    std::unique_ptr<char[]> FHostEntryBuffer;
    // The look-up in flight; 0 when none.
    HANDLE FLookupHandle = nullptr;
    // Look-ups abandoned (time-out, cancel) with their blocks. A cancel need not stop the system
    // from writing the block later (Wine's WSACancelAsyncRequest does nothing), so each look-up
    // gets a fresh block, and an abandoned one's stays here until its late answer comes.
    struct TAbandonedLookup {
        HANDLE Handle;
        std::unique_ptr<char[]> Block;
    };
    std::vector<TAbandonedLookup> FAbandonedLookups;

    // ---- internal operations ----------------------------------------------------------
    void InitializeWinsock();
    void ResolveHost();
    void TimerOn();
    void TimerOff();
    void TimerTriggered(TObject* Sender);
    void RequestCloseSocket();

    // Every receive and peek of the component goes through here (flags as for recv), and every
    // send through SendToSocket (as send): both go through FTransport.
    virtual int ReceiveFromSocket(char* Buf, int Len, int Flags);
    int SendToSocket(const char* Buf, int Len);
    // The capture into a file (CaptureFile's, and a body the client keeps): CaptureInto with File
    // as its sink, counting on from ReceivedBytes as it stands, under the time-out.
    void ReceiveInto(TStream& File, int32_t Limit);

private:
    // The time-out running for the scope of one operation, stopped on every way out.
    class TTimeOutScope;
    // One pass of a wait of the connection lifecycle: sleep 2 ms, then dispatch.
    void WaitPass();
    // A transfer pass that found nothing to do: block until the socket is ready or a
    // message (a notification, the time-out tick, a cancel) arrives.
    void WaitForSocket(bool Write);
    // The send loop of SendBuffer and SendFile: Len bytes of Buf to the socket, until all have
    // gone or FCanceled; a send that takes nothing waits for room. Counted: each send that took
    // bytes adds them to SentBytes, re-arms the time-out, raises OnPacketSent and dispatches.
    void SendAll(const char* Buf, int Len, bool Counted);
    // The receive loop of both captures: each block into Sink, counted in ReceivedBytes, until
    // Limit, the peer's end, FCanceled, or More (when given) says no.
    void CaptureInto(int32_t Limit, const std::function<bool()>& More,
                     const std::function<void(const char* Data, int Count)>& Sink);
    void CancelLookup();
    // A receive met the fresh socket (WSAENOTCONN): the end of the data, unless the close was a
    // reset, which is thrown as its socket error.
    void EndOfData();
    // After a receive that failed: true when it met the end of the data, false when the socket
    // would only block; any other error is raised.
    bool ReceiveEnded();
    void OpenSocket(bool Linger);
    // Throws EAbortError with Text after clearing FCanceled, when it is set.
    void CancellationEnd(const char* Text);
};

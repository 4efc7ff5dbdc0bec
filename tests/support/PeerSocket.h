// The few blocking-style socket calls the test peers need, the same on both platforms: POSIX
// sockets on Linux, Winsock 2 on Windows. The header names no system socket type, so a test
// unit that sees the component's Windows Sockets names can include it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varkelo::test::sock {

#ifdef _WIN32
using TSocket = std::uintptr_t;  // SOCKET
constexpr TSocket NoSocket = ~TSocket(0);
#else
using TSocket = int;
constexpr TSocket NoSocket = -1;
#endif

// Starts Winsock 2.2 for the peers (once per process; the component starts its own 1.1 beside
// it). Nothing on POSIX. Every call below calls it first.
void Start();

// A listener on 127.0.0.1, on a port the system picks. Throws when it cannot listen.
TSocket Listen(int Backlog, uint16_t& Port);
// A listener on 127.0.0.1:Port, a port the test was given (on POSIX one left in TIME_WAIT by an
// earlier listener is taken). Throws when it cannot listen.
TSocket ListenOn(int Backlog, uint16_t Port);
// A socket bound to 127.0.0.1 on a port the system picks and never listened on: connections
// to it are refused, and nobody else gets the port while it lives. Throws when it cannot bind.
TSocket Bound(uint16_t& Port);
// The next connection, or NoSocket. Not inherited by programs the test starts.
TSocket Accept(TSocket Listener);
// A blocking connection to 127.0.0.1:Port, or NoSocket when it is refused.
TSocket Connect(uint16_t Port);
// A non-blocking socket whose connection to 127.0.0.1:Port is under way, or NoSocket when it
// failed at once; against a listener whose backlog is full it stays pending.
TSocket ConnectStarted(uint16_t Port);
void Close(TSocket S);
// Closes with SO_LINGER 0, so the other side sees a reset.
void CloseWithReset(TSocket S);
void ShutdownSend(TSocket S);
void SetNonBlocking(TSocket S);
void SetReceiveBuffer(TSocket S, int Bytes);
// A blocking receive gives up after Ms, as a would-block error.
void SetReceiveTimeout(TSocket S, int Ms);
uint16_t LocalPort(TSocket S);

// > 0: bytes moved; 0: the other side closed (Receive only); < 0: an error, see the tests below.
// Send never raises SIGPIPE.
long Receive(TSocket S, char* Buffer, size_t Size);
long Send(TSocket S, const char* Data, size_t Size);
// What the last failed call on this thread met.
bool WouldBlock();
bool WasInterrupted();
bool WasReset();
int LastError();  // errno, or the WSA number

// Waits until one of Count sockets is ready (readable or writable, as asked; a closed or
// failed socket counts as ready) or Ms pass (negative: no limit). Returns how many are ready.
struct TWait {
    TSocket Socket = NoSocket;
    bool Write = false;
    bool Ready = false;   // out
    bool Broken = false;  // out: an error or a hang-up is pending
};
int Wait(TWait* Items, size_t Count, int Ms);

// A socket that becomes readable, for good, once Signal() is called: a stop request every wait
// of a peer's threads can include.
class TWakeUp {
public:
    TWakeUp();
    ~TWakeUp();
    TWakeUp(const TWakeUp&) = delete;
    TWakeUp& operator=(const TWakeUp&) = delete;
    void Signal();
    TSocket Socket() const { return FRead; }

private:
    TSocket FRead = NoSocket;
    TSocket FWrite = NoSocket;
};

// Waits until A or B (NoSocket: A alone) is readable or Stop is signalled; true for the stop.
bool StoppedOr(const TWakeUp& Stop, TSocket A, TSocket B, bool& ReadyA, bool& ReadyB);

}  // namespace varkelo::test::sock

// Raw loopback peers for the socket component's tests, kept apart from the component's
// headers: on Linux the POSIX socket names clash with the stand-in's Windows Sockets ones; on
// Windows the peers are plain blocking Winsock 2 sockets of their own.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/TestKit.h"

namespace sockpeer {

// A peer's socket: a descriptor on Linux, a SOCKET on Windows; -1 when there is none.
using TFd = std::intptr_t;
constexpr TFd NoFd = -1;

// Keeps the Windows socket library started for the peers while it lives (nothing on Linux).
class TLibrary {
public:
    TLibrary();
    ~TLibrary();
    TLibrary(const TLibrary&) = delete;
    TLibrary& operator=(const TLibrary&) = delete;
};

// A listening socket on 127.0.0.1, on a port the system picks.
class TListener {
public:
    explicit TListener(int Backlog = 8);
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;
    uint16_t Port() const { return FPort; }
    // One connection, or -1 when none arrives within TimeoutMs.
    TFd Accept(int TimeoutMs = 5000);

private:
    TLibrary FLibrary;
    TFd FFd = NoFd;
    uint16_t FPort = 0;
};

// A listener that never accepts, its backlog of 0 already taken by a connection of its own, so
// that every further connection to it stays pending.
class TStuckListener {
public:
    TStuckListener();
    ~TStuckListener();
    TStuckListener(const TStuckListener&) = delete;
    TStuckListener& operator=(const TStuckListener&) = delete;
    uint16_t Port() const { return FPort; }

private:
    TLibrary FLibrary;
    TFd FListen = NoFd;
    TFd FFirst = NoFd;
    uint16_t FPort = 0;
};

// A non-blocking connection attempt to 127.0.0.1:Port (-1 on failure); against a listener
// whose backlog is full it stays pending, which the connection time-out test needs.
TFd ConnectNonBlocking(uint16_t Port);

bool SendAll(TFd Fd, const std::string& Bytes);
// Everything until the peer closes, or what came within TimeoutMs of silence.
std::string ReadUntilClose(TFd Fd, int TimeoutMs = 5000);
// Count bytes, or fewer when the peer closes first or TimeoutMs of silence pass.
std::string ReadCount(TFd Fd, size_t Count, int TimeoutMs = 5000);
// Shrinks the receive buffer so that a peer that never reads stalls the sender soon.
void SetReceiveBuffer(TFd Fd, int Bytes);
void CloseGraceful(TFd Fd);
// Closes with SO_LINGER 0: the other side sees a reset.
void CloseReset(TFd Fd);

// True when the other side reset the connection (waits at most TimeoutMs for it to end).
bool SeesReset(TFd Fd, int TimeoutMs = 2000);

using varkelo::test::ThreadCpuSeconds;

}  // namespace sockpeer

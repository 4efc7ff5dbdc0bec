// Raw loopback peers for the socket component's tests, in the terms those tests use: a socket as
// a number, reads bounded by silence, closes graceful or by reset. Made of the peers' portable
// calls (tests/support/PeerSocket.h), so the header names no system socket type and a unit that
// sees the component's Windows Sockets names can include it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestKit.h"

namespace sockpeer {

// A peer's socket: a descriptor on Linux, a SOCKET on Windows; -1 when there is none.
using TFd = std::intptr_t;
constexpr TFd NoFd = -1;

// Starts the Windows socket library for the peers (nothing on Linux). The peers' calls start it
// themselves; this is for tests that use the library before any peer exists.
class TLibrary {
public:
    TLibrary();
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
    TFd FFd = NoFd;
    uint16_t FPort = 0;
};

using varkelo::test::TStuckListener;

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

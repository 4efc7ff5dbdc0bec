// Raw loopback peers for the socket component's tests, kept apart from the component's
// headers because the POSIX socket names clash with the Windows Sockets ones.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/TestKit.h"

namespace sockpeer {

// A listening socket on 127.0.0.1, on a port the system picks.
class TListener {
public:
    explicit TListener(int Backlog = 8);
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;
    uint16_t Port() const { return FPort; }
    // One connection, or -1 when none arrives within TimeoutMs.
    int Accept(int TimeoutMs = 5000);

private:
    int FFd = -1;
    uint16_t FPort = 0;
};

// A non-blocking connection attempt to 127.0.0.1:Port (-1 on failure); against a listener
// whose backlog is full it stays pending, which the connection time-out test needs.
int ConnectNonBlocking(uint16_t Port);

bool SendAll(int Fd, const std::string& Bytes);
// Everything until the peer closes, or what came within TimeoutMs of silence.
std::string ReadUntilClose(int Fd, int TimeoutMs = 5000);
// Shrinks the receive buffer so that a peer that never reads stalls the sender soon.
void SetReceiveBuffer(int Fd, int Bytes);
void CloseGraceful(int Fd);
// Closes with SO_LINGER 0: the other side sees a reset.
void CloseReset(int Fd);

// True when the next receive on Fd fails with a reset (waits at most TimeoutMs).
bool SeesReset(int Fd, int TimeoutMs = 2000);

using varkelo::test::ThreadCpuSeconds;

}  // namespace sockpeer

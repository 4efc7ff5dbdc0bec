// The sending peer of the capture benchmark, over POSIX sockets: in a unit of its own, since the
// component's headers show the Winsock names of the same spelling.
#pragma once

#include <sys/types.h>

#include <cstdint>

// A loopback listener on a port of the system's choice; ends the process when it cannot be had.
int Listen(uint16_t& Port);
// The peer: accepts one connection, sends Total bytes in blocks of Block, one block every
// IntervalUs (0: as fast as it can), then closes. Ends on its own within LimitS seconds.
pid_t StartPeer(int ListenFd, int64_t Total, int Block, int64_t IntervalUs, int LimitS);

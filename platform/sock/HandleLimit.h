// The one bound on socket handles that both the POSIX stand-in and the socket component keep:
// a handle fits in 16 bits, and the largest 16-bit value means none.
#pragma once

#include <cstdint>

constexpr uint32_t SocketHandleLimit = 0xFFFF;

// The application's message loop, run by a test until a condition holds or a bounded time passes.
#pragma once

#include <cstdint>

#include "platform/ui/Forms.h"

namespace varkelo::test {

// Pumps as the application's loop does until Done or TimeoutMs passes.
template <class F>
bool PumpUntil(F Done, int TimeoutMs) {
    const uint64_t Deadline = GetTickCount64() + TimeoutMs;
    while (!Done()) {
        if (GetTickCount64() >= Deadline) return false;
        WaitMessage(20);
        ProcessMessages();
    }
    return true;
}

}  // namespace varkelo::test

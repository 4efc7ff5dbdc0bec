// What the socket component's tests share: a component with its fields in reach, message
// pumping with bounds, and temporary folders.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/socket/AsyncSocket.h"
#include "platform/sock/Winsock.h"
#include "platform/msg/Messages.h"
#include "tests/support/TestKit.h"

namespace sockettest {

using varkelo::test::PumpFor;
using varkelo::test::PumpUntil;
using varkelo::test::ReadFile;
using varkelo::test::SecondsSince;
using varkelo::test::WriteFile;

// A temporary folder named after this component.
struct TTempDir : varkelo::test::TTempDir {
    TTempDir() : varkelo::test::TTempDir("varkelo-socket") {}
};

class TTestSocket : public TAsyncSocket {
public:
    using TAsyncSocket::FAbandonedLookups;
    using TAsyncSocket::FCanceled;
    using TAsyncSocket::FDestroying;
    using TAsyncSocket::FEventOk;
    using TAsyncSocket::FHostEntryBuffer;
    using TAsyncSocket::FLastStatus;
    using TAsyncSocket::FLookupHandle;
    using TAsyncSocket::FRemoteAddress;
    using TAsyncSocket::FSocket;
    using TAsyncSocket::FSocketWindow;
    using TAsyncSocket::FTimedOut;
    using TAsyncSocket::FWaitEnded;
    using TAsyncSocket::ReceiveFromSocket;
    using TAsyncSocket::ResolveHost;
    using TAsyncSocket::TAsyncSocket;
    using TAsyncSocket::TimerOn;
};

// The message of the component's exception out of Fn ("" when none).
template <class TFn>
std::string ErrorOf(TFn&& Fn) {
    try {
        Fn();
    } catch (const Exception& E) {
        return E.Message();
    }
    return "";
}

// Whether Fn ends with the component's abort.
template <class TFn>
bool IsAbort(TFn&& Fn) {
    try {
        Fn();
    } catch (const EAbortError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Records every status report (ReportLevel 8 lets all of them through).
inline void RecordStatus(TAsyncSocket& S, std::vector<std::string>& Into) {
    S.ReportLevel = 8;
    S.OnStatus = [&Into](TComponent*, const std::string& Status) { Into.push_back(Status); };
}

// Connects S to 127.0.0.1:Port with a generous time-out.
inline void ConnectTo(TAsyncSocket& S, uint16_t Port) {
    S.Host = "127.0.0.1";
    S.Port = Port;
    S.TimeOut = 10000;
    S.Connect();
}

// Bytes that differ from position to position, so a lost or doubled block shows.
inline std::string Pattern(size_t Size, unsigned Seed = 1) {
    std::string Out(Size, '\0');
    uint32_t X = Seed * 2654435761u + 1;
    for (size_t I = 0; I < Size; ++I) {
        X = X * 1103515245u + 12345u;
        Out[I] = static_cast<char>(X >> 16);
    }
    return Out;
}

}  // namespace sockettest

// A loopback peer that runs arbitrary code per connection, for servers a script cannot
// describe: floods, uneven pieces, resets at chosen points, half-closes, endless heads. Kept
// apart from the component's headers, whose Windows Sockets names clash with the POSIX ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestKit.h"

namespace hostile {

using TSocket = varkelo::test::sock::TSocket;

class TPeer {
public:
    // Handler runs on the peer's thread for each accepted connection in turn, given the
    // connection and its index (from 0); the connection is closed gracefully afterwards,
    // unless the handler reset it.
    using THandler = std::function<void(TPeer& Peer, TSocket Fd, int Index)>;

    explicit TPeer(THandler Handler);
    ~TPeer();  // Stop()
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    uint16_t Port() const { return FPort; }
    std::string Url(const std::string& Path = "/") const;
    // Ends every wait of a running handler and joins the thread. Idempotent.
    void Stop();
    bool Stopping() const { return FStop; }
    int Connections() const { return FConnections; }
    // The request head of connection Index as read by ReadHead ("" when none).
    std::string Request(int Index) const;

    // ---- for handlers; every wait ends when the peer stops ----------------------------
    // Reads up to the empty line that ends a request head, at most 64 KiB, at most TimeoutMs.
    std::string ReadHead(TSocket Fd, int Index, int TimeoutMs = 5000);
    // Sends everything; false when the connection broke or the peer stops.
    bool Send(TSocket Fd, const char* Data, size_t Size);
    bool Send(TSocket Fd, const std::string& Bytes) { return Send(Fd, Bytes.data(), Bytes.size()); }
    // Sleeps, ending early when the peer stops.
    void Pause(int Milliseconds);
    // Closes with SO_LINGER 0, so the client sees a reset; the connection is not closed again.
    void Reset(TSocket Fd);
    // Stops sending but keeps the connection open for reading.
    static void HalfClose(TSocket Fd);
    // Shrinks the receive buffer, so that a client whose data is never read stalls soon.
    static void SmallReceiveBuffer(TSocket Fd);

private:
    void Loop();

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    THandler FHandler;
    TSocket FListen = varkelo::test::sock::NoSocket;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
};

using varkelo::test::TStuckListener;

// A repeatable stream of bytes of any length.
std::string PseudoRandomBytes(size_t Size, uint64_t Seed);
// FNV-1a, 64 bits: enough to tell a lost, duplicated or moved byte.
uint64_t Fnv1a(const std::string& Bytes);

using varkelo::test::ReadFile;
using varkelo::test::ThreadCpuSeconds;

// What this process holds open: descriptors on Linux, handles on Windows (every kind of them).
int OpenDescriptorCount();
// Descriptor numbers that currently refer to Path. Windows, which cannot tell them: 1 while any
// handle of the system has the file open (it cannot be opened without sharing), else 0.
int DescriptorsOn(const std::string& Path);
#ifndef _WIN32
// The descriptors of this process.
std::set<int> Descriptors();
// Descriptors not in Except that are not close-on-exec, as "fd -> target" lines ("" when none).
std::string Inheritable(const std::set<int>& Except);
// Socket descriptors not in Except that are listening, likewise.
std::string Listening(const std::set<int>& Except);
#endif


}  // namespace hostile

// A scripted TCP peer for tests: listens on 127.0.0.1 on a port the system picks, records
// the exact bytes each connection sends, and answers each connection with a fixed sequence
// of steps.
//
//   TLoopbackServer Server({{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\n\r\nhi")}});
//   ... connect to 127.0.0.1:Server.Port() ...
//   Server.Stop();                      // joins; Received() is final from here on
//   EXPECT_EQ(Server.Received(0), "GET / HTTP/1.0\r\n...");
//
// Connection I (counted from 0 in the order accepted) runs script I; connections beyond the
// last script run the last one again, so one script serves a client that keeps coming back.
// A script that runs out of steps closes as Close() does. Every connection is served on a
// thread of its own. Every wait is bounded (the step's own limit, or Stop), so a test that
// forgets to stop the server still ends when the server is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/PeerSocket.h"

namespace varkelo::test {

struct TStep {
    enum class TKind { Send, Pause, ReadUntil, ReadBytes, ReadRequest, Close, Reset, Hold };
    TKind Kind = TKind::Close;
    std::string Bytes;  // Send: what to send; ReadUntil: the text to wait for
    int Count = 0;      // Pause: milliseconds; ReadBytes: how many

    // Sends exactly these bytes (one send loop; the peer may see them in several pieces).
    static TStep Send(std::string Bytes);
    // Sleeps, still recording what arrives meanwhile.
    static TStep Pause(int Milliseconds);
    // Reads until everything received on this connection contains Text.
    static TStep ReadUntil(std::string Text);
    // Reads until Count more bytes have arrived.
    static TStep ReadBytes(int Count);
    // Reads an HTTP request: up to the empty line that ends the head (CR LF CR LF or LF LF),
    // then as many body bytes as its Content-Length line announces, if any.
    static TStep ReadRequest();
    // Graceful close: shuts down the sending side, reads what is still coming until the peer
    // closes (at most 5 s), then closes. Ends the script.
    static TStep Close();
    // Closes with a reset (SO_LINGER 0), so the peer sees ECONNRESET. Ends the script.
    static TStep Reset();
    // Never answers: keeps the connection open and records what arrives, until the peer
    // closes or the server stops. Ends the script.
    static TStep Hold();
};

using TScript = std::vector<TStep>;

// Reads a request, sends Reply, closes.
TScript Answer(const std::string& Reply);

class TLoopbackServer {
public:
    // Starts listening at once. Read steps give up after ReadLimitMs without progress, so a
    // client that sends less than expected does not hold the server.
    explicit TLoopbackServer(std::vector<TScript> Scripts, int ReadLimitMs = 10000);
    ~TLoopbackServer();  // Stop()
    TLoopbackServer(const TLoopbackServer&) = delete;
    TLoopbackServer& operator=(const TLoopbackServer&) = delete;

    uint16_t Port() const;
    // Stops accepting, ends every step that waits (Pause, Hold, reads), joins every thread.
    // Idempotent.
    void Stop();
    // Connections accepted so far.
    int Connections() const;
    // The bytes connection Index has sent so far (empty for an unknown index).
    std::string Received(int Index) const;
    // True once connection Index has finished its script (its socket is closed).
    bool Finished(int Index) const;
    // Waits until at least Count connections have been accepted; false after TimeoutMs.
    bool WaitConnections(int Count, int TimeoutMs) const;
    // Waits until connection Index has finished its script; false after TimeoutMs.
    bool WaitFinished(int Index, int TimeoutMs) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace varkelo::test

namespace varkelo::test {

// A listener that never accepts, its backlog already taken by a connection of its own, so that
// every further connection to it stays pending.
class TStuckListener {
public:
    TStuckListener();
    ~TStuckListener();
    TStuckListener(const TStuckListener&) = delete;
    TStuckListener& operator=(const TStuckListener&) = delete;
    uint16_t Port() const { return FPort; }

private:
    sock::TSocket FListen = sock::NoSocket;
    sock::TSocket FFirst = sock::NoSocket;
    uint16_t FPort = 0;
};

// The http address of Path on Server.
std::string Url(const TLoopbackServer& Server, const std::string& Path = "/");

}  // namespace varkelo::test

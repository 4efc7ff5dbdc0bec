// A TLS client session over bytes its caller moves: it owns no socket and never waits, so the
// socket component keeps its own waits, time-out and cancel around every step.
//   Both platforms: OpenSSL's libssl over two memory buffers. TLS 1.2 at least, SNI with the
//            host name (none for an address literal), the chain verified against the roots, the
//            name or address checked against the certificate. No renegotiation: a server's
//            request for a new handshake is refused and the first session goes on (a server
//            that insists ends it), and a server without secure renegotiation is refused at its
//            hello. None of it can be turned off.
//   Windows: the roots are the system's ROOT certificate store, loaded into libcrypto's store.
//   POSIX:   the roots are at libcrypto's built-in default paths (Debian's ca-certificates).
//   Either:  a PEM text of roots given by the caller replaces the system's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/rtl/Rtl.h"

namespace tls {

// A refused or broken session; the message names the host and the reason.
class ETlsError : public Exception {
public:
    using Exception::Exception;
};

class TTlsClient {
public:
    // Host: the name or IPv4 address the server must prove. AnchorsPem: the only roots trusted;
    // empty: the system's. Throws ETlsError when the roots cannot be read.
    TTlsClient(const std::string& Host, const std::string& AnchorsPem);
    ~TTlsClient();
    TTlsClient(const TTlsClient&) = delete;
    TTlsClient& operator=(const TTlsClient&) = delete;

    // Bytes the peer sent.
    void Feed(const char* Data, size_t Size);
    // The peer closed its side: no more bytes will come.
    void FeedEnd();
    // Bytes waiting to go to the peer; the caller reports how many it sent.
    const char* Outgoing() const;
    size_t OutgoingSize() const;
    void Consume(size_t Sent);

    // One step of the handshake: true once it is done and verified, false while it waits for
    // the peer's bytes (send Outgoing first). Throws ETlsError with the reason.
    bool Handshake();
    // Decrypted bytes into Buf (Peek: left for the next read). > 0: that many; 0: the peer ended
    // the session properly; -1: nothing until the peer sends more. Throws ETlsError on a broken
    // record or a close without the session's end (which could cut a body short unnoticed).
    int Read(char* Buf, size_t Len, bool Peek);
    // Encrypts up to Len bytes into Outgoing; returns how many were taken.
    size_t Write(const char* Buf, size_t Len);

private:
    struct TState;
    std::unique_ptr<TState> F;
};

}  // namespace tls

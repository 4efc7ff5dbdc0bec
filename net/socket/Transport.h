// How the socket component moves a connection's bytes: straight through the socket, or through
// a TLS session over it. The transfer loops (SendBuffer, SendFile, ReadLn, the captures) call
// only these two, so each loop exists once for both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TTransport {
public:
    virtual ~TTransport() = default;
    // As recv on Socket (Flags 0 or MSG_PEEK): > 0 bytes, 0 the end of the data, SOCKET_ERROR
    // with the socket error set; WSAEWOULDBLOCK then means nothing is held above the socket
    // either, so waiting for the socket is right.
    virtual int Receive(uint16_t Socket, char* Buf, int Len, int Flags) = 0;
    // As send: > 0 bytes taken, SOCKET_ERROR with the socket error set. A TLS transport counts
    // bytes as taken only once their records have all gone to the socket.
    virtual int Send(uint16_t Socket, const char* Buf, int Len) = 0;
};

// The socket itself.
std::unique_ptr<TTransport> PlainTransport();

// A TLS session with Host over a connected socket, driven one step at a time by a caller that
// waits between the steps.
class TTlsHandshake {
public:
    enum TStep { hsDone, hsWantRead, hsWantWrite, hsError };
    // Host: the name or address the certificate must carry; AnchorsPem: the only roots, empty:
    // the system's. Throws tls::ETlsError when the roots are unusable.
    TTlsHandshake(const std::string& Host, const std::string& AnchorsPem);
    ~TTlsHandshake();
    // hsError: a socket error is set (WSAENOTCONN when the connection was replaced). A refusal
    // by TLS throws tls::ETlsError naming the host and the reason.
    TStep Step(uint16_t Socket);
    // The session once hsDone, as the connection's transport.
    std::unique_ptr<TTransport> Transport();

private:
    struct TState;
    std::unique_ptr<TState> F;
};

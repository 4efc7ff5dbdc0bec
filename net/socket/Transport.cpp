#include "net/socket/Transport.h"

#include <algorithm>

#include "platform/sock/Winsock.h"
#include "platform/tls/Tls.h"

namespace {

// Ciphertext taken from the socket per receive: a few whole records, so that one receive of the
// caller's block (up to 64 KiB) costs few system calls.
constexpr int CipherBlock = 64 * 1024 + 1024;
// Plaintext handed to the session per send: one record.
constexpr int PlainRecord = 16 * 1024;

class TPlainTransport : public TTransport {
public:
    int Receive(uint16_t Socket, char* Buf, int Len, int Flags) override {
        return recv(Socket, Buf, Len, Flags);
    }
    int Send(uint16_t Socket, const char* Buf, int Len) override { return send(Socket, Buf, Len, 0); }
};

// Sends what the session holds for the peer. 1: all gone; 0: the socket takes no more now;
// SOCKET_ERROR: a socket error, which is set.
int Flush(tls::TTlsClient& Session, uint16_t Socket) {
    while (Session.OutgoingSize() > 0) {
        const int Part = static_cast<int>(std::min<size_t>(Session.OutgoingSize(), CipherBlock));
        const int R = send(Socket, Session.Outgoing(), Part, 0);
        if (R > 0) {
            Session.Consume(static_cast<size_t>(R));
            continue;
        }
        if (R == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return SOCKET_ERROR;
        return 0;
    }
    return 1;
}

// Feeds the session what the socket has. 1: bytes came, or the peer's close (which the session
// then judges); SOCKET_ERROR: nothing came, the socket error is set.
int Fill(tls::TTlsClient& Session, uint16_t Socket, char* Block) {
    const int N = recv(Socket, Block, CipherBlock, 0);
    if (N > 0)
        Session.Feed(Block, static_cast<size_t>(N));
    else if (N == 0)
        Session.FeedEnd();
    else
        return SOCKET_ERROR;
    return 1;
}

class TTlsTransport : public TTransport {
public:
    explicit TTlsTransport(std::unique_ptr<tls::TTlsClient> Session) : FSession(std::move(Session)) {}

    // A read takes records until Len is filled or neither the session nor the socket holds
    // more (a record holds at most 16 KiB, a caller's block up to 64 KiB); a peek shows the
    // current record only, as a peek of the socket shows what has arrived.
    int Receive(uint16_t Socket, char* Buf, int Len, int Flags) override {
        const bool Peek = (Flags & MSG_PEEK) != 0;
        int Got = 0;
        for (;;) {
            int R = 0;
            try {
                R = FSession->Read(Buf + Got, static_cast<size_t>(std::max(Len - Got, 0)), Peek);
            } catch (const tls::ETlsError&) {
                // The bytes decrypted before the session broke are the caller's; the session
                // keeps its failure, and the next receive meets it.
                if (Got > 0) return Got;
                throw;
            }
            // What a read owes the peer (a key update's answer) goes when the socket takes it.
            if (Flush(*FSession, Socket) == SOCKET_ERROR && R < 0 && Got == 0) return SOCKET_ERROR;
            if (R > 0) {
                Got += R;
                if (Peek || Got >= Len) return Got;
                continue;
            }
            if (R == 0) return Got;
            // Nothing more decrypted: what the socket holds now may complete another record.
            if (Fill(*FSession, Socket, FBlock.get()) == SOCKET_ERROR) return Got > 0 ? Got : SOCKET_ERROR;
        }
    }

    int Send(uint16_t Socket, const char* Buf, int Len) override {
        if (FHeld == 0) {
            const int Take = std::min(Len, PlainRecord);
            FHeld = static_cast<int>(FSession->Write(Buf, static_cast<size_t>(std::max(Take, 0))));
        }
        const int R = Flush(*FSession, Socket);
        if (R == SOCKET_ERROR) return SOCKET_ERROR;
        if (R == 0 || FHeld == 0) {
            WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        const int Taken = FHeld;
        FHeld = 0;
        return Taken;
    }

private:
    std::unique_ptr<tls::TTlsClient> FSession;
    std::unique_ptr<char[]> FBlock = std::make_unique<char[]>(CipherBlock);
    // Plaintext already in records that have not all reached the socket: the caller is told of
    // it once they have, and retries with the same bytes until then.
    int FHeld = 0;
};

}  // namespace

std::unique_ptr<TTransport> PlainTransport() {
    return std::make_unique<TPlainTransport>();
}

struct TTlsHandshake::TState {
    std::unique_ptr<tls::TTlsClient> Session;
    std::unique_ptr<char[]> Block = std::make_unique<char[]>(CipherBlock);
};

TTlsHandshake::TTlsHandshake(const std::string& Host, const std::string& AnchorsPem)
    : F(std::make_unique<TState>()) {
    F->Session = std::make_unique<tls::TTlsClient>(Host, AnchorsPem);
}

TTlsHandshake::~TTlsHandshake() = default;

TTlsHandshake::TStep TTlsHandshake::Step(uint16_t Socket) {
    for (;;) {
        const bool Done = F->Session->Handshake();
        const int Sent = Flush(*F->Session, Socket);
        if (Sent == SOCKET_ERROR) return hsError;
        if (Sent == 0) return hsWantWrite;
        if (Done) return hsDone;
        if (Fill(*F->Session, Socket, F->Block.get()) == SOCKET_ERROR)
            return WSAGetLastError() == WSAEWOULDBLOCK ? hsWantRead : hsError;
    }
}

std::unique_ptr<TTransport> TTlsHandshake::Transport() {
    return std::make_unique<TTlsTransport>(std::move(F->Session));
}

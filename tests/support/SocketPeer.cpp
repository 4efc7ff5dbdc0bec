#include "tests/support/SocketPeer.h"

#include <algorithm>

#include "tests/support/PeerSocket.h"

namespace sockpeer {

namespace sock = varkelo::test::sock;

namespace {

sock::TSocket Raw(TFd Fd) {
    return Fd == NoFd ? sock::NoSocket : static_cast<sock::TSocket>(Fd);
}

TFd Number(sock::TSocket S) {
    return S == sock::NoSocket ? NoFd : static_cast<TFd>(S);
}

// Readable (or closed) within TimeoutMs.
bool Readable(TFd Fd, int TimeoutMs) {
    sock::TWait W;
    W.Socket = Raw(Fd);
    return sock::Wait(&W, 1, TimeoutMs) > 0;
}

// Appends what arrives to Out until it holds Count bytes, the peer closes or TimeoutMs of
// silence pass.
void ReadInto(TFd Fd, std::string& Out, size_t Count, int TimeoutMs) {
    std::string Buf(65536, '\0');
    while (Out.size() < Count) {
        if (!Readable(Fd, TimeoutMs)) break;
        const long N = sock::Receive(Raw(Fd), Buf.data(), std::min(Buf.size(), Count - Out.size()));
        if (N < 0 && sock::WasInterrupted()) continue;
        if (N <= 0) break;
        Out.append(Buf.data(), static_cast<size_t>(N));
    }
}

}  // namespace

TLibrary::TLibrary() {
    sock::Start();
}

TListener::TListener(int Backlog) {
    FFd = Number(sock::Listen(Backlog, FPort));
}

TListener::~TListener() {
    if (FFd != NoFd) sock::Close(Raw(FFd));
}

TFd TListener::Accept(int TimeoutMs) {
    if (!Readable(FFd, TimeoutMs)) return NoFd;
    return Number(sock::Accept(Raw(FFd)));
}

TFd ConnectNonBlocking(uint16_t Port) {
    return Number(sock::ConnectStarted(Port));
}

bool SendAll(TFd Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const long N = sock::Send(Raw(Fd), Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && sock::WasInterrupted()) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

std::string ReadUntilClose(TFd Fd, int TimeoutMs) {
    std::string Out;
    ReadInto(Fd, Out, std::string::npos, TimeoutMs);
    return Out;
}

std::string ReadCount(TFd Fd, size_t Count, int TimeoutMs) {
    std::string Out;
    ReadInto(Fd, Out, Count, TimeoutMs);
    return Out;
}

void SetReceiveBuffer(TFd Fd, int Bytes) {
    sock::SetReceiveBuffer(Raw(Fd), Bytes);
}

void CloseGraceful(TFd Fd) {
    if (Fd != NoFd) sock::Close(Raw(Fd));
}

void CloseReset(TFd Fd) {
    if (Fd != NoFd) sock::CloseWithReset(Raw(Fd));
}

bool SeesReset(TFd Fd, int TimeoutMs) {
    if (!Readable(Fd, TimeoutMs)) return false;
    char Byte;
    const long N = sock::Receive(Raw(Fd), &Byte, 1);
    if (N < 0) return sock::WasReset();
    if (N > 0) return false;
    // Wine's recv answers a reset as the end of the data; a send tells the two apart, since
    // after a graceful close the first send still goes out.
    return sock::Send(Raw(Fd), "x", 1) < 0 && sock::WasReset();
}

}  // namespace sockpeer

// A relay in front of a real server that cuts its answers partway, for the resume tests that
// run against Debian's nginx and tinyproxy. Linux only, as tests/support/RealServers.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PeerSocket.h"

namespace varkelo::test {

// Relays each connection on 127.0.0.1:Port (0: one the system picks) to 127.0.0.1:Target, one
// after the other; connection I is closed on both sides once Cuts[I] bytes of the answer have
// gone back (connections beyond the cuts are relayed whole). Keeps the first bytes the client
// sent on each.
class TCuttingRelay {
public:
    TCuttingRelay(uint16_t Target, std::vector<size_t> Cuts, uint16_t Port = 0)
        : FTarget(Target), FCuts(std::move(Cuts)), FListener(sock::ListenOn(4, Port)),
          FPort(sock::LocalPort(FListener)) {
        FThread = std::thread([this] { Run(); });
    }
    ~TCuttingRelay() {
        FStop.Signal();
        FThread.join();
        sock::Close(FListener);
    }
    uint16_t Port() const { return FPort; }
    std::vector<std::string> Sent() const {
        std::lock_guard<std::mutex> G(FLock);
        return FSent;
    }

private:
    bool Stopped(sock::TSocket A, sock::TSocket B, bool& ReadyA, bool& ReadyB) {
        return sock::StoppedOr(FStop, A, B, ReadyA, ReadyB);
    }
    void Run() {
        bool A = false, B = false;
        for (size_t I = 0; !Stopped(FListener, sock::NoSocket, A, B); ++I) {
            sock::TSocket Client = sock::Accept(FListener);
            if (Client == sock::NoSocket) continue;
            {
                std::lock_guard<std::mutex> G(FLock);
                FSent.emplace_back();
            }
            Relay(Client, I < FCuts.size() ? FCuts[I] : SIZE_MAX, I);
            sock::Close(Client);
        }
    }
    void Relay(sock::TSocket Client, size_t Cut, size_t Index) {
        sock::TSocket Server = sock::Connect(FTarget);
        if (Server == sock::NoSocket) return;
        size_t Back = 0;
        char Block[16384];
        bool FromClient = false, FromServer = false;
        while (Back < Cut && !Stopped(Client, Server, FromClient, FromServer)) {
            if (FromClient) {
                const long N = sock::Receive(Client, Block, sizeof Block);
                if (N <= 0) break;
                {
                    std::lock_guard<std::mutex> G(FLock);
                    if (FSent[Index].size() < 4096) FSent[Index].append(Block, static_cast<size_t>(N));
                }
                sock::Send(Server, Block, static_cast<size_t>(N));
            } else if (FromServer) {
                const long N = sock::Receive(Server, Block, std::min(sizeof Block, Cut - Back));
                if (N <= 0) break;
                sock::Send(Client, Block, static_cast<size_t>(N));
                Back += static_cast<size_t>(N);
            }
        }
        sock::Close(Server);
    }

    uint16_t FTarget;
    std::vector<size_t> FCuts;
    sock::TSocket FListener;
    uint16_t FPort;
    sock::TWakeUp FStop;
    std::thread FThread;
    mutable std::mutex FLock;
    std::vector<std::string> FSent;
};

}  // namespace varkelo::test

// A loopback server for one request: it answers 200 with no length, then sends Prefix and Fill
// bytes without end, until the client stops taking them. Kept apart from the updater's headers,
// whose Winsock stand-in names what the system's socket headers name too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class TJunkServer {
public:
    TJunkServer(const std::string& Prefix, char Fill);
    ~TJunkServer();
    uint16_t Port() const { return FPort; }
    // Ends it; the bytes of the body it sent.
    unsigned long long Stop();

private:
    int FListener = -1;
    uint16_t FPort = 0;
    std::atomic<unsigned long long> FSent{0};
    std::thread FThread;
};

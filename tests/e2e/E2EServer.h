// The updater's server in the end-to-end tests, on the build machine's loopback (Linux sockets):
// one listener on the fixed port of the test builds, connections served one after the other by
// a handler, every wait bounded; and the byte comparison of what it served. The Linux e2e test
// and the Windows one (the .exe under Wine) both use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varkelo::test {

// Equal bytes, told briefly: a failure names the sizes and the first difference, not the bytes.
inline testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
    if (Got == Want) return testing::AssertionSuccess();
    size_t At = 0;
    while (At < Got.size() && At < Want.size() && Got[At] == Want[At]) ++At;
    return testing::AssertionFailure()
           << Got.size() << " bytes instead of " << Want.size() << ", first difference at " << At;
}

inline bool SendAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        ssize_t N = send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

// Where the updater's built-in URL points, on the e2e port.
inline const std::string RequestPath = "/downloads/products/Varkelo.exe";
inline const std::string Origin = "127.0.0.1:" + std::to_string(E2E_PORT);
// What the updater sends when it goes to Host directly for Path: the bytes it has always sent.
inline std::string DirectRequestTo(const std::string& Host, const std::string& Path) {
    std::string Request = "GET ";
    Request.append(Path).append(" HTTP/1.0\r\nHost: ").append(Host);
    Request.append(
        "\r\nAccept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
        "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
        "Content-type: application/x-www-form-urlencoded\r\n\r\n");
    return Request;
}
inline const std::string DirectRequest = DirectRequestTo(Origin, RequestPath);

inline std::string Ok(const std::string& Body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(Body.size()) + "\r\n\r\n" + Body;
}
// A redirect with no body to Location.
inline std::string Found(const std::string& Location) {
    std::string Answer = "HTTP/1.0 302 Found\r\nLocation: ";
    Answer.append(Location).append("\r\nContent-Length: 0\r\n\r\n");
    return Answer;
}

class TServer {
public:
    using THandler = std::function<void(int Fd, const std::string& Request, int Index)>;

    // On the fixed port of the test builds.
    explicit TServer(THandler AHandler) : TServer(E2E_PORT, std::move(AHandler)) {}
    // Answer to every request.
    explicit TServer(const std::string& Answer)
        : TServer([Answer](int Fd, const std::string&, int) { SendAll(Fd, Answer); }) {}
    TServer(uint16_t Port, THandler AHandler) : FHandler(std::move(AHandler)) {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int One = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FListening = bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && listen(FListen, 8) == 0;
        if (FListening) FThread = std::thread([this] { Loop(); });
    }
    ~TServer() { Stop(); }
    bool Listening() const { return FListening; }
    void Stop() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
        if (FListen >= 0) close(FListen);
        FListen = -1;
    }
    bool Stopping() const { return FStop; }
    int Connections() const { return FConnections; }
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> L(FMutex);
        return FRequests;
    }

private:
    void Loop() {
        using namespace std::chrono_literals;
        while (!FStop) {
            pollfd P{FListen, POLLIN, 0};
            if (poll(&P, 1, 50) <= 0) continue;
            int Fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd < 0) continue;
            const int Index = FConnections++;
            std::string Request = ReadHead(Fd);
            {
                std::lock_guard<std::mutex> L(FMutex);
                FRequests.push_back(Request);
            }
            FHandler(Fd, Request, Index);
            shutdown(Fd, SHUT_WR);
            close(Fd);
        }
    }
    std::string ReadHead(int Fd) {
        using namespace std::chrono_literals;
        std::string Head;
        const auto Deadline = std::chrono::steady_clock::now() + 5s;
        while (Head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < Deadline &&
               !FStop) {
            pollfd P{Fd, POLLIN, 0};
            if (poll(&P, 1, 50) <= 0) continue;
            char Buf[4096];
            ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
            if (N <= 0) break;
            Head.append(Buf, static_cast<size_t>(N));
        }
        return Head;
    }

    THandler FHandler;
    int FListen = -1;
    bool FListening = false;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    mutable std::mutex FMutex;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

// A link that drops: serves File, answering "Range: bytes=N-" with its rest as 206 (from Rest
// instead, when given: the rest of another file), and ends answer I with a plain close once the
// file's byte Cuts[I] is reached (answers beyond the cuts go to the end). An ETag lets the
// updater ask for the rest.
inline TServer::THandler DroppingLink(std::string File, std::vector<size_t> Cuts, std::string Rest = "") {
    return [File = std::move(File), Cuts = std::move(Cuts), Rest = std::move(Rest)](
               int Fd, const std::string& Request, int Index) {
        const size_t At = Request.find("\r\nRange: bytes=");
        const size_t From = At == std::string::npos ? 0 : std::stoul(Request.substr(At + 15));
        const std::string Size = std::to_string(File.size());
        std::string Head =
            From == 0 ? "HTTP/1.0 200 OK\r\nContent-Length: " + Size + "\r\n"
                      : "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(From) + "-" +
                            std::to_string(File.size() - 1) + "/" + Size +
                            "\r\nContent-Length: " + std::to_string(File.size() - From) + "\r\n";
        Head += "ETag: \"v1\"\r\n\r\n";
        const std::string& Source = From > 0 && !Rest.empty() ? Rest : File;
        const size_t End =
            static_cast<size_t>(Index) < Cuts.size() ? Cuts[static_cast<size_t>(Index)] : File.size();
        SendAll(Fd, Head + Source.substr(std::min(From, Source.size()), End > From ? End - From : 0));
    };
}

// The line the updater writes for each further request of a lost download.
inline std::string ResumeLine(size_t Held, size_t Total, int Try) {
    return "varkelo-updater: connection lost at " + std::to_string(Held) + " of " + std::to_string(Total) +
           " bytes; resuming (try " + std::to_string(Try) + " of 5)\n";
}

// Sends Bytes in Chunk-sized pieces with a pause after each, as a slow network would.
inline void SendSlowly(TServer& Server, int Fd, const std::string& Bytes, size_t Chunk,
                       std::chrono::milliseconds Pause) {
    for (size_t At = 0; At < Bytes.size() && !Server.Stopping(); At += Chunk) {
        if (!SendAll(Fd, Bytes.substr(At, Chunk))) return;
        std::this_thread::sleep_for(Pause);
    }
}

// The file lock that keeps test runs of different build folders (the Linux tree and the
// Windows one included) off the fixed port at the same time, as the resource lock does inside
// one run. Waits at most Limit; false when the lock was not had.
// The lock is released when Fd is closed.
inline bool LockE2EPort(uint16_t Port, int& Fd, std::chrono::seconds Limit) {
    const std::string Name = "/tmp/varkelo-e2e-" + std::to_string(Port) + ".lock";
    Fd = open(Name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (Fd < 0) return false;
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace varkelo::test

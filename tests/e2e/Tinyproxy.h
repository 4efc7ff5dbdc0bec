// A real proxy for the end-to-end tests: Debian's tinyproxy in the foreground on a loopback
// port picked here, with a configuration file written here (Basic credentials when asked), and
// a port where no proxy listens. The Linux e2e test and the Windows one (under Wine) use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace varkelo::test {

// A loopback port that refuses connections for as long as this lives: bound, never listening.
class TDeadPort {
public:
    TDeadPort() {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t L = sizeof A;
        if (bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
            getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &L) == 0)
            FPort = ntohs(A.sin_port);
    }
    ~TDeadPort() {
        if (FFd >= 0) close(FFd);
    }
    TDeadPort(const TDeadPort&) = delete;
    TDeadPort& operator=(const TDeadPort&) = delete;
    uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    uint16_t FPort = 0;
};

class TRealProxy {
public:
    // Empty User: no credentials asked for.
    explicit TRealProxy(const std::filesystem::path& Dir, const std::string& User = "",
                        const std::string& Password = "")
        : FDir(Dir) {
        using namespace std::chrono_literals;
        std::filesystem::create_directories(Dir);
        {
            // The port is free when picked; tinyproxy takes it a moment later.
            TDeadPort Picked;
            FPort = Picked.Port();
        }
        std::ofstream Conf(Dir / "tinyproxy.conf");
        Conf << "Port " << FPort << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Info\n"
             << "LogFile \"" << (Dir / "tinyproxy.log").string() << "\"\n";
        if (!User.empty()) Conf << "BasicAuth " << User << " " << Password << "\n";
        Conf.close();
        const std::string Config = (Dir / "tinyproxy.conf").string();
        const char* Argv[] = {"tinyproxy", "-d", "-c", Config.c_str(), nullptr};
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Actions, 1, (Dir / "tinyproxy.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&Actions, 1, 2);
        const int Spawned =
            posix_spawnp(&FChild, "tinyproxy", &Actions, nullptr, const_cast<char**>(Argv), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (Spawned != 0) {
            FChild = -1;
            return;
        }
        // Ready once it accepts a connection; a bounded wait.
        const auto Deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < Deadline) {
            if (waitpid(FChild, nullptr, WNOHANG) == FChild) {
                FChild = -1;
                return;
            }
            const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in A{};
            A.sin_family = AF_INET;
            A.sin_port = htons(FPort);
            A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool Up = connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
            close(Fd);
            if (Up) {
                FRunning = true;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~TRealProxy() {
        using namespace std::chrono_literals;
        if (FChild <= 0) return;
        kill(FChild, SIGTERM);
        const auto Deadline = std::chrono::steady_clock::now() + 5s;
        while (waitpid(FChild, nullptr, WNOHANG) != FChild) {
            if (std::chrono::steady_clock::now() > Deadline) {
                kill(FChild, SIGKILL);
                waitpid(FChild, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    TRealProxy(const TRealProxy&) = delete;
    TRealProxy& operator=(const TRealProxy&) = delete;

    bool Running() const { return FRunning; }
    uint16_t Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
    // What it wrote of its start, for a failure's message.
    std::string Output() const {
        std::ifstream In(FDir / "tinyproxy.out");
        return std::string(std::istreambuf_iterator<char>(In), {});
    }

private:
    std::filesystem::path FDir;
    uint16_t FPort = 0;
    pid_t FChild = -1;
    bool FRunning = false;
};

}  // namespace varkelo::test

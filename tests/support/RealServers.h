// Debian's nginx (with its ssl module) and tinyproxy as child processes of a test, each with a
// configuration of its own in a temporary folder, in the foreground, killed when the object
// goes. Linux only: the Windows tree's programs reach them on the Linux side.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/PeerSocket.h"

namespace varkelo::test {

// A port that was free a moment ago, for a server that takes its port from a configuration.
inline uint16_t FreePort() {
    uint16_t Port = 0;
    sock::TSocket S = sock::Bound(Port);
    sock::Close(S);
    return Port;
}

class TChildServer {
public:
    TChildServer(const TChildServer&) = delete;
    TChildServer& operator=(const TChildServer&) = delete;
    uint16_t Port() const { return FPort; }
    bool Running() const { return FRunning; }
    std::string Log() const {
        std::ifstream In(FDir / "log");
        return std::string(std::istreambuf_iterator<char>(In), {});
    }

protected:
    TChildServer(const std::filesystem::path& Dir, uint16_t Port) : FDir(Dir), FPort(Port) {}
    // Starts Argv with its output into Dir/output, then waits (at most 10 s) until it listens.
    void Start(const std::vector<std::string>& Argv) {
        if (!FChild.Spawn(Argv, ChildEnvironment({}, {}), FDir, FDir / "output")) return;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < Deadline && !FChild.Exited()) {
            sock::TSocket S = sock::Connect(FPort);
            if (S != sock::NoSocket) {
                sock::Close(S);
                FRunning = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path FDir;
    uint16_t FPort;
    TChildProcess FChild;  // killed and reaped with the object
    bool FRunning = false;
};

// nginx serving Dir/www over TLS on Port (plain http on it is redirected to https), with the
// extra server-level directives given.
class TNginx : public TChildServer {
public:
    TNginx(const std::filesystem::path& Dir, uint16_t Port, const std::string& Cert, const std::string& Key,
           const std::string& Directives = "")
        : TChildServer(Dir, Port) {
        std::filesystem::create_directories(Dir / "www");
        std::filesystem::create_directories(Dir / "temp");
        const std::string D = Dir.string();
        std::ofstream(Dir / "nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << D << "/nginx.pid;\nerror_log " << D
            << "/log warn;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << D << "/temp/body;\n  proxy_temp_path " << D << "/temp/proxy;\n"
            << "  fastcgi_temp_path " << D << "/temp/fastcgi;\n  uwsgi_temp_path " << D << "/temp/uwsgi;\n"
            << "  scgi_temp_path " << D << "/temp/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << Port << " ssl;\n"
            << "    ssl_certificate " << Cert << ";\n    ssl_certificate_key " << Key << ";\n"
            << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
            << "    error_page 497 https://$host:$server_port$request_uri;\n"
            << "    root " << D << "/www;\n"
            << Directives << "  }\n}\n";
        Start({"/usr/sbin/nginx", "-p", D, "-c", D + "/nginx.conf", "-e", D + "/log"});
    }
};

// tinyproxy on Port, taking CONNECT to any port of 127.0.0.1; with a User, it asks for Basic
// credentials.
class TTinyproxy : public TChildServer {
public:
    TTinyproxy(const std::filesystem::path& Dir, uint16_t Port, const std::string& User = "",
               const std::string& Password = "")
        : TChildServer(Dir, Port) {
        std::filesystem::create_directories(Dir);
        {
            std::ofstream Conf(Dir / "tinyproxy.conf");
            Conf << "Port " << Port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\n"
                 << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << Dir.string() << "/log\"\n";
            if (!User.empty()) Conf << "BasicAuth " << User << " " << Password << "\n";
        }
        Start({"/usr/bin/tinyproxy", "-d", "-c", (Dir / "tinyproxy.conf").string()});
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
    // Whether a request that reached the origin came through tinyproxy, which says so in Via.
    static bool Forwarded(const std::string& Request) {
        return Request.find("\r\nVia: 1.0 ") != std::string::npos;
    }
};

}  // namespace varkelo::test

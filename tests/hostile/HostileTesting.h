// What every hostile-network test needs: a client with its protected fields in reach, a
// temporary folder, and the message of what a call throws.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "net/http/HttpClient.h"
#include "tests/hostile/HostilePeer.h"

namespace hostile {

class TClient : public THttpClient {
public:
    using THttpClient::FCanceled;
    using THttpClient::FLocation;
    using THttpClient::FSetCookie;
    using THttpClient::FSocket;
    using THttpClient::FURL;
    using THttpClient::THttpClient;
};

// The message of what F throws, or "" when it returns.
inline std::string Thrown(const std::function<void()>& F) {
    try {
        F();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "";
}

inline double Seconds(std::chrono::steady_clock::time_point Since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

inline std::string Ok(const std::string& Body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char Template[] = "/tmp/varkelo-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Dir = Template;
        C = std::make_unique<TClient>(nullptr);
        C->TimeOut = 5000;
        C->InputFileMode = true;
        C->ReportLevel = 2;
        C->Body = File("Varkelo.exe");
    }
    void TearDown() override {
        C.reset();
        std::filesystem::remove_all(Dir);
    }
    std::string File(const std::string& Name) const { return Dir + "/" + Name; }

    std::string Dir;
    std::unique_ptr<TClient> C;
};

}  // namespace hostile

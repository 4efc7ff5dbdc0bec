// What every hostile-network test needs: a client with its protected fields in reach, a
// temporary folder, and the message of what a call throws.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/hostile/HostilePeer.h"
#include "tests/net/http/HttpProbe.h"

namespace hostile {

using TClient = ::TProbe;

using varkelo::test::SecondsSince;
using varkelo::test::Thrown;

inline std::string Ok(const std::string& Body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// A handler that reads the request's head, then sends Bytes and closes.
inline TPeer::THandler Answer(std::string Bytes) {
    return [Bytes](TPeer& P, TSocket Fd, int I) {
        P.ReadHead(Fd, I);
        P.Send(Fd, Bytes);
    };
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        C = std::make_unique<TClient>(nullptr);
        C->TimeOut = 5000;
        C->InputFileMode = true;
        C->ReportLevel = 2;
        C->Body = File("Varkelo.exe");
    }
    void TearDown() override { C.reset(); }
    std::string File(const std::string& Name) const { return Temp.File(Name); }

    // Declared first, so that it outlives the client.
    varkelo::test::TTempDir Temp{"varkelo-hostile"};
    std::unique_ptr<TClient> C;
};

}  // namespace hostile

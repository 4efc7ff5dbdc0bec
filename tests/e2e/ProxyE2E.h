// What the proxy tests of both builds share (the Linux updater with its proxy from the
// environment, the Windows one under Wine with the user's settings): the origin of the redirect
// case, whose second exchange must not take the proxy of the first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/E2EServer.h"
#include "tests/support/RealServers.h"

namespace varkelo::test {

// The updater's first request, through the proxy to 127.0.0.1, is sent on to this same server by
// the name localhost, which the bypass names; there it gets Installer.
class TRedirectToLocalhost {
public:
    explicit TRedirectToLocalhost(const std::string& Installer)
        : FServer([this, Answer = Ok(Installer)](int Fd, const std::string& Request, int) {
              SendAll(Fd, Request.rfind("GET " + RequestPath + " ", 0) == 0 ? Found("http://" + FNamed + FSecond)
                                                                             : Answer);
          }) {}
    bool Listening() const { return FServer.Listening(); }
    // The first exchange came through the proxy; the second went straight to localhost with the
    // bytes the updater sends direct.
    void ExpectProxiedThenDirect() const {
        const std::vector<std::string> Requests = FServer.Requests();
        ASSERT_EQ(Requests.size(), 2u);
        EXPECT_TRUE(TTinyproxy::Forwarded(Requests[0])) << Requests[0];
        EXPECT_EQ(Requests[1], DirectRequestTo(FNamed, FSecond));
    }

private:
    const std::string FSecond = "/direct/Varkelo.exe";
    const std::string FNamed = "localhost:" + std::to_string(E2E_PORT);
    TServer FServer;
};

}  // namespace varkelo::test

// A download resumed from Debian's nginx, plain and over TLS, directly and through tinyproxy, with
// a relay in front of nginx that cuts the first connection partway through the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/http/HttpClient.h"
#include "tests/platform/tls/TlsKit.h"
#include "tests/support/CuttingRelay.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;
using namespace varkelo::test::tlskit;

namespace {

class HttpResumeRealServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        TCertProfile Profile;
        Profile.DnsNames = {"localhost"};
        const TIdentity Server = Ca.Issue(Profile);
        WriteFile(Temp.File("server.pem"), Server.CertPem);
        WriteFile(Temp.File("server.key"), Server.KeyPem);
        PlainPort = FreePort();
        Nginx = std::make_unique<TNginx>(Dir / "nginx", FreePort(), Temp.File("server.pem"),
                                         Temp.File("server.key"),
                                         "    listen 127.0.0.1:" + std::to_string(PlainPort) + ";\n");
        ASSERT_TRUE(Nginx->Running()) << Nginx->Log();
        WriteFile((Dir / "nginx" / "www" / "file.bin").string(), Body);
        C = std::make_unique<THttpClient>(nullptr);
        C->TimeOut = 30000;
        C->UseTls = true;
        C->TlsAnchors = Ca.RootPem();
        C->InputFileMode = true;
        C->Body = Temp.File("got.bin");
        C->MaxResumes = 5;
        C->ResumeDelay = 0;
    }
    void TearDown() override { C.reset(); }

    TTempDir Temp{"varkelo-resume-real"};
    std::filesystem::path Dir = PathOf(Temp.Path());
    TTestCa Ca{"Varkelo Test TLS Root"};
    const std::string Body = PatternBytes(3 * 1024 * 1024 + 3, 13);
    uint16_t PlainPort = 0;
    std::unique_ptr<TNginx> Nginx;
    std::unique_ptr<THttpClient> C;
};

TEST_F(HttpResumeRealServersTest, NginxAnswersTheRestAfterACutDirectAndThroughTinyproxy) {
    struct TCase {
        const char* Name;
        bool Secure;
        bool Proxied;
    };
    for (const TCase& Case : {TCase{"http", false, false}, TCase{"https", true, false},
                              TCase{"http through tinyproxy", false, true},
                              TCase{"https through tinyproxy's tunnel", true, true}}) {
        SCOPED_TRACE(Case.Name);
        // The first answer is cut after about a third of the file, the second one after two thirds.
        TCuttingRelay Relay(Case.Secure ? Nginx->Port() : PlainPort, {1000000, 1000000});
        std::unique_ptr<TTinyproxy> Proxy;
        if (Case.Proxied) {
            Proxy =
                std::make_unique<TTinyproxy>(Dir / ("tinyproxy-" + std::to_string(Case.Secure)), FreePort());
            ASSERT_TRUE(Proxy->Running()) << Proxy->Log();
            C->Proxy = "127.0.0.1";
            C->ProxyPort = Proxy->Port();
        } else {
            C->Proxy.clear();
            C->ProxyPort = 0;
        }
        std::vector<int32_t> Held;
        C->OnResume = [&](int32_t N, int32_t, int) { Held.push_back(N); };
        C->Get(std::string(Case.Secure ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(Relay.Port()) + "/file.bin");
        EXPECT_TRUE(ReadFile(C->Body) == Body);
        EXPECT_EQ(C->ReplyCode, 206);
        ASSERT_EQ(Held.size(), 2u);
        EXPECT_GT(Held[0], 0);
        EXPECT_GT(Held[1], Held[0]);
        if (!Case.Secure) {
            // What nginx was asked, as it reached it (through tinyproxy too), and what it answered.
            const std::vector<std::string> Sent = Relay.Sent();
            ASSERT_EQ(Sent.size(), 3u);
            EXPECT_EQ(Sent[0].find("\r\nRange:"), std::string::npos) << Sent[0];
            EXPECT_NE(Sent[1].find("\r\nRange: bytes=" + std::to_string(Held[0]) + "-\r\n"),
                      std::string::npos)
                << Sent[1];
            EXPECT_NE(Sent[1].find("\r\nIf-Range: \""), std::string::npos) << Sent[1];
            EXPECT_NE(C->Header.find("\r\nContent-Range: bytes " + std::to_string(Held[1]) +
                                     "-3145730/3145731\r\n"),
                      std::string::npos)
                << C->Header;
        }
        std::filesystem::remove(PathOf(C->Body));
    }
}

}  // namespace

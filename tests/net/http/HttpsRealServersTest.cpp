// THttpClient over TLS against Debian's nginx and through tinyproxy's CONNECT tunnel, with a
// certificate authority the test makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "net/http/HttpClient.h"
#include "tests/platform/tls/TlsKit.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;
using namespace varkelo::test::tlskit;

namespace {

class HttpsRealServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        TCertProfile Profile;
        Profile.DnsNames = {"localhost"};
        const TIdentity Server = Ca.Issue(Profile);
        WriteFile(Temp.File("server.pem"), Server.CertPem);
        WriteFile(Temp.File("server.key"), Server.KeyPem);
        Nginx = std::make_unique<TNginx>(Dir / "nginx", FreePort(), Temp.File("server.pem"),
                                         Temp.File("server.key"));
        ASSERT_TRUE(Nginx->Running()) << Nginx->Log();
        WriteFile((Dir / "nginx" / "www" / "file.bin").string(), Body);
        C = std::make_unique<THttpClient>(nullptr);
        C->TimeOut = 30000;
        C->UseTls = true;
        C->TlsAnchors = Ca.RootPem();
        C->InputFileMode = true;
        C->Body = Temp.File("got.bin");
    }
    void TearDown() override { C.reset(); }
    std::string Url(const std::string& Scheme, const std::string& Host = "localhost") const {
        return Scheme + "://" + Host + ":" + std::to_string(Nginx->Port()) + "/file.bin";
    }

    TTempDir Temp{"varkelo-https-real"};
    std::filesystem::path Dir = PathOf(Temp.Path());
    TTestCa Ca{"Varkelo Test TLS Root"};
    const std::string Body = PatternBytes(5 * 1024 * 1024 + 3, 11);
    std::unique_ptr<TNginx> Nginx;
    std::unique_ptr<THttpClient> C;
};

TEST_F(HttpsRealServersTest, AFileComesWholeFromNginx) {
    C->Get(Url("https"));
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_TRUE(ReadFile(Temp.File("got.bin")) == Body);
}

TEST_F(HttpsRealServersTest, NginxsRedirectFromPlainHttpToHttpsIsFollowed) {
    // nginx answers plain http on its TLS port with a redirect to https on the same port.
    C->Get(Url("http"));
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_TRUE(ReadFile(Temp.File("got.bin")) == Body);
}

TEST_F(HttpsRealServersTest, NginxsCertificateForAnotherNameIsRefused) {
    EXPECT_EQ(Thrown([&] { C->Get(Url("https", "127.0.0.1")); }),
              "TLS connection to 127.0.0.1 refused: IP address mismatch");
    EXPECT_FALSE(std::filesystem::exists(PathOf(Temp.File("got.bin"))));
}

TEST_F(HttpsRealServersTest, AFileComesThroughTinyproxysTunnel) {
    TTinyproxy Proxy(Dir / "tinyproxy", FreePort());
    ASSERT_TRUE(Proxy.Running()) << Proxy.Log();
    C->Proxy = "127.0.0.1";
    C->ProxyPort = Proxy.Port();
    C->Get(Url("https"));
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_TRUE(ReadFile(Temp.File("got.bin")) == Body);
    EXPECT_NE(Proxy.Log().find("CONNECT"), std::string::npos) << Proxy.Log();
}

}  // namespace

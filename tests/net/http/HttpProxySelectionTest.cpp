// The proxy chosen per exchange: OnSelectProxy with each exchange's scheme, host and port, the proxy's
// credentials to the proxy alone, and the exact bytes of each road, against loopback servers
// that record what they were sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/HttpClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;

namespace {

const std::string Accept1 = "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n";
const std::string Accept2 = "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n";
const std::string ContentType = "Content-type: application/x-www-form-urlencoded\r\n";
const std::string Tail = Accept1 + Accept2 + ContentType + "\r\n";
// "alice:s3cret" in base64.
const std::string AliceLine = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";

std::string Port(const TLoopbackServer& S) {
    return std::to_string(S.Port());
}

class HttpProxySelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        C = std::make_unique<THttpClient>(nullptr);
        C->TimeOut = 5000;
        C->InputFileMode = true;
        C->Body = Temp.File("body");
    }
    void TearDown() override { C.reset(); }

    TTempDir Temp{"varkelo-http-proxy"};
    std::unique_ptr<THttpClient> C;
};

TEST_F(HttpProxySelectionTest, EachExchangeGetsTheProxyChosenForItsUrl) {
    // The origin is reached directly; the proxy stands for every other host and sends the
    // redirects that lead to the origin and back through itself.
    TLoopbackServer Origin(
        {Answer("HTTP/1.0 302 Found\r\nLocation: http://proxied.example.invalid/third\r\n\r\n")});
    const std::string OriginUrl = "http://127.0.0.1:" + Port(Origin) + "/second";
    TLoopbackServer Proxy({
        Answer("HTTP/1.0 302 Found\r\nLocation: " + OriginUrl + "\r\n\r\n"),
        Answer("HTTP/1.0 302 Found\r\nLocation: /fourth\r\n\r\n"),
        Answer("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone"),
    });
    std::vector<std::string> Asked;
    C->OnSelectProxy = [&](const std::string& Scheme, const std::string& Host, int At) {
        Asked.push_back(Scheme + " " + Host + " " + std::to_string(At));
        const bool Direct = Host == "127.0.0.1";
        C->Proxy = Direct ? "" : "127.0.0.1";
        C->ProxyPort = Direct ? 0 : Proxy.Port();
        C->ProxyUserId = Direct ? "" : "alice";
        C->ProxyPassword = Direct ? "" : "s3cret";
    };
    C->Get("http://proxied.example.invalid/first");
    Origin.Stop();
    Proxy.Stop();

    EXPECT_EQ(Asked, (std::vector<std::string>{
                         "http proxied.example.invalid 80", "http 127.0.0.1 " + Port(Origin),
                         "http proxied.example.invalid 80", "http proxied.example.invalid 80"}));
    EXPECT_EQ(ReadFile(C->Body), "done");
    ASSERT_EQ(Proxy.Connections(), 3);
    ASSERT_EQ(Origin.Connections(), 1);
    const std::string ProxyHead =
        "Proxy-Connection: Keep-Alive\r\nHost: proxied.example.invalid\r\n" + AliceLine + Accept1 + Accept2;
    EXPECT_EQ(Proxy.Received(0),
              "GET http://proxied.example.invalid/first HTTP/1.0\r\n" + ProxyHead + ContentType + "\r\n");
    // Straight to the origin: the bytes of a client that has no proxy at all.
    EXPECT_EQ(Origin.Received(0), "GET /second HTTP/1.0\r\nHost: 127.0.0.1:" + Port(Origin) + "\r\n" + Tail);
    EXPECT_EQ(Proxy.Received(1),
              "GET http://proxied.example.invalid/third HTTP/1.0\r\n" + ProxyHead + ContentType + "\r\n");
    // A path on the same host still reaches the proxy as a whole URL.
    EXPECT_EQ(Proxy.Received(2),
              "GET http://proxied.example.invalid/fourth HTTP/1.0\r\n" + ProxyHead + ContentType + "\r\n");
}

TEST_F(HttpProxySelectionTest, CredentialsGoOnlyWithAProxyAndTheOriginsOwnOnlyToTheOrigin) {
    struct TCase {
        const char* Name;
        bool ThroughProxy;
        const char* User;
        const char* Password;
        std::string Expected;  // the credential lines of the request
    } Cases[] = {
        {"proxy with credentials", true, "alice", "s3cret", AliceLine},
        // "bob:" in base64: a user without a password, as curl sends it.
        {"proxy, user only", true, "bob", "", "Proxy-Authorization: Basic Ym9iOg==\r\n"},
        {"proxy without credentials", true, "", "", ""},
        {"credentials but no proxy", false, "alice", "s3cret", ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")});
        C->Proxy = Case.ThroughProxy ? "127.0.0.1" : "";
        C->ProxyPort = Case.ThroughProxy ? S.Port() : 0;
        C->ProxyUserId = Case.User;
        C->ProxyPassword = Case.Password;
        const std::string Url =
            Case.ThroughProxy ? "http://origin.example.invalid/f" : "http://127.0.0.1:" + Port(S) + "/f";
        C->Get(Url);
        S.Stop();
        const std::string Head =
            Case.ThroughProxy
                ? "GET " + Url +
                      " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nHost: origin.example.invalid\r\n"
                : "GET /f HTTP/1.0\r\nHost: 127.0.0.1:" + Port(S) + "\r\n";
        EXPECT_EQ(S.Received(0), Head + Case.Expected + Accept1 + Accept2 + ContentType + "\r\n");
    }
    // The origin's own credentials and the proxy's, each on its line.
    TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    C->ProxyUserId = "alice";
    C->ProxyPassword = "s3cret";
    C->HeaderInfo->UserId = "carol";
    C->HeaderInfo->Password = "pw";
    C->Get("http://origin.example.invalid/f");
    S.Stop();
    const std::string R = S.Received(0);
    EXPECT_NE(R.find("\r\nAuthorization: Basic Y2Fyb2w6cHc=\r\n"), std::string::npos) << R;
    EXPECT_NE(R.find("\r\n" + AliceLine), std::string::npos) << R;
}

TEST_F(HttpProxySelectionTest, AHandlerThatThrowsEndsTheRequestBeforeAnyConnection) {
    TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\n\r\n")});
    C->OnSelectProxy = [](const std::string&, const std::string&, int) {
        throw Exception("no usable proxy");
    };
    try {
        C->Get("http://127.0.0.1:" + Port(S) + "/f");
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "no usable proxy");
    }
    S.Stop();
    EXPECT_EQ(S.Connections(), 0);
}

// The proxy's refusal of a plain-http request, as the failure a user is told: a 407, or a 401
// once credentials were given; any other answer, or a 401 without credentials, is not the proxy's.
TEST_F(HttpProxySelectionTest, TheProxysRefusalIsToldWithItsStatusLine) {
    struct TCase {
        const char* Name;
        std::string Reply;
        const char* User;
        bool Refused;
        std::string Told;
    } Cases[] = {
        {"407 without credentials", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", "", true,
         "the proxy 127.0.0.1:P asks for credentials and none are set for it: "
         "HTTP/1.0 407 Proxy Authentication Required"},
        {"407 with credentials", "HTTP/1.0 407 Nope\r\n\r\n", "alice", true,
         "the proxy 127.0.0.1:P refused the credentials given for it: HTTP/1.0 407 Nope"},
        {"401 with credentials", "HTTP/1.0 401 Unauthorized\r\n\r\n", "alice", true,
         "the proxy 127.0.0.1:P refused the credentials given for it: HTTP/1.0 401 Unauthorized"},
        {"401 without credentials: the origin's", "HTTP/1.0 401 Unauthorized\r\n\r\n", "", false,
         "through the proxy 127.0.0.1:P: why"},
        {"control bytes and length cut", "HTTP/1.0 407 " + std::string(100, 'x') + "\x01\r\n\r\n", "", true,
         "the proxy 127.0.0.1:P asks for credentials and none are set for it: HTTP/1.0 407 " +
             std::string(80 - 13, 'x')},
    };
    C->InputFileMode = false;
    for (TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer Proxy({Answer(Case.Reply)});
        C->OnSelectProxy = [&](const std::string&, const std::string&, int) {
            C->Proxy = "127.0.0.1";
            C->ProxyPort = Proxy.Port();
            C->ProxyUserId = Case.User;
            C->ProxyPassword = Case.User;
        };
        try {
            C->Get("http://origin.example.invalid/f");
        } catch (const Exception&) {
        }
        Proxy.Stop();
        std::string Told = Case.Told;
        Told.replace(Told.find(":P"), 2, ":" + Port(Proxy));
        EXPECT_EQ(C->ProxyRefused(), Case.Refused);
        EXPECT_EQ(C->ProxyFailureText("why"), Told);
        if (Case.Refused) {
            EXPECT_EQ(C->ProxyRefusalText(), Told);
        }
    }
}

// The one name of a proxy in messages: "host:port", the port taken to 16 bits; a reason that
// names the proxy already is not prefixed again, and without a proxy it stands alone.
TEST_F(HttpProxySelectionTest, FailuresNameTheProxyOnce) {
    C->Proxy = "proxy.lan";
    C->ProxyPort = 65536 + 3128;
    EXPECT_EQ(C->ProxyName(), "proxy.lan:3128");
    EXPECT_EQ(C->ProxyFailureText("Connection reset"), "through the proxy proxy.lan:3128: Connection reset");
    EXPECT_EQ(C->ProxyFailureText("Proxy proxy.lan:3128 refused a tunnel to h:443: HTTP/1.0 403 No"),
              "Proxy proxy.lan:3128 refused a tunnel to h:443: HTTP/1.0 403 No");
    C->Proxy.clear();
    EXPECT_EQ(C->ProxyFailureText("Connection reset"), "Connection reset");
}

}  // namespace

// Redirects from a hostile server (the peer and fixture of tests/hostile), beside the scripted
// ones of HttpRedirectTest.cpp: cycles across servers, other hosts, ports and schemes,
// Location values with control bytes or of great length, names that cannot be looked up, and
// Set-Cookie values meant to inject lines into the next request.
#include <atomic>
#include <string>
#include <vector>

#include "tests/hostile/HostileTesting.h"

namespace hostile {
namespace {

using namespace std::string_literals;

// These three lines belong to the exact second request that two of the tests below compare. They
// go out in this order, with the cookie line, if there is one, between Accept2 and ContentType.
const std::string Accept1 = "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n";
const std::string Accept2 = "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n";
const std::string ContentType = "Content-type: application/x-www-form-urlencoded\r\n";

// The chain runs over three peers, and both redirects carry a body of their own, 900000 and 5
// bytes. All three exchanges share one target file, so a longer early body that was not truncated
// would leave its end behind the final one.
TEST_F(HostileTest, RedirectsAcrossPortsLeaveOnlyTheFinalBodyInTheFile) {
    const std::string Final = PseudoRandomBytes(700000, 9);
    // The peers are built from the end of the chain backwards, since each redirect needs the URL
    // of the peer after it.
    TPeer Last(Answer(Ok(Final)));
    TPeer Middle(Answer("HTTP/1.0 301 Moved\r\nLocation: " + Last.Url("/final") +
                        "\r\nContent-Length: 5\r\n\r\nmoved"));
    // The first answer's body is larger than the final one: none of it may stay behind.
    TPeer First(Answer("HTTP/1.0 302 Found\r\nLocation: " + Middle.Url("/mirror") + "\r\n\r\n" +
                       PseudoRandomBytes(900000, 10)));
    C->Get(First.Url("/start"));
    First.Stop();
    Middle.Stop();
    Last.Stop();
    EXPECT_EQ(C->ReplyCode, 200);
    const std::string Stored = ReadFile(C->Body);
    // Length and hash are compared instead of the strings, so a failure prints short numbers and
    // not 700000 raw bytes.
    EXPECT_EQ(Stored.size(), Final.size());
    EXPECT_EQ(Fnv1a(Stored), Fnv1a(Final));
    // The count covers the last body alone: 700000, not 900000 + 5 + 700000.
    EXPECT_EQ(C->ReceivedBytes, static_cast<int32_t>(Final.size()));
    EXPECT_EQ(First.Connections(), 1);
    EXPECT_EQ(Middle.Connections(), 1);
    EXPECT_EQ(Last.Connections(), 1);
    EXPECT_EQ(Middle.Request(0).substr(0, 22), "GET /mirror HTTP/1.0\r\n");
    EXPECT_EQ(Last.Request(0).substr(0, 21), "GET /final HTTP/1.0\r\n");
}

TEST_F(HostileTest, ARedirectCycleBetweenTwoServersEnds) {
    // Each peer's answer names the other, so one URL has to be filled in late: B finds A through
    // Back at the moment it answers. Back must be set before the Get, because the handler
    // dereferences it unchecked. It is atomic because B answers while the test's own thread is
    // still inside Get.
    std::atomic<TPeer*> Back{nullptr};
    TPeer B([&](TPeer& P, TSocket Fd, int I) {
        P.ReadHead(Fd, I);
        P.Send(Fd, "HTTP/1.0 302 Found\r\nLocation: " + Back.load()->Url("/a") + "\r\n\r\n");
    });
    TPeer A(Answer("HTTP/1.0 301 Moved\r\nLocation: " + B.Url("/b") + "\r\n\r\n"));
    Back = &A;
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Thrown([&] { C->Get(A.Url("/a")); }), "Too many redirects: gave up after 20 exchanges");
    EXPECT_LE(SecondsSince(T0), 10.0);
    A.Stop();
    B.Stop();
    // The limit counts exchanges over the whole chain and not per server, the first request
    // included. With 20 the two peers take turns, ten connections each.
    EXPECT_EQ(A.Connections() + B.Connections(), THttpClient::MaxExchanges);
    EXPECT_FALSE(C->Connected);
}

TEST_F(HostileTest, HostileLocationsEndTheRequestBeforeAnythingIsSentOnward) {
    // 247 letters and the 8 characters of ".invalid" make the 255 bytes.
    const std::string Invalid255 = std::string(247, 'a') + ".invalid";
    struct TCase {
        const char* Name;
        // The NUL cases need the s suffix: a plain literal would end at the NUL on its way into
        // std::string, and the peer would send only "/a". Port 65617 is 65536 + 81, so a port cut
        // to 16 bits would pass as 81 instead of failing the range check.
        std::string Location;
        std::string Message;
    } Cases[] = {
        {"CR inside", "/a\rHost: evil", "Redirect location holds a control character"},
        {"NUL inside", "/a\0Host: evil"s, "Redirect location holds a control character"},
        {"tab inside", "/a\tb", "Redirect location holds a control character"},
        {"escape inside", "/a\x1b[31m", "Redirect location holds a control character"},
        {"DEL inside", "/a\x7f", "Redirect location holds a control character"},
        {"a line too long for a head", "/" + std::string(70000, 'x'), "Line too long"},
        {"port zero", "http://127.0.0.1:0/", "Range check error"},
        {"port beyond 16 bits", "http://127.0.0.1:65617/", "Range check error"},
        {"negative port", "http://127.0.0.1:-80/", "Range check error"},
        {"port that is no number", "http://127.0.0.1:eighty/", "'eighty' is not a valid integer value"},
        {"the null address", "http://0.0.0.0:80/", "Null Remote Address"},
        {"address zero in short form", "http://0/", "Null Remote Address"},
        {"a name with blanks", "http://a b.invalid/", "Null Remote Address"},
        {"a name with a percent", "http://%00.invalid/", "Null Remote Address"},
        {"a name of 255 bytes", "http://" + Invalid255 + "/", "Null Remote Address"},
        {"a name with an at sign", "http://user@x.invalid/", "Null Remote Address"},
        {"another scheme", "gopher://127.0.0.1:70/", "Redirect to an unsupported scheme"},
        {"a scheme with one slash", "file:/etc/passwd", "Redirect to an unsupported scheme"},
        {"secure", "HTTPS://127.0.0.1/", "HTTP Secure Socket is not supported"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer(Answer("HTTP/1.0 302 Found\r\nLocation: " + Case.Location + "\r\n\r\n"));
        const auto T0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Thrown([&] { C->Get(Peer.Url("/start")); }), Case.Message);
        // The bound holds for the bad host names too: refusing them may not take a long lookup.
        EXPECT_LE(SecondsSince(T0), 3.0);
        Peer.Stop();
        // A Location such as "/a" leads back to this same peer, so a second connection here would
        // mean that it was followed.
        EXPECT_EQ(Peer.Connections(), 1);
        EXPECT_FALSE(C->Connected);
    }
}

TEST_F(HostileTest, LongAndOddLocationsThatAreFollowedStayWithinTheirLimits) {
    struct TCase {
        const char* Name;
        std::string Location;  // with PORT for the server's port
        std::string Target;    // the second request's target
        // The Host line repeats the name as the Location wrote it, hence "localhost" in one case
        // and not the address behind it.
        std::string Host = "127.0.0.1";
    } Cases[] = {
        {"a path of 300 bytes is cut to 256", "/" + std::string(299, 'p'), "/" + std::string(255, 'p')},
        {"a path of 9000 bytes is cut to 256", "/" + std::string(8999, 'q'), "/" + std::string(255, 'q')},
        {"upper-case scheme", "HTTP://127.0.0.1:PORT/up", "/up"},
        {"scheme-relative", "//127.0.0.1:PORT/rel", "/rel"},
        {"a name looked up", "http://localhost:PORT/named", "/named", "localhost"},
        {"blanks around", "   /padded   ", "/padded"},
        {"bytes above ASCII", "/\xe6\x96\xb0.exe", "/\xe6\x96\xb0.exe"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            std::string Location = Case.Location;
            // The port is known only once the peer exists, so it is put in here. A Location
            // without PORT goes out as it stands.
            if (size_t At = Location.find("PORT"); At != std::string::npos)
                Location.replace(At, 4, std::to_string(P.Port()));
            P.Send(Fd, I == 0 ? "HTTP/1.0 302 Found\r\nLocation: " + Location + "\r\n\r\n" : Ok("done"));
        });
        C->Get(Peer.Url("/start"));
        Peer.Stop();
        EXPECT_EQ(ReadFile(C->Body), "done");
        // Comparing the whole request also catches an extra, lost or reordered line. A Location
        // without a host must bring along the host and port of the first URL.
        EXPECT_EQ(Peer.Request(1), "GET " + Case.Target + " HTTP/1.0\r\nHost: " + Case.Host + ":" +
                                       std::to_string(Peer.Port()) + "\r\n" + Accept1 + Accept2 +
                                       ContentType + "\r\n");
    }
}

// A bad cookie is treated more mildly than a bad Location: the value is dropped whole, not cut at
// the control character, and the redirect is still followed. A good one is sent back with its
// attributes, "path=/" included.
TEST_F(HostileTest, SetCookieValuesCannotInjectLinesIntoTheNextRequest) {
    struct TCase {
        const char* Name;
        std::string SetCookie;
        std::string CookieLine;  // in the second request; "" for none
    } Cases[] = {
        {"a CR inside", "id=1\rX-Injected: 1", ""},
        {"a NUL inside", "id=1\0X-Injected: 1"s, ""},
        {"a tab inside", "id=1\tX", ""},
        {"a long value is cut to 256", std::string(1000, 'c'), "Cookie: " + std::string(256, 'c') + "\r\n"},
        {"a plain value", "id=42; path=/", "Cookie: id=42; path=/\r\n"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // One client serves all the cases and keeps its cookie between requests. Without this, a
        // value taken in one case could go out in another whose own value is dropped.
        C->HeaderInfo->Cookie.clear();
        TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            P.Send(Fd, I == 0 ? "HTTP/1.0 302 Found\r\nSet-Cookie: " + Case.SetCookie +
                                    "\r\nLocation: /next\r\n\r\n"
                              : Ok("done"));
        });
        C->Get(Peer.Url("/start"));
        Peer.Stop();
        EXPECT_EQ(Peer.Request(1), "GET /next HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(Peer.Port()) +
                                       "\r\n" + Accept1 + Accept2 + Case.CookieLine + ContentType + "\r\n");
    }
}

}  // namespace
}  // namespace hostile

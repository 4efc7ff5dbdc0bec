// THttpClient over TLS against loopback TLS peers whose certificates the test makes: the body
// and the head over the session, the table of refused servers, redirects across schemes, and
// https through a proxy's CONNECT tunnel.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http/HttpClient.h"
#include "net/socket/ThreadTimer.h"
#include "tests/net/http/HttpProbe.h"
#include "tests/platform/tls/TlsKit.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PeerSocket.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;
using namespace varkelo::test::tlskit;

namespace {

std::string Answer200(const std::string& Body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

TCertProfile Named(std::vector<std::string> Dns, std::vector<std::string> Ip = {}) {
    TCertProfile S;
    S.DnsNames = std::move(Dns);
    S.IpNames = std::move(Ip);
    return S;
}

std::string HttpsUrl(uint16_t Port, const std::string& Path = "/file.exe",
                     const std::string& Host = "localhost") {
    return "https://" + Host + ":" + std::to_string(Port) + Path;
}

// A TLS 1.2 server hello (ECDHE-ECDSA, AES-128-GCM) without the renegotiation extension, as a
// server from before secure renegotiation sends it.
std::string HelloWithoutSecureRenegotiation() {
    const std::string Hello = "\x03\x03" + std::string(32, '\x5a') + std::string("\x00\xc0\x2b\x00", 4);
    const std::string Message = std::string("\x02\x00\x00", 3) + static_cast<char>(Hello.size()) + Hello;
    return std::string("\x16\x03\x03\x00", 4) + static_cast<char>(Message.size()) + Message;
}

bool FileExists(const std::string& Path) {
    return std::filesystem::exists(PathOf(Path));
}

// A proxy that opens CONNECT tunnels to 127.0.0.1 and records each request head it was sent.
class TTunnelProxy {
public:
    TTunnelProxy() {
        FListener = sock::Listen(4, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TTunnelProxy() {
        FStop.Signal();
        FThread.join();
        sock::Close(FListener);
    }
    uint16_t Port() const { return FPort; }
    std::string Head() const {
        std::lock_guard<std::mutex> G(FLock);
        return FHead;
    }
    int Tunnels() const {
        std::lock_guard<std::mutex> G(FLock);
        return FTunnels;
    }

private:
    bool Stopped(sock::TSocket A, sock::TSocket B, bool& ReadyA, bool& ReadyB) {
        return sock::StoppedOr(FStop, A, B, ReadyA, ReadyB);
    }
    // Tunnels one client after the other.
    void Run() {
        bool ReadyA = false, ReadyB = false;
        while (!Stopped(FListener, sock::NoSocket, ReadyA, ReadyB)) {
            sock::TSocket Client = sock::Accept(FListener);
            if (Client != sock::NoSocket) Tunnel(Client);
        }
    }
    void Tunnel(sock::TSocket Client) {
        bool ReadyA = false, ReadyB = false;
        std::string Head;
        char Block[16384];
        while (Head.find("\r\n\r\n") == std::string::npos) {
            if (Stopped(Client, sock::NoSocket, ReadyA, ReadyB)) return sock::Close(Client);
            const long N = sock::Receive(Client, Block, sizeof Block);
            if (N <= 0) return sock::Close(Client);
            Head.append(Block, static_cast<size_t>(N));
        }
        {
            std::lock_guard<std::mutex> G(FLock);
            FHead = Head;
            ++FTunnels;
        }
        const size_t Colon = Head.find(':', Head.find(' '));
        const auto Target = static_cast<uint16_t>(std::stoi(Head.substr(Colon + 1)));
        sock::TSocket Origin = sock::Connect(Target);
        const std::string Ok = "HTTP/1.0 200 Connection established\r\n\r\n";
        sock::Send(Client, Ok.data(), Ok.size());
        for (;;) {
            if (Stopped(Client, Origin, ReadyA, ReadyB)) break;
            sock::TSocket From = ReadyA ? Client : Origin;
            sock::TSocket To = ReadyA ? Origin : Client;
            const long N = sock::Receive(From, Block, sizeof Block);
            if (N <= 0) break;
            sock::Send(To, Block, static_cast<size_t>(N));
        }
        sock::Close(Origin);
        sock::Close(Client);
    }

    sock::TSocket FListener = sock::NoSocket;
    uint16_t FPort = 0;
    sock::TWakeUp FStop;
    std::thread FThread;
    mutable std::mutex FLock;
    std::string FHead;  // the last one
    int FTunnels = 0;
};

class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        C = std::make_unique<TProbe>(nullptr);
        C->TimeOut = 10000;
        C->UseTls = true;
        C->TlsAnchors = Ca().RootPem();
    }
    void TearDown() override { C.reset(); }
    static const TTestCa& Ca() {
        static TTestCa* Instance = new TTestCa("Varkelo Test TLS Root");
        return *Instance;
    }
    std::string File(const std::string& Name) const { return Temp.File(Name); }
    void IntoFile() {
        C->InputFileMode = true;
        C->Body = File("body.bin");
    }

    TTempDir Temp{"varkelo-https"};
    std::unique_ptr<TProbe> C;
};

TEST_F(HttpsTest, TheBodyAndTheHeadArriveWholeOverTheSession) {
    const std::string Body = PatternBytes(3 * 1024 * 1024 + 17, 7);
    TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::Serve, Answer200(Body)});
    IntoFile();
    C->Get(HttpsUrl(Peer.Port()));
    Peer.Stop();
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_EQ(ReadFile(File("body.bin")), Body);
    // The request inside the session is the one a plain exchange sends, Host with the port.
    const std::string Request = Peer.Received(0);
    EXPECT_EQ(
        Request.rfind("GET /file.exe HTTP/1.0\r\nHost: localhost:" + std::to_string(Peer.Port()) + "\r\n", 0),
        0u)
        << Request;
}

TEST_F(HttpsTest, LinesHeldDecryptedInTheSessionAreReadWithoutWaitingForTheSocket) {
    // One record holds the head and the body, and the server then keeps the connection open: a
    // read that waited for the socket before asking the session would end at the time-out.
    TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::ServeAndHold,
                   "HTTP/1.0 200 OK\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\nContent-Length: 5\r\n\r\nhello"});
    // Such a read would end with the time-out's abort instead of the body.
    C->TimeOut = 60000;
    C->Get(HttpsUrl(Peer.Port()));
    EXPECT_EQ(C->Body, "hello");
    EXPECT_NE(C->Header.find("X-C: 3\r\n"), std::string::npos);
}

TEST_F(HttpsTest, AnAddressIsCheckedAgainstTheCertificatesAddressesAndSendsNoName) {
    TTlsPeer Good({Ca().Issue(Named({"localhost"}, {"127.0.0.1"})), TBehaviour::Serve, Answer200("ok")});
    C->Get(HttpsUrl(Good.Port(), "/", "127.0.0.1"));
    EXPECT_EQ(C->Body, "ok");
    C->Get(HttpsUrl(Good.Port(), "/", "localhost"));
    Good.Stop();
    // The name goes in the hello only for a host name.
    EXPECT_EQ(Good.ServerName(0), "");
    EXPECT_EQ(Good.ServerName(1), "localhost");
    TTlsPeer Named({Ca().Issue(::Named({"localhost"})), TBehaviour::Serve, Answer200("ok")});
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Named.Port(), "/", "127.0.0.1")); }),
              "TLS connection to 127.0.0.1 refused: IP address mismatch");
}

struct TRefusal {
    const char* Name;
    std::function<TPeerSetup(const TTestCa&)> Peer;
    std::string Error;  // the whole message after "TLS connection to localhost refused: "
};

TEST_F(HttpsTest, RefusedServersEndWithTheirReasonAndLeaveNoFile) {
    auto Certified = [](TCertProfile Profile) {
        return [Profile](const TTestCa& Ca) {
            return TPeerSetup{Ca.Issue(Profile), TBehaviour::Serve, Answer200("x")};
        };
    };
    auto Dated = [](long From, long To) {
        TCertProfile S = Named({"localhost"});
        S.FromDays = From;
        S.ToDays = To;
        return S;
    };
    auto OldVersion = [](int Version) {
        return [Version](const TTestCa& Ca) {
            return TPeerSetup{Ca.Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("x"), Version};
        };
    };
    auto RawBytes = [](std::string Bytes) {
        return [Bytes](const TTestCa&) { return TPeerSetup{{}, TBehaviour::Raw, Bytes}; };
    };
    TCertProfile Huge = Named({"localhost"});
    Huge.Padding = 150 * 1024;
    // The name only in the subject, none among the alternative names.
    TCertProfile CommonNameOnly;
    CommonNameOnly.CommonName = "localhost";
    const std::vector<TRefusal> Cases = {
        {"wrong name", Certified(Named({"other.example"})), "hostname mismatch"},
        {"the name only as the common name", Certified(CommonNameOnly), "hostname mismatch"},
        {"expired", Certified(Dated(-30, -1)), "certificate has expired"},
        {"not yet valid", Certified(Dated(1, 30)), "certificate is not yet valid"},
        {"self-signed",
         [](const TTestCa&) {
             return TPeerSetup{TTestCa::SelfSigned(Named({"localhost"})), TBehaviour::Serve, Answer200("x")};
         },
         "self-signed certificate"},
        {"unknown authority",
         [](const TTestCa&) {
             static TTestCa Other("Someone Else's Root");
             return TPeerSetup{Other.Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("x")};
         },
         "unable to get local issuer certificate"},
        {"TLS 1.1 only", OldVersion(TLS1_1_VERSION), "the server offers no TLS version from 1.2 on"},
        {"TLS 1.0 only", OldVersion(TLS1_VERSION), "the server offers no TLS version from 1.2 on"},
        {"plain HTTP on the TLS port", RawBytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
         "the server does not speak TLS"},
        {"garbage", RawBytes(std::string(4096, '\x7f')), "the server does not speak TLS"},
        {"no secure renegotiation", RawBytes(HelloWithoutSecureRenegotiation()),
         "the server does not support secure renegotiation"},
        {"close mid-handshake",
         [](const TTestCa&) {
             return TPeerSetup{{}, TBehaviour::CloseEarly, ""};
         },
         "the server closed the connection"},
        {"oversized certificate chain", Certified(Huge), "the server's certificate chain is too large"},
        {"a new handshake insisted on before the answer",
         [](const TTestCa& Ca) {
             return TPeerSetup{Ca.Issue(Named({"localhost"})), TBehaviour::InsistOnRenegotiation,
                               Answer200("x")};
         },
         "the server asked for a renegotiation"},
    };
    IntoFile();
    for (const TRefusal& Case : Cases) {
        TTlsPeer Peer(Case.Peer(Ca()));
        EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Peer.Port())); }),
                  "TLS connection to localhost refused: " + Case.Error)
            << Case.Name;
        EXPECT_FALSE(FileExists(File("body.bin"))) << Case.Name;
        EXPECT_FALSE(C->Connected) << Case.Name;
    }
}

TEST_F(HttpsTest, AServersRequestForANewHandshakeIsRefusedAndTheFirstOneReadOn) {
    // The client answers the request (TLS 1.2's HelloRequest) with a no_renegotiation warning and
    // reads on in the first handshake's session: a server that carries on delivers its whole
    // answer; one that insists ends the exchange, having seen no second hello.
    const std::string Head = "HTTP/1.0 200 OK\r\nX-Next: a request for a new handshake\r\n\r\n";
    const std::string Body = PatternBytes(300 * 1024 + 5, 11);
    const std::string Refusal = "warning: no renegotiation";
    IntoFile();
    // Asked inside the head (read line by line, through peeks) and inside the body.
    for (const size_t At : {size_t{20}, Head.size() + 100 * 1024 + 3}) {
        SCOPED_TRACE(At);
        TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::Renegotiate, Head + Body, 0, At});
        C->Get(HttpsUrl(Peer.Port()));
        Peer.Stop();
        EXPECT_EQ(C->ReplyCode, 200);
        EXPECT_NE(C->Header.find("X-Next: a request"), std::string::npos);
        EXPECT_EQ(ReadFile(File("body.bin")), Body);
        const TSessionLog Log = Peer.Session(0);
        // The first handshake agreed on secure renegotiation, as every current server does.
        EXPECT_TRUE(Log.SecureRenegotiation);
        EXPECT_TRUE(Log.RenegotiationPending);
        EXPECT_EQ(Log.AlertsReceived, std::vector<std::string>{Refusal});
        std::filesystem::remove(PathOf(File("body.bin")));
    }
    const size_t At = Head.size() + 100 * 1024 + 3;
    TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::InsistOnRenegotiation, Head + Body, 0, At});
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Peer.Port())); }),
              "TLS connection to localhost refused: the server asked for a renegotiation");
    Peer.Stop();
    EXPECT_FALSE(C->Connected);
    // A failed capture keeps what arrived (the updater discards it): none of it after the request.
    const std::string Kept = ReadFile(File("body.bin"));
    EXPECT_LE(Kept.size(), At - Head.size());
    EXPECT_EQ(Kept, Body.substr(0, Kept.size()));
    // This server reads on after its request: a second hello would have been taken.
    const TSessionLog Log = Peer.Session(0);
    EXPECT_EQ(Log.ClientHellos, 1);
    EXPECT_TRUE(Log.RenegotiationPending);
    EXPECT_EQ(Log.AlertsReceived, std::vector<std::string>{Refusal});
    EXPECT_EQ(Log.AlertsSent, std::vector<std::string>{"fatal: handshake failure"});
}

TEST_F(HttpsTest, WithoutTheBuildsRootsTheSystemsDecideAndDoNotKnowTheTestAuthority) {
    TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("x")});
    C->TlsAnchors.clear();
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Peer.Port())); }),
              "TLS connection to localhost refused: unable to get local issuer certificate");
}

TEST_F(HttpsTest, ASilentServerIsEndedByTheTimeOut) {
    TTlsPeer Peer({{}, TBehaviour::Silent, ""});
    IntoFile();
    C->TimeOut = 300;
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Peer.Port())); }), "TLS handshake with localhost timed out");
    EXPECT_FALSE(FileExists(File("body.bin")));
}

TEST_F(HttpsTest, AbortEndsTheHandshake) {
    TTlsPeer Peer({{}, TBehaviour::Silent, ""});
    C->TimeOut = 0;
    TThreadTimer Timer(nullptr);
    Timer.SetInterval(200);
    Timer.SetOnTimer([&](TObject*) {
        Timer.SetEnabled(false);
        C->Abort();
    });
    Timer.SetEnabled(true);
    bool Aborted = false;
    try {
        C->Get(HttpsUrl(Peer.Port()));
    } catch (const EAbortError& E) {
        Aborted = E.Message() == "TLS handshake aborted";
    }
    EXPECT_TRUE(Aborted);
}

TEST_F(HttpsTest, ACloseWithoutTheSessionsEndIsABrokenTransfer) {
    TTlsPeer Peer(
        {Ca().Issue(Named({"localhost"})), TBehaviour::ServeNoNotify, "HTTP/1.0 200 OK\r\n\r\npart"});
    EXPECT_EQ(
        Thrown([&] { C->Get(HttpsUrl(Peer.Port())); }),
        "TLS connection to localhost refused: the server closed the connection without ending the session");
}

TEST_F(HttpsTest, ASessionCutOffMidBodyIsResumedOverANewSessionDirectOrThroughATunnel) {
    const std::string Body = PatternBytes(1024 * 1024 + 5, 11);
    const size_t Cut = 300000;
    const std::string Size = std::to_string(Body.size());
    const std::string First =
        "HTTP/1.0 200 OK\r\nContent-Length: " + Size + "\r\nETag: \"s-1\"\r\n\r\n" + Body.substr(0, Cut);
    const std::string Rest = "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 300000-1048580/" + Size +
                             "\r\nContent-Length: " + std::to_string(Body.size() - Cut) + "\r\n\r\n" +
                             Body.substr(Cut);
    for (bool Tunnelled : {false, true}) {
        SCOPED_TRACE(Tunnelled ? "through a CONNECT tunnel" : "direct");
        TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::ServeNoNotify, First}, {Rest});
        TTunnelProxy Proxy;
        if (Tunnelled) {
            C->Proxy = "127.0.0.1";
            C->ProxyPort = Proxy.Port();
        }
        IntoFile();
        C->MaxResumes = 5;
        C->ResumeDelay = 0;
        std::vector<int32_t> Held;
        C->OnResume = [&](int32_t N, int32_t, int) { Held.push_back(N); };
        C->Get(HttpsUrl(Peer.Port()));
        Peer.Stop();
        EXPECT_TRUE(ReadFile(C->Body) == Body);
        EXPECT_EQ(Held, std::vector<int32_t>{static_cast<int32_t>(Cut)});
        ASSERT_EQ(Peer.Connections(), 2);
        const std::string Second = Peer.Received(1);
        EXPECT_NE(Second.find("\r\nRange: bytes=300000-\r\nIf-Range: \"s-1\"\r\n\r\n"), std::string::npos)
            << Second;
        EXPECT_EQ(Proxy.Tunnels(), Tunnelled ? 2 : 0);
        std::filesystem::remove(PathOf(C->Body));
    }
}

TEST_F(HttpsTest, TurnedOffHttpsIsRefusedAsBeforeAndNothingIsSent) {
    TTlsPeer Peer({Ca().Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("x")});
    C->UseTls = false;
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Peer.Port())); }), "HTTP Secure Socket is not supported");
    Peer.Stop();
    EXPECT_EQ(Peer.Connections(), 0);
}

TEST_F(HttpsTest, TheHostLineLeavesOutPort443OnHttpsOnly) {
    struct TCase {
        std::string Url;
        std::string Host;
    };
    const std::vector<TCase> Cases = {
        {"https://example.test/x", "Host: example.test"},
        {"https://example.test:8443/x", "Host: example.test:8443"},
        {"http://example.test:443/x", "Host: example.test:443"},
        {"http://example.test/x", "Host: example.test"},
    };
    for (const TCase& Case : Cases) {
        C->Port = 0;
        C->FURL = Case.Url;
        C->ParseURL();
        C->BuildRequestHeader();
        EXPECT_EQ(C->FRequestHeader->Get(1), Case.Host) << Case.Url;
    }
}

TEST_F(HttpsTest, AnHttpRedirectToHttpsIsFollowedWithoutTheCredentials) {
    TTlsPeer Secure({Ca().Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("secure body")});
    TLoopbackServer Plain(
        {Answer("HTTP/1.0 302 Found\r\nLocation: " + HttpsUrl(Secure.Port(), "/moved") + "\r\n\r\n")});
    C->HeaderInfo->UserId = "user";
    C->HeaderInfo->Password = "secret";
    C->Get("http://localhost:" + std::to_string(Plain.Port()) + "/start");
    EXPECT_EQ(C->Body, "secure body");
    Secure.Stop();
    EXPECT_NE(Plain.Received(0).find("Authorization: Basic"), std::string::npos);
    EXPECT_EQ(Secure.Received(0).rfind("GET /moved HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(Secure.Received(0).find("Authorization"), std::string::npos);
}

TEST_F(HttpsTest, AnHttpsRedirectToPlainHttpIsRefused) {
    TLoopbackServer Plain({Answer(Answer200("plain"))});
    const std::string Target = "http://localhost:" + std::to_string(Plain.Port()) + "/plain";
    TTlsPeer Secure({Ca().Issue(Named({"localhost"})), TBehaviour::Serve,
                     "HTTP/1.0 301 Moved\r\nLocation: " + Target + "\r\n\r\n"});
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Secure.Port())); }),
              "Redirect from https://localhost to plain http refused: " + Target);
    Plain.Stop();
    EXPECT_EQ(Plain.Connections(), 0);
}

TEST_F(HttpsTest, ABareNameRedirectStaysOnHttpsAndTheExchangeBoundHolds) {
    TTlsPeer Looping({Ca().Issue(Named({"localhost"})), TBehaviour::Serve,
                      "HTTP/1.0 302 Found\r\nLocation: again.exe\r\n\r\n"});
    EXPECT_EQ(Thrown([&] { C->Get(HttpsUrl(Looping.Port())); }),
              "Too many redirects: gave up after 20 exchanges");
    Looping.Stop();
    EXPECT_EQ(Looping.Connections(), THttpClient::MaxExchanges);
    EXPECT_EQ(Looping.Received(1).rfind("GET /again.exe HTTP/1.0\r\n", 0), 0u) << Looping.Received(1);
}

TEST_F(HttpsTest, HttpsThroughAProxyIsATunnelWithTlsToTheOrigin) {
    TTlsPeer Origin({Ca().Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("through the tunnel")});
    TTunnelProxy Proxy;
    C->Proxy = "127.0.0.1";
    C->ProxyPort = Proxy.Port();
    C->ProxyUserId = "proxyuser";
    C->ProxyPassword = "proxypass";
    C->Get(HttpsUrl(Origin.Port(), "/inside"));
    EXPECT_EQ(C->Body, "through the tunnel");
    const std::string Target = "localhost:" + std::to_string(Origin.Port());
    EXPECT_EQ(Proxy.Head(), "CONNECT " + Target + " HTTP/1.0\r\nHost: " + Target +
                                "\r\nProxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n\r\n");
    Origin.Stop();
    // Inside the tunnel the request is the origin's own, with nothing for the proxy.
    const std::string Inside = Origin.Received(0);
    EXPECT_EQ(Inside.rfind("GET /inside HTTP/1.0\r\nHost: " + Target + "\r\n", 0), 0u) << Inside;
    EXPECT_EQ(Inside.find("Proxy"), std::string::npos);
}

TEST_F(HttpsTest, EachExchangeChoosesItsProxyByItsScheme) {
    // Only https goes through the proxy: the http exchange goes straight to its server, and its
    // redirect's https target through the tunnel.
    TTlsPeer Origin({Ca().Issue(Named({"localhost"})), TBehaviour::Serve, Answer200("tunnelled")});
    TLoopbackServer Plain(
        {Answer("HTTP/1.0 302 Found\r\nLocation: " + HttpsUrl(Origin.Port(), "/x") + "\r\n\r\n")});
    TTunnelProxy Proxy;
    std::vector<std::string> Asked;
    C->OnSelectProxy = [&](const std::string& Scheme, const std::string& Host, int Port) {
        Asked.push_back(Scheme + " " + Host + " " + std::to_string(Port));
        C->Proxy = Scheme == "https" ? "127.0.0.1" : "";
        C->ProxyPort = Scheme == "https" ? Proxy.Port() : 0;
    };
    C->Get("http://localhost:" + std::to_string(Plain.Port()) + "/start");
    EXPECT_EQ(C->Body, "tunnelled");
    const std::vector<std::string> Want = {"http localhost " + std::to_string(Plain.Port()),
                                           "https localhost " + std::to_string(Origin.Port())};
    EXPECT_EQ(Asked, Want);
    Plain.Stop();
    EXPECT_EQ(Plain.Received(0).rfind("GET /start HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(Proxy.Head().rfind("CONNECT localhost:" + std::to_string(Origin.Port()) + " HTTP/1.0\r\n", 0),
              0u);
}

TEST_F(HttpsTest, AProxyThatRefusesTheTunnelIsNamed) {
    TRefusingPort Down;
    TLoopbackServer Asks(
        {Answer("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")});
    TLoopbackServer Forbids({Answer("HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n")});
    struct TCase {
        uint16_t Port;
        std::string Error;  // after "Proxy 127.0.0.1:<port> "
    };
    const std::string Target = "localhost:4443";
    const std::vector<TCase> Cases = {
        {Down.Port(), "unreachable: Connection Failed"},
        {Asks.Port(), "asks for credentials (407) for a tunnel to " + Target},
        {Forbids.Port(), "refused a tunnel to " + Target + ": HTTP/1.0 403 Forbidden"},
    };
    IntoFile();
    for (const TCase& Case : Cases) {
        C->Proxy = "127.0.0.1";
        C->ProxyPort = Case.Port;
        EXPECT_EQ(Thrown([&] { C->Get("https://" + Target + "/x"); }),
                  "Proxy 127.0.0.1:" + std::to_string(Case.Port) + " " + Case.Error);
        EXPECT_FALSE(FileExists(File("body.bin")));
    }
}

}  // namespace

// A download resumed from Debian's nginx, plain and over TLS, directly and through tinyproxy, with
// a relay in front of nginx that cuts the first connection partway through the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http/HttpClient.h"
#include "tests/platform/tls/TlsKit.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;
using namespace varkelo::test::tlskit;

namespace {

// Relays each connection to 127.0.0.1:Target, one after the other; connection I is closed on
// both sides once Cuts[I] bytes of the answer have gone back (connections beyond the cuts are
// relayed whole). Keeps the first bytes the client sent on each.
class TCuttingRelay {
public:
    TCuttingRelay(uint16_t Target, std::vector<size_t> Cuts) : FTarget(Target), FCuts(std::move(Cuts)) {
        FListener = sock::Listen(4, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TCuttingRelay() {
        FStop.Signal();
        FThread.join();
        sock::Close(FListener);
    }
    uint16_t Port() const { return FPort; }
    std::vector<std::string> Sent() const {
        std::lock_guard<std::mutex> G(FLock);
        return FSent;
    }

private:
    // Readiness of A and B; true when the stop came.
    bool Stopped(sock::TSocket A, sock::TSocket B, bool& ReadyA, bool& ReadyB) {
        sock::TWait W[3];
        size_t N = 0;
        W[N++].Socket = FStop.Socket();
        W[N++].Socket = A;
        if (B != sock::NoSocket) W[N++].Socket = B;
        sock::Wait(W, N, -1);
        ReadyA = W[1].Ready;
        ReadyB = N > 2 && W[2].Ready;
        return W[0].Ready;
    }
    void Run() {
        bool A = false, B = false;
        for (size_t I = 0; !Stopped(FListener, sock::NoSocket, A, B); ++I) {
            sock::TSocket Client = sock::Accept(FListener);
            if (Client == sock::NoSocket) continue;
            {
                std::lock_guard<std::mutex> G(FLock);
                FSent.emplace_back();
            }
            Relay(Client, I < FCuts.size() ? FCuts[I] : SIZE_MAX, I);
            sock::Close(Client);
        }
    }
    void Relay(sock::TSocket Client, size_t Cut, size_t Index) {
        sock::TSocket Server = sock::Connect(FTarget);
        if (Server == sock::NoSocket) return;
        size_t Back = 0;
        char Block[16384];
        bool FromClient = false, FromServer = false;
        while (Back < Cut && !Stopped(Client, Server, FromClient, FromServer)) {
            if (FromClient) {
                const long N = sock::Receive(Client, Block, sizeof Block);
                if (N <= 0) break;
                {
                    std::lock_guard<std::mutex> G(FLock);
                    if (FSent[Index].size() < 4096) FSent[Index].append(Block, static_cast<size_t>(N));
                }
                sock::Send(Server, Block, static_cast<size_t>(N));
            } else if (FromServer) {
                const long N = sock::Receive(Server, Block, std::min(sizeof Block, Cut - Back));
                if (N <= 0) break;
                sock::Send(Client, Block, static_cast<size_t>(N));
                Back += static_cast<size_t>(N);
            }
        }
        sock::Close(Server);
    }

    uint16_t FTarget;
    std::vector<size_t> FCuts;
    sock::TSocket FListener = sock::NoSocket;
    uint16_t FPort = 0;
    sock::TWakeUp FStop;
    std::thread FThread;
    mutable std::mutex FLock;
    std::vector<std::string> FSent;
};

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

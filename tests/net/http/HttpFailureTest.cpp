// THttpClient's failures inside an exchange with a scripted loopback server: time-outs, heads
// beyond their bound, hostile heads, files that cannot be made, and aborts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/net/http/HttpClientTesting.h"

using namespace varkelo::test;

namespace {

// A Get of Url with a one-second time-out ends with Error once about that second has passed.
void ExpectTimedOut(THttpClient& Client, const std::string& Url, const std::string& Error) {
    Client.TimeOut = 1000;
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Thrown([&] { Client.Get(Url); }), Error);
    const double Took = SecondsSince(T0);
    EXPECT_GE(Took, 0.8);
    EXPECT_LE(Took, 3.0);
}

// ---- failures inside the exchange ---------------------------------------------------------

TEST_F(HttpClientTest, TimeOutWhileReadingTheHead) {
    TLoopbackServer S(
        {{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\nServer: slow"), TStep::Hold()}});
    ExpectTimedOut(*C, Url(S), "Socket readln aborted");
    EXPECT_EQ(C->Header, "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_FALSE(C->Connected);
    EXPECT_EQ(C->TimeOut, 1000);
}

TEST_F(HttpClientTest, HeadDrippingLineByLineIsEndedByOneTimeOut) {
    // Each line alone comes well within TimeOut; the head as a whole never ends in time.
    TScript Drip = {TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\n")};
    for (int I = 0; I < 40; ++I) {
        Drip.push_back(TStep::Pause(150));
        Drip.push_back(TStep::Send("X-Line: " + std::to_string(I) + "\r\n"));
    }
    TLoopbackServer S({Drip});
    ExpectTimedOut(*C, Url(S), "Socket readln aborted");
    EXPECT_EQ(C->TimeOut, 1000);
}

TEST_F(HttpClientTest, TimeOutWhileStoringTheBody) {
    for (bool ToFile : {true, false}) {
        SCOPED_TRACE(ToFile ? "file" : "text");
        TLoopbackServer S(
            {{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart"),
              TStep::Hold()}});
        C->InputFileMode = ToFile;
        C->Body = ToFile ? File("partial.bin") : "";
        ExpectTimedOut(*C, Url(S), ToFile ? "Socket send aborted" : "Socket capture aborted");
        EXPECT_EQ(ToFile ? ReadFile(File("partial.bin")) : C->Body, "part");
        EXPECT_EQ(C->ReceivedBytes, 4);
        EXPECT_EQ(C->TotalBytes, 100);
        EXPECT_FALSE(C->Connected);
    }
}

// The head is bound by its size in all, as curl bounds it, not by its number of lines: a few
// thousand lines, or one line as long as ReadLn takes, are a legitimate answer.
TEST_F(HttpClientTest, AHeadIsBoundByItsSizeNotByItsLines) {
    // Heads this size end by their size or their line, never by the clock: under Wine each
    // line's socket and timer calls are trips to its server, tens of seconds for a whole bound.
    C->TimeOut = 600000;
    const std::string Long = "X-Long: " + std::string(65536 - 10, 'l') + "\r\n";
    struct TCase {
        const char* Name;
        std::string Head;
    } Cases[] = {
        {"a few thousand lines", HeadOfSize(200000)},
        {"exactly the bound", HeadOfSize(THttpClient::MaxHeadSize)},
        {"a line of 65536 bytes", "HTTP/1.0 200 OK\r\n" + Long + "Content-Length: 4\r\n\r\n"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer(Case.Head + "body")});
        C->Get(Url(S));
        EXPECT_EQ(C->ReplyCode, 200);
        EXPECT_EQ(C->Header, Case.Head);
        EXPECT_EQ(C->TotalBytes, 4);
        EXPECT_EQ(C->Body, "body");
    }
}

TEST_F(HttpClientTest, HostileHeadsAndBrokenExchangesFail) {
    // Heads this size end by their size or their line, never by the clock: under Wine each
    // line's socket and timer calls are trips to its server, tens of seconds for a whole bound.
    C->TimeOut = 600000;
    struct TCase {
        const char* Name;
        TScript Script;
        std::string Message;
    } Cases[] = {
        {"a head one byte beyond the bound", Answer(HeadOfSize(THttpClient::MaxHeadSize + 1)),
         "Response head exceeds 307200 bytes"},
        {"a line beyond 65536 bytes", Answer("HTTP/1.0 200 OK\r\nX: " + std::string(65536, 'a') + "\r\n\r\n"),
         "Line too long"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Case.Script});
        int Disconnects = 0;
        C->OnDisconnect = [&](TObject*) { ++Disconnects; };
        EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), Case.Message);
        EXPECT_GE(Disconnects, 1);  // the peer's close may have closed it first
        EXPECT_FALSE(C->Connected);
    }

    // Nothing listens there: the connection is refused.
    const TRefusingPort Refusing;
    EXPECT_EQ(Thrown([&] { C->Get(varkelo::test::LoopbackUrl(Refusing.Port())); }), "Connection Failed");
    EXPECT_FALSE(C->Connected);
}

TEST_F(HttpClientTest, HeadAndBodyFilesThatCannotBeCreated) {
    TLoopbackServer S({Answer(Ok + "body")});
    C->OutputFileMode = true;
    C->Header = Temp.Path() + "/no/such/dir/head.txt";
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Cannot create file " + C->Header);
    C->OutputFileMode = false;
    C->InputFileMode = true;
    C->Body = Temp.Path() + "/no/such/dir/body.bin";
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Cannot create file " + C->Body);
    EXPECT_FALSE(C->Connected);
}

TEST_F(HttpClientTest, AbortFromPacketHandlerEndsTheBody) {
    TLoopbackServer S({{TStep::ReadRequest(), TStep::Send(Ok + "first"), TStep::Pause(200),
                        TStep::Send("second"), TStep::Close()}});
    C->OnPacketRecvd = [&](TObject*) { C->Abort(); };
    C->InputFileMode = true;
    C->Body = File("aborted.bin");
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Socket send aborted");
    EXPECT_EQ(ReadFile(C->Body), "first");
    EXPECT_FALSE(C->Connected);
}

TEST_F(HttpClientTest, AbortReportsOnlyTheCancelAndDestructionReportsNothing) {
    std::vector<std::string> Status;
    C->ReportLevel = 8;
    C->OnStatus = [&](TComponent*, const std::string& T) { Status.push_back(T); };
    C->Abort();
    EXPECT_TRUE(C->FWaitEnded);
    EXPECT_EQ(Status, std::vector<std::string>{"Canceling"});
    Status.clear();
    C.reset();
    EXPECT_TRUE(Status.empty());
}

}  // namespace

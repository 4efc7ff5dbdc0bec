// THttpClient exchanges: handlers that throw or abort, nested requests, the 256-character
// cuts of the answer's fields and the status line's number, against a loopback peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http/HttpClient.h"
#include "tests/net/http/HttpProbe.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;

namespace {

const std::string Ok = "HTTP/1.0 200 OK\r\n\r\n";

class HttpExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        C = std::make_unique<TProbe>(nullptr);
        C->TimeOut = 5000;
        C->OnDisconnect = [this](TObject*) { ++Disconnects; };
    }
    void TearDown() override { C.reset(); }
    std::string File(const std::string& Name) const { return Temp.File(Name); }

    // Declared first, so that it outlives the client.
    TTempDir Temp{"varkelo-http-exchange"};
    std::unique_ptr<TProbe> C;
    int Disconnects = 0;
};

TEST(HttpClient, ValuesAfterConstructionAndOwnership) {
    static_assert(sizeof(CmdType) == 1);
    static_assert(cmdGet == 0 && cmdTrace == 11 && cmdSendData == 12);
    TComponent Owner(nullptr);
    auto* P = new TProbe(&Owner);
    EXPECT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(P->Body, "Default.htm");
    EXPECT_EQ(P->Header, "Head.txt");
    EXPECT_EQ(P->FPath, "");
    EXPECT_EQ(P->FRequestHeader->Count(), 0);
    EXPECT_FALSE(P->FRequestHeader->Sorted());
    EXPECT_EQ(P->FLocation, "");
    const THeaderInfo& I = *P->HeaderInfo;
    EXPECT_EQ(I.LocalMailAddress + I.LocalProgram + I.Cookie + I.Referer + I.UserId + I.Password, "");
    EXPECT_EQ(P->FSetCookie, "");
    EXPECT_FALSE(P->InputFileMode);
    EXPECT_FALSE(P->OutputFileMode);
    EXPECT_TRUE(P->URLEncodePost);
    EXPECT_EQ(P->FRequestBody, "");
    EXPECT_EQ(P->FTargetURI, "");
    EXPECT_EQ(P->FURL, "");
    EXPECT_EQ(P->FCmd, cmdGet);
    EXPECT_EQ(P->Port, 0);
    EXPECT_EQ(P->ReplyCode, 0);
    EXPECT_FALSE(P->Connected);
    // The owner frees it.
}

// The URL encoder of Post and the base64 encoder of the credentials live for one call only.
TEST_F(HttpExchangeTest, EncodersAreFreedAfterUse) {
    TLoopbackServer S({Answer(Ok)});
    C->HeaderInfo->UserId = "u";
    C->HeaderInfo->Password = "p";
    C->Post(Url(S), "a b");
    S.Stop();
    EXPECT_EQ(C->ComponentCount(), 0);
    EXPECT_NE(S.Received(0).find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
    EXPECT_EQ(S.Received(0).substr(S.Received(0).size() - 3), "a+b");
}

// The level-2 report comes after OnSuccess and before the connection is closed.
TEST_F(HttpExchangeTest, CompletionIsReportedBeforeTheDisconnect) {
    TLoopbackServer S({Answer(Ok + "body")});
    std::vector<std::string> Seen;
    C->ReportLevel = 8;
    C->OnStatus = [&](TComponent*, const std::string& T) {
        if (T == "Connecting" || T == "Transaction Completed" || T == "Disconnecting") Seen.push_back(T);
    };
    C->OnSuccess = [&](CmdType) { Seen.push_back("success"); };
    C->Get(Url(S));
    EXPECT_EQ(Seen,
              (std::vector<std::string>{"Connecting", "success", "Transaction Completed", "Disconnecting"}));

    // The updater's level lets only the completion through.
    TLoopbackServer S2({Answer(Ok + "body")});
    Seen.clear();
    C->OnSuccess = nullptr;
    C->ReportLevel = 2;
    C->OnStatus = [&](TComponent*, const std::string& T) { Seen.push_back(T); };
    C->Get(Url(S2));
    EXPECT_EQ(Seen, std::vector<std::string>{"Transaction Completed"});
}

// A text body goes out in one Write, which takes at most 65535 bytes; a larger one fails
// after the head with the range-check error and the connection is closed.
TEST_F(HttpExchangeTest, TextBodyLimitIs65535Bytes) {
    struct TCase {
        std::string Body;
        std::string Error;
    } Cases[] = {
        {std::string(65535, 'b'), ""},
        {std::string(65536, 'b'), "Range check error"},
        {std::string("\0", 1) + std::string(65534, 'b'), ""},
        {std::string("\0", 1) + std::string(65535, 'b'), "Range check error"},
    };
    // The component's first socket closes with a reset, which may drop what the peer has not
    // read yet; the sockets after it close gracefully.
    {
        TLoopbackServer First({Answer(Ok)});
        C->Get(Url(First));
    }
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Body.size());
        TLoopbackServer S({Answer(Ok)});
        Disconnects = 0;
        EXPECT_EQ(Thrown([&] { C->Put(Url(S), Case.Body); }), Case.Error);
        ASSERT_TRUE(S.WaitFinished(0, 5000));
        S.Stop();
        const std::string R = S.Received(0);
        const size_t HeadEnd = R.find("\r\n\r\n");
        ASSERT_NE(HeadEnd, std::string::npos);
        EXPECT_NE(R.find("\r\nContent-Length: " + std::to_string(Case.Body.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(R.substr(HeadEnd + 4), Case.Error.empty() ? Case.Body : "");
        EXPECT_GE(Disconnects, 1);  // the peer's close may have closed it first
        EXPECT_FALSE(C->Connected);
    }
}

// A request started from a handler of the running one must not touch the running exchange:
// closing its socket would end the body early and still report the request as complete.
TEST_F(HttpExchangeTest, RequestStartedFromAHandlerIsRefusedAndTheRunningOneCompletes) {
    TLoopbackServer S({{TStep::ReadRequest(), TStep::Send(Ok + "first"), TStep::Pause(200),
                        TStep::Send("second"), TStep::Close()}});
    TLoopbackServer Other({Answer(Ok)});
    C->InputFileMode = true;
    C->Body = File("body.bin");
    const std::string Outer = Url(S, "/outer");
    std::vector<std::string> Nested;
    auto TryNested = [&](const std::function<void()>& Call) {
        Nested.push_back(Thrown(Call));
        EXPECT_EQ(C->FURL, Outer);
        EXPECT_EQ(C->Body, File("body.bin"));
    };
    C->OnPacketRecvd = [&](TObject*) {
        if (!Nested.empty()) return;
        TryNested([&] { C->Get(Url(Other)); });
        TryNested([&] { C->Post(Url(Other), "a=b"); });
        TryNested([&] { C->Link(Url(Other), "<x>"); });
    };
    bool Succeeded = false;
    C->OnSuccess = [&](CmdType) {
        Succeeded = true;
        EXPECT_EQ(Thrown([&] { C->Head(Url(Other)); }), "A request is already in progress");
    };
    C->Get(Outer);
    S.Stop();
    Other.Stop();
    EXPECT_EQ(Nested, std::vector<std::string>(3, "A request is already in progress"));
    EXPECT_TRUE(Succeeded);
    EXPECT_EQ(ReadFile(C->Body), "firstsecond");
    EXPECT_EQ(Other.Connections(), 0);

    // Once it is over, the component takes the next request.
    TLoopbackServer Next({Answer(Ok + "next")});
    C->OnPacketRecvd = nullptr;
    C->OnSuccess = nullptr;
    C->Get(Url(Next));
    EXPECT_EQ(ReadFile(C->Body), "next");
}

TEST_F(HttpExchangeTest, AFailedRequestLeavesTheComponentFreeForTheNext) {
    EXPECT_EQ(Thrown([&] { C->Get(""); }), "Empty URL");
    TLoopbackServer S({Answer(Ok + "x")});
    C->OnAboutToSend = [](TObject*) { throw Exception("not yet"); };
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "not yet");
    C->OnAboutToSend = nullptr;
    C->Get(Url(S));
    EXPECT_EQ(C->Body, "x");
}

TEST_F(HttpExchangeTest, HandlerExceptionsLeaveTheRequestAfterTheConnectionIsClosed) {
    struct TCase {
        const char* Name;
        std::string Reply;
        std::function<void(TProbe&)> Arm;
    } Cases[] = {
        {"OnSuccess", Ok + "body",
         [](TProbe& P) { P.OnSuccess = [](CmdType) { throw Exception("handler"); }; }},
        {"OnFailure", "HTTP/1.0 404 No\r\n\r\nbody",
         [](TProbe& P) { P.OnFailure = [](CmdType) { throw Exception("handler"); }; }},
        {"OnPacketRecvd", Ok + "body",
         [](TProbe& P) { P.OnPacketRecvd = [](TObject*) { throw Exception("handler"); }; }},
        {"OnRedirect", "HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n",
         [](TProbe& P) { P.OnRedirect = [](bool&) { throw Exception("handler"); }; }},
        {"OnAuthenticationNeeded", "HTTP/1.0 401 Who\r\n\r\n",
         [](TProbe& P) { P.OnAuthenticationNeeded = [](TObject*) { throw Exception("handler"); }; }},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer(Case.Reply)});
        auto P = std::make_unique<TProbe>(nullptr);
        P->TimeOut = 5000;
        Case.Arm(*P);
        EXPECT_EQ(Thrown([&] { P->Get(Url(S, "/a")); }), "handler");
        S.Stop();
        EXPECT_EQ(S.Connections(), 1);  // nothing followed
        EXPECT_FALSE(P->Connected);
    }
}

// An Abort while no socket operation runs is cleared by the next exchange's Connect.
TEST_F(HttpExchangeTest, AbortBetweenSocketOperationsDoesNotEndTheRequest) {
    TLoopbackServer S({Answer("HTTP/1.0 302 Found\r\nLocation: /second\r\n\r\n"), Answer(Ok + "final")});
    C->OnRedirect = [&](bool&) { C->Abort(); };
    C->Get(Url(S, "/first"));
    S.Stop();
    ASSERT_EQ(S.Connections(), 2);
    EXPECT_EQ(S.Received(1).substr(0, 22), "GET /second HTTP/1.0\r\n");
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_EQ(C->Body, "final");

    TLoopbackServer S2({Answer(Ok + "one"), Answer(Ok + "two")});
    C->OnRedirect = nullptr;
    C->OnSuccess = [&](CmdType) { C->Abort(); };
    C->Get(Url(S2));
    EXPECT_EQ(C->Body, "one");
    C->Get(Url(S2));
    EXPECT_EQ(C->Body, "two");
}

TEST_F(HttpExchangeTest, AboutToSendIsRaisedForEveryExchangeBeforeItConnects) {
    TLoopbackServer S({Answer("HTTP/1.0 301 Moved\r\nLocation: /b\r\n\r\n"),
                       Answer("HTTP/1.0 302 Found\r\nLocation: /c\r\n\r\n"), Answer(Ok)});
    std::vector<std::string> Events;
    C->OnAboutToSend = [&](TObject* Sender) {
        EXPECT_EQ(Sender, C.get());
        Events.push_back("send " + std::to_string(S.Connections()) + " " +
                         C->FURL.substr(C->FURL.rfind('/')));
    };
    C->OnRedirect = [&](bool& Handled) {
        EXPECT_FALSE(Handled);
        EXPECT_FALSE(C->Connected);
        Events.push_back("redirect");
    };
    C->Get(Url(S, "/a"));
    S.Stop();
    EXPECT_EQ(Events,
              (std::vector<std::string>{"send 0 /a", "redirect", "send 1 /b", "redirect", "send 2 /c"}));
}

TEST_F(HttpExchangeTest, LocationAndCookieValuesAreCutAt256Characters) {
    auto Text = [](size_t N) {
        std::string S;
        for (size_t I = 0; I < N; ++I) S += static_cast<char>('a' + I % 26);
        return S;
    };
    for (const size_t Len : {size_t(255), size_t(256), size_t(257), size_t(300)}) {
        SCOPED_TRACE(Len);
        const std::string Value = "/" + Text(Len - 1);
        TLoopbackServer S(
            {Answer("HTTP/1.0 200 OK\r\nLocation: " + Value + "\r\nSet-Cookie: " + Value + "\r\n\r\n")});
        C->Get(Url(S));
        EXPECT_EQ(C->FLocation, Value.substr(0, 256));
        EXPECT_EQ(C->FSetCookie, Value.substr(0, 256));
    }
}

TEST_F(HttpExchangeTest, StatusCodeIsTheSecondFieldReadAsADecimalNumber) {
    struct TCase {
        std::string Line;
        int16_t Code;
    } Cases[] = {
        {"HTTP/1.0 404 Not Found\r\n", 404},
        {"HTTP/1.0 0404 Not Found\r\n", 404},
        {"HTTP/1.0 000000200 OK\r\n", 200},
        {"HTTP/1.0 32767 Odd\r\n", 32767},
        {"HTTP/1.0 32768 Odd\r\n", 0},
        {"HTTP/1.0 200x OK\r\n", 0},
        {"HTTP/1.0  200 OK\r\n", 0},
        {"HTTP/1.0 " + std::string(30, '9') + "\r\n", 0},
        {"HTTP/1.0 404\n", 404},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Line);
        TLoopbackServer S({Answer(Case.Line + "\r\n")});
        C->Get(Url(S));
        EXPECT_EQ(C->ReplyCode, Case.Code);
    }
}

}  // namespace

// Basic credentials go to the server the request started with; a redirect to another server
// (here another port of the same address) is followed without them.
TEST_F(HttpExchangeTest, CredentialsStayWithTheServerTheRequestStartedOn) {
    TLoopbackServer Other({Answer("HTTP/1.0 200 OK\r\n\r\nother")});
    TLoopbackServer S({Answer("HTTP/1.0 302 Found\r\nLocation: /same\r\n\r\n"),
                       Answer("HTTP/1.0 302 Found\r\nLocation: " + Url(Other, "/elsewhere") + "\r\n\r\n")});
    C->HeaderInfo->UserId = "user";
    C->HeaderInfo->Password = "secret";
    C->InputFileMode = false;
    C->Get(Url(S, "/start"));
    S.Stop();
    Other.Stop();
    const std::string Auth = "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n";
    EXPECT_NE(S.Received(0).find(Auth), std::string::npos);
    EXPECT_NE(S.Received(1).find(Auth), std::string::npos);
    EXPECT_EQ(Other.Received(0).find("Authorization"), std::string::npos);
    EXPECT_EQ(Other.Received(0).substr(0, 24), "GET /elsewhere HTTP/1.0\r");
    EXPECT_EQ(C->Body, "other");
    // The next request starts at its own server and carries them again.
    TLoopbackServer Again({Answer(Ok)});
    C->Get(Url(Again));
    Again.Stop();
    EXPECT_NE(Again.Received(0).find(Auth), std::string::npos);
}

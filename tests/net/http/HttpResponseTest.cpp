// How THttpClient reads an answer from a scripted loopback server: the header lines it sends from
// HeaderInfo, the head and its Content-Length, the statuses and the events they raise.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/net/http/HttpClientTesting.h"

using namespace varkelo::test;

namespace {

// ---- HeaderInfo ----------------------------------------------------------------------

TEST_F(HttpClientTest, HeaderInfoLinesInTheirOrder) {
    struct TInfo {
        std::string LocalMailAddress, LocalProgram, Cookie, Referer, UserId, Password;
    };
    struct TCase {
        const char* Name;
        TInfo Info;
        std::string Lines;
    } Cases[] = {
        {"none", {}, ""},
        {"LocalMailAddress", {"agent/1.0", "", "", "", "", ""}, "User-Agent: agent/1.0\r\n"},
        {"LocalProgram", {"", "me@example.invalid", "", "", "", ""}, "From: me@example.invalid\r\n"},
        {"Cookie", {"", "", "k=v; a=b", "", "", ""}, "Cookie: k=v; a=b\r\n"},
        {"Referer", {"", "", "", "http://r.invalid/", "", ""}, "Referer: http://r.invalid/\r\n"},
        {"UserId alone", {"", "", "", "", "u", ""}, ""},
        {"Password alone", {"", "", "", "", "", "p"}, ""},
        {"credentials", {"", "", "", "", "u", "p"}, "Authorization: Basic dTpw\r\n"},
        {"51-byte credentials",
         {"", "", "", "", "updater-account-with-long-name", "s3cret-pass-phrase!!"},
         "Authorization: Basic dXBkYXRlci1hY2NvdW50LXdpdGgtbG9uZy1uYW1lOnMzY3JldC1wYXNzLXBocmFzZSEh\r\n"},
        {"all",
         {"a", "f", "c=1", "r", "u", "p"},
         "User-Agent: a\r\nFrom: f\r\nCookie: c=1\r\nReferer: r\r\nAuthorization: Basic dTpw\r\n"},
    };
    TLoopbackServer S({Answer(Ok)});
    int I = 0;
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        C->HeaderInfo->LocalMailAddress = Case.Info.LocalMailAddress;
        C->HeaderInfo->LocalProgram = Case.Info.LocalProgram;
        C->HeaderInfo->Cookie = Case.Info.Cookie;
        C->HeaderInfo->Referer = Case.Info.Referer;
        C->HeaderInfo->UserId = Case.Info.UserId;
        C->HeaderInfo->Password = Case.Info.Password;
        C->Get(Url(S, "/h"));
        ASSERT_TRUE(S.WaitFinished(I, 5000));
        EXPECT_EQ(S.Received(I++), "GET /h HTTP/1.0\r\n" + HostLine(S) + Accept1 + Accept2 + Case.Lines +
                                       ContentType + "\r\n");
    }
}

// ---- response heads ------------------------------------------------------------------

TEST_F(HttpClientTest, ResponseHeadVariants) {
    struct TCase {
        const char* Name;
        std::string Head;
        int16_t Code;
        int32_t Total;
        std::string Cookie, Location;
    } Cases[] = {
        {"CR LF", "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, 1234, "", ""},
        {"LF alone", "HTTP/1.0 200 OK\ncontent-length: 1234\nServer: x\n\n", 200, 1234, "", ""},
        {"no blank", "HTTP/1.0 200 OK\r\nContent-Length:1234\r\n\r\n", 200, 0, "", ""},
        {"blank before colon", "HTTP/1.0 200 OK\r\nContent-Length : 1234\r\n\r\n", 200, 0, "", ""},
        {"two blanks", "HTTP/1.0 200 OK\r\nContent-Length:  1234\r\n\r\n", 200, 1234, "", ""},
        {"largest", "HTTP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\n", 200, 2147483647, "", ""},
        {"three thousand million", "HTTP/1.0 200 OK\r\nContent-Length: 3000000000\r\n\r\n", 200, 0, "", ""},
        {"forty digits", "HTTP/1.0 200 OK\r\nContent-Length: " + std::string(40, '9') + "\r\n\r\n", 200, 0,
         "", ""},
        {"blanks after", "HTTP/1.0 200 OK\r\nContent-Length: 1234 \t\r\n\r\n", 200, 1234, "", ""},
        {"agreeing lines", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nCONTENT-LENGTH: 005\r\n\r\n", 200, 5, "",
         ""},
        {"none", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", 200, 0, "", ""},
        {"cookie and location",
         "HTTP/1.0 200 OK\r\nset-cookie: id=1; path=/\r\nLocation: http://h.invalid/x y\r\n\r\n", 200, 0,
         "id=1; path=/", "http://h.invalid/x y"},
        {"cookie with a CR inside is dropped", "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\rX-Evil: 1\r\n\r\n", 200,
         0, "", ""},
        {"no reason phrase", "HTTP/1.0 204\r\n\r\n", 204, 0, "", ""},
        {"code not a number", "HTTP/1.0 abc OK\r\n\r\n", 0, 0, "", ""},
        {"code beyond 16 bits", "HTTP/1.0 65736 OK\r\n\r\n", 0, 0, "", ""},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer One({Answer(Case.Head + "the body")});
        C->FLocation.clear();
        // HEAD: the announced lengths describe no body, so the short one sent is no cut transfer,
        // and one beyond the 32-bit counters is only a large resource.
        C->Head(Url(One));
        EXPECT_EQ(C->ReplyCode, Case.Code);
        EXPECT_EQ(C->TotalBytes, Case.Total);
        EXPECT_EQ(C->Header, Case.Head);
        EXPECT_EQ(C->Body, "the body");
        EXPECT_EQ(C->FSetCookie, Case.Cookie);
        EXPECT_EQ(C->FLocation, Case.Location);
        EXPECT_EQ(C->HeaderInfo->Cookie, "");  // only redirect answers set it
    }
}

// A length that is not one plain number would turn off the check that the body is complete, and
// one the 32-bit counter cannot reach could never be met: such an answer is refused at its head,
// before a body file is made. A length that is met ends the body there.
TEST_F(HttpClientTest, ContentLengthIsReadStrictly) {
    using namespace std::string_literals;
    const std::string Invalid = "Invalid Content-Length in the response";
    const std::string Conflicting = "Conflicting Content-Length values in the response";
    const std::string Beyond = "Content-Length beyond 2147483647 bytes";
    struct TCase {
        const char* Name;
        std::string Lines;
        std::string Message;
        bool Head = false;
    } Cases[] = {
        {"a minus sign", "Content-Length: -8\r\n", Invalid},
        {"a plus sign", "Content-Length: +8\r\n", Invalid},
        {"letters after the digits", "Content-Length: 8x\r\n", Invalid},
        {"two numbers", "Content-Length: 8 8\r\n", Invalid},
        {"a list", "Content-Length: 8,8\r\n", Invalid},
        {"a list with a blank", "Content-Length: 8, 8\r\n", Invalid},
        {"hexadecimal", "Content-Length: 0x8\r\n", Invalid},
        {"no digits", "Content-Length: many\r\n", Invalid},
        {"no value", "Content-Length: \r\n", Invalid},
        {"a NUL after the digits", "Content-Length: 8\0\r\n"s, Invalid},
        {"a minus sign, answering HEAD", "Content-Length: -8\r\n", Invalid, true},
        {"disagreeing lines", "Content-Length: 8\r\nCONTENT-LENGTH: 9\r\n", Conflicting},
        {"disagreeing after agreeing", "Content-Length: 8\r\ncontent-length: 8\r\nContent-Length: 80\r\n",
         Conflicting},
        {"disagreeing, answering HEAD", "Content-Length: 8\r\nContent-Length: 9\r\n", Conflicting, true},
        {"one more than the counter holds", "Content-Length: 2147483648\r\n", Beyond},
        {"three thousand million", "Content-Length: 3000000000\r\n", Beyond},
        {"forty digits", "Content-Length: " + std::string(40, '9') + "\r\n", Beyond},
        {"beyond 32 bits, 100 when cut to them", "Content-Length: 4294967396\r\n", Beyond},
        {"two to the 63rd", "Content-Length: 9223372036854775808\r\n", Beyond},
        {"one that cut to 32 bits is the one before it",
         "Content-Length: 8\r\nContent-Length: 4294967304\r\n", Conflicting},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\n" + Case.Lines + "\r\nthe body and more")});
        C->InputFileMode = true;
        C->Body = File("target.bin");
        bool Succeeded = false;
        C->OnSuccess = [&](CmdType) { Succeeded = true; };
        EXPECT_EQ(Thrown([&] { Case.Head ? C->Head(Url(S)) : C->Get(Url(S)); }), Case.Message);
        EXPECT_FALSE(Succeeded);
        EXPECT_FALSE(std::filesystem::exists(C->Body));
        EXPECT_FALSE(C->Connected);
        C->OnSuccess = nullptr;
    }

    struct TGood {
        const char* Name;
        std::string Lines;
        int32_t Total;
        std::string Stored;
        std::string Message;
    } Good[] = {
        {"blanks and tabs around", "Content-Length: \t 8 \t\r\n", 8, "the body", ""},
        {"leading zeros", "Content-Length: 0008\r\n", 8, "the body", ""},
        {"agreeing lines", "Content-Length: 8\r\ncontent-length: 08\r\n", 8, "the body", ""},
        {"zero", "Content-Length: 0\r\n", 0, "", ""},
        {"the largest the counter holds", "Content-Length: 2147483647\r\n", 2147483647, "the body and more",
         "Connection closed after 17 of 2147483647 announced body bytes"},
    };
    for (auto& Case : Good) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\n" + Case.Lines + "\r\nthe body and more")});
        C->InputFileMode = true;
        C->Body = File("target.bin");
        EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), Case.Message);
        EXPECT_EQ(C->TotalBytes, Case.Total);
        EXPECT_EQ(ReadFile(C->Body), Case.Stored);
        EXPECT_EQ(C->ReceivedBytes, static_cast<int32_t>(Case.Stored.size()));
    }
}

TEST_F(HttpClientTest, HeadFileIsByteIdenticalAndTextHeadReplacesOldValue) {
    const std::string Head = "HTTP/1.0 200 OK\r\nServer: odd\n X: folded\r\nContent-Length: 3\r\n\r\n";
    TLoopbackServer S({Answer(Head + "abc")});
    C->OutputFileMode = true;
    C->InputFileMode = true;
    C->Header = File("head.txt");
    C->Body = File("body.bin");
    WriteFile(C->Header, "old content that must go, longer than the head itself .........................");
    C->Get(Url(S));
    EXPECT_EQ(ReadFile(File("head.txt")), Head);
    EXPECT_EQ(ReadFile(File("body.bin")), "abc");
    EXPECT_EQ(C->Header, File("head.txt"));

    C->OutputFileMode = false;
    C->InputFileMode = false;
    C->Header = "Head.txt";
    C->Get(Url(S));
    EXPECT_EQ(C->Header, Head);
    EXPECT_EQ(C->Body, "abc");
}

TEST_F(HttpClientTest, HeadFileNeverWritesThroughALinkPlantedAtItsName) {
    const std::string Head = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n";
    TLoopbackServer S({Answer(Head + "abc")});
    const std::string Victim = File("victim.txt");
    WriteFile(Victim, "victim");
    std::error_code Ec;
    std::filesystem::create_symlink(PathOf(Victim), PathOf(File("head.txt")), Ec);
    if (Ec) GTEST_SKIP() << "this system makes no symbolic link here: " << Ec.message();
    C->OutputFileMode = true;
    C->Header = File("head.txt");
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Cannot create file " + C->Header);
    EXPECT_EQ(ReadFile(Victim), "victim");
    EXPECT_TRUE(std::filesystem::is_symlink(PathOf(File("head.txt"))));
    C->OutputFileMode = false;
}

// ---- statuses and events ---------------------------------------------------------------

TEST_F(HttpClientTest, StatusDecisionsAndEvents) {
    struct TCase {
        const char* Name;
        std::string Reply;
        int16_t Code;
        std::string Events;
    } Cases[] = {
        {"200", "HTTP/1.0 200 OK\r\n\r\nok", 200, "send success completed"},
        {"404", "HTTP/1.0 404 Not Found\r\n\r\nnot here", 404, "send failure"},
        {"500", "HTTP/1.0 500 Oops\r\n\r\nbroken", 500, "send failure"},
        {"401", "HTTP/1.0 401 Who\r\n\r\nlogin", 401, "send failure auth"},
        {"closes at once", "", 0, "send success completed"},
        {"299", "HTTP/1.0 299 Odd\r\n\r\nodd", 299, "send"},
        {"304", "HTTP/1.0 304 Not Modified\r\nLocation: /other\r\n\r\n", 304, "send redirect"},
        {"305", "HTTP/1.0 305 Use Proxy\r\nLocation: /other\r\n\r\nproxy", 305, "send redirect"},
        {"306", "HTTP/1.0 306 Unused\r\nLocation: /other\r\n\r\nunused", 306, "send redirect"},
        {"309", "HTTP/1.0 309 Odd\r\nLocation: /other\r\n\r\nodd", 309, "send redirect"},
        {"398", "HTTP/1.0 398 Odd\r\nLocation: /other\r\n\r\nodd", 398, "send redirect"},
        {"399", "HTTP/1.0 399 Odd\r\nLocation: /other\r\n\r\nodd", 399, "send"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S(
            {Case.Reply.empty() ? TScript{TStep::ReadRequest(), TStep::Close()} : Answer(Case.Reply)});
        auto P = std::make_unique<TProbe>(nullptr);
        P->TimeOut = 5000;
        P->ReportLevel = 2;
        P->InputFileMode = true;
        P->Body = File(std::string(Case.Name) + ".bin");
        std::string Events;
        auto Add = [&](const char* E) { Events += Events.empty() ? E : std::string(" ") + E; };
        P->OnAboutToSend = [&](TObject*) {
            EXPECT_EQ(S.Connections(), 0);
            Add("send");
        };
        P->OnSuccess = [&](CmdType Cmd) {
            EXPECT_EQ(Cmd, cmdGet);
            Add("success");
        };
        P->OnFailure = [&](CmdType Cmd) {
            EXPECT_EQ(Cmd, cmdGet);
            Add("failure");
        };
        P->OnStatus = [&](TComponent*, const std::string& T) {
            if (T == "Transaction Completed") Add("completed");
        };
        P->OnRedirect = [&](bool&) { Add("redirect"); };
        P->OnAuthenticationNeeded = [&](TObject*) {
            EXPECT_FALSE(P->Connected);
            Add("auth");
        };
        const std::string Before = Url(S, "/start");
        P->Get(Before);
        S.Stop();
        EXPECT_EQ(Events, Case.Events);
        EXPECT_EQ(P->ReplyCode, Case.Code);
        EXPECT_EQ(S.Connections(), 1);  // none of these is followed
        EXPECT_EQ(P->FURL, Before);
        const size_t BodyAt = Case.Reply.find("\r\n\r\n");
        EXPECT_EQ(ReadFile(P->Body), BodyAt == std::string::npos ? "" : Case.Reply.substr(BodyAt + 4));
        EXPECT_TRUE(std::filesystem::exists(P->Body));
        EXPECT_EQ(P->Header, BodyAt == std::string::npos ? "" : Case.Reply.substr(0, BodyAt + 4));
    }
}

TEST_F(HttpClientTest, HeadRequestStillReadsUntilClose) {
    TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\n")});
    C->Body = "stale";
    C->Head(Url(S, "/h"));
    S.Stop();
    EXPECT_EQ(S.Received(0).substr(0, 20), "HEAD /h HTTP/1.0\r\nHo");
    EXPECT_EQ(C->TotalBytes, 99);
    EXPECT_EQ(C->Body, "");
}

}  // namespace

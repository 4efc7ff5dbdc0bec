// THttpClient against a scripted loopback server that records the exact request bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "net/http/HttpClient.h"
#include "tests/net/http/HttpProbe.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestKit.h"

using namespace varkelo::test;

namespace {

const std::string Accept1 = "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n";
const std::string Accept2 = "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n";
const std::string ContentType = "Content-type: application/x-www-form-urlencoded\r\n";
const std::string Ok = "HTTP/1.0 200 OK\r\n\r\n";

// A head of exactly Total bytes (at least 200): the status line, filler lines, a length of 4
// and the empty line.
std::string HeadOfSize(size_t Total) {
    const std::string Last = "Content-Length: 4\r\n\r\n";
    std::string Head = "HTTP/1.0 200 OK\r\n";
    auto Filler = [](int I, size_t Size) {
        std::string L = "X-Filler-" + std::to_string(I) + ": ";
        return L + std::string(Size - L.size() - 2, 'f') + "\r\n";
    };
    int I = 0;
    while (Total - Head.size() - Last.size() >= 120) Head += Filler(I++, 60);
    if (const size_t Left = Total - Head.size() - Last.size(); Left > 0) Head += Filler(I, Left);
    return Head + Last;
}

// The Host line for a request to S, whose port is never 80.
std::string HostLine(const TLoopbackServer& S) {
    return "Host: 127.0.0.1:" + std::to_string(S.Port()) + "\r\n";
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        C = std::make_unique<TProbe>(nullptr);
        C->TimeOut = 5000;
    }
    void TearDown() override { C.reset(); }
    std::string File(const std::string& Name) const { return Temp.File(Name); }

    // Declared first, so that it outlives the client.
    TTempDir Temp{"varkelo-http"};
    std::unique_ptr<TProbe> C;
};

// ---- the updater's road ------------------------------------------------------------

TEST_F(HttpClientTest, UpdaterGetSendsExactBytesAndStoresBodyInFile) {
    const std::string Body(200000, 'x');
    TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + Body)});
    C->TimeOut = 3600000;
    C->InputFileMode = true;
    C->OutputFileMode = false;
    C->ReportLevel = 2;
    C->Body = File("Varkelo.exe");
    std::vector<std::string> Status;
    C->OnStatus = [&](TComponent*, const std::string& T) { Status.push_back(T); };
    std::vector<int32_t> Seen;
    C->OnPacketRecvd = [&](TObject*) {
        Seen.push_back(C->ReceivedBytes);
        // The body grows in a fresh file of the capture's own beside the target, which takes the
        // target's name only at the end.
        const std::vector<std::string> Entries = EntriesIn(Temp.Path());
        ASSERT_EQ(Entries.size(), 1u);
        EXPECT_NE(Entries[0], "Varkelo.exe");
        EXPECT_EQ(std::filesystem::file_size(File(Entries[0])), uintmax_t(C->ReceivedBytes));
        EXPECT_EQ(C->TotalBytes, 200000);
    };

    C->Get(Url(S, "/downloads/products/Varkelo.exe"));
    S.Stop();

    EXPECT_EQ(S.Received(0), "GET /downloads/products/Varkelo.exe HTTP/1.0\r\n" + HostLine(S) + Accept1 +
                                 Accept2 + ContentType + "\r\n");
    EXPECT_EQ(C->ReplyCode, 200);
    EXPECT_EQ(C->TotalBytes, 200000);
    EXPECT_EQ(C->Header, "HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n");
    EXPECT_EQ(ReadFile(C->Body), Body);
    EXPECT_EQ(EntriesIn(Temp.Path()), std::vector<std::string>{"Varkelo.exe"});
    ASSERT_FALSE(Seen.empty());
    EXPECT_EQ(Seen.back(), 200000);
    EXPECT_EQ(Status, std::vector<std::string>{"Transaction Completed"});
    EXPECT_FALSE(C->Connected);
}

// ---- request bytes of every kind ---------------------------------------------------

struct TKindCase {
    const char* Name;
    std::function<void(THttpClient&, const std::string& URL)> Call;
    std::string Verb;
    std::string Extra;  // lines after Content-type
    std::string Body;
};

std::vector<TKindCase> KindCases() {
    return {
        {"Get", [](THttpClient& C, const std::string& U) { C.Get(U); }, "GET", "", ""},
        {"Options", [](THttpClient& C, const std::string& U) { C.Options(U); }, "OPTIONS", "", ""},
        {"Head", [](THttpClient& C, const std::string& U) { C.Head(U); }, "HEAD", "", ""},
        {"Delete", [](THttpClient& C, const std::string& U) { C.Delete(U); }, "DELETE", "", ""},
        {"Copy", [](THttpClient& C, const std::string& U) { C.Copy(U, "/p/copy"); }, "COPY",
         "URI-header: /p/copy\r\n", ""},
        {"CopyEmptyTarget", [](THttpClient& C, const std::string& U) { C.Copy(U, ""); }, "COPY",
         "URI-header: \r\n", ""},
        {"Move", [](THttpClient& C, const std::string& U) { C.Move(U, "/p/moved"); }, "MOVE",
         "URI-header: /p/moved\r\n", ""},
        {"Link", [](THttpClient& C, const std::string& U) { C.Link(U, "</p/l>; rel=next"); }, "LINK",
         "Link: </p/l>; rel=next\r\n", ""},
        {"Unlink", [](THttpClient& C, const std::string& U) { C.Unlink(U, "</p/l>"); }, "UNLINK",
         "Link: </p/l>\r\n", ""},
        {"PostEncoded", [](THttpClient& C, const std::string& U) { C.Post(U, "a=b"); }, "POST",
         "Content-Length: 5\r\n", "a%3Db"},
        {"Put", [](THttpClient& C, const std::string& U) { C.Put(U, "a=b c"); }, "PUT",
         "Content-Length: 5\r\n", "a=b c"},
        {"PutWithNul", [](THttpClient& C, const std::string& U) { C.Put(U, std::string("a\0b", 3)); }, "PUT",
         "Content-Length: 3\r\n", std::string("a\0b", 3)},
        {"PutEmpty", [](THttpClient& C, const std::string& U) { C.Put(U, ""); }, "PUT",
         "Content-Length: 0\r\n", ""},
        {"Patch", [](THttpClient& C, const std::string& U) { C.Patch(U, "p=1"); }, "PATCH",
         "Content-Length: 3\r\n", "p=1"},
        {"Trace", [](THttpClient& C, const std::string& U) { C.Trace(U, "t"); }, "TRACE",
         "Content-Length: 1\r\n", "t"},
        {"SendData", [](THttpClient& C, const std::string& U) { C.SendData(U, "x=1 y"); }, "POST",
         "Content-Length: 5\r\n", "x=1 y"},
    };
}

TEST_F(HttpClientTest, RequestBytesOfEveryKindWithoutProxy) {
    const auto Cases = KindCases();
    TLoopbackServer S({Answer(Ok)});
    for (size_t I = 0; I < Cases.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        Cases[I].Call(*C, Url(S, "/p/q"));
        ASSERT_TRUE(S.WaitFinished(int(I), 5000));
        EXPECT_EQ(S.Received(int(I)), Cases[I].Verb + " /p/q HTTP/1.0\r\n" + HostLine(S) + Accept1 + Accept2 +
                                          ContentType + Cases[I].Extra + "\r\n" + Cases[I].Body);
    }
}

TEST_F(HttpClientTest, RequestBytesOfEveryKindThroughProxy) {
    const auto Cases = KindCases();
    TLoopbackServer S({Answer(Ok)});
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    const std::string U = "http://origin.example.invalid/p/q";
    for (size_t I = 0; I < Cases.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        Cases[I].Call(*C, U);
        ASSERT_TRUE(S.WaitFinished(int(I), 5000));
        EXPECT_EQ(S.Received(int(I)),
                  Cases[I].Verb + " " + U +
                      " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nHost: origin.example.invalid\r\n" +
                      Accept1 + Accept2 + ContentType + Cases[I].Extra + "\r\n" + Cases[I].Body);
        EXPECT_EQ(C->Host, "origin.example.invalid");
    }
}

TEST_F(HttpClientTest, BodyFromFileInOutputFileMode) {
    const std::string Data = std::string("bin\0ary\r\n", 9) + std::string(70000, 'z');
    WriteFile(File("send.bin"), Data);
    TLoopbackServer S({Answer(Ok)});
    C->OutputFileMode = true;
    C->Header = File("head.txt");
    C->Post(Url(S), File("send.bin"));  // a file name: never URL-encoded
    S.Stop();
    EXPECT_EQ(S.Received(0), "POST / HTTP/1.0\r\n" + HostLine(S) + Accept1 + Accept2 + ContentType +
                                 "Content-Length: 70009\r\n\r\n" + Data);

    // Link and Unlink announce no body, so no file "Send.dat" is needed for them.
    TLoopbackServer S2({Answer(Ok)});
    C->Link(Url(S2), "<x>");
    S2.Stop();
    EXPECT_EQ(S2.Received(0),
              "LINK / HTTP/1.0\r\n" + HostLine(S2) + Accept1 + Accept2 + ContentType + "Link: <x>\r\n\r\n");
}

TEST_F(HttpClientTest, FailuresBeforeConnectingSendNothing) {
    TLoopbackServer S({Answer(Ok)});
    struct TCase {
        const char* Name;
        std::function<void()> Call;
        std::string Message;
    } Cases[] = {
        {"empty URL", [&] { C->Get(""); }, "Empty URL"},
        {"https", [&] { C->Get("https://127.0.0.1:" + std::to_string(S.Port()) + "/"); },
         "HTTP Secure Socket is not supported"},
        {"port not a number", [&] { C->Get("http://127.0.0.1:8o/"); }, "'8o' is not a valid integer value"},
        {"line break in URL", [&] { C->Get(Url(S, "/a\r\nX-Injected: 1")); },
         "Header line holds a line break or NUL byte"},
        {"line break in cookie",
         [&] {
             C->HeaderInfo->Cookie = "a=1\r\nX-Injected: 1";
             C->Get(Url(S));
         },
         "Header line holds a line break or NUL byte"},
        {"missing body file",
         [&] {
             C->HeaderInfo->Cookie.clear();
             C->OutputFileMode = true;
             C->Put(Url(S), File("absent.dat"));
         },
         "Cannot open file " + File("absent.dat")},
        {"OnAboutToSend throws",
         [&] {
             C->OutputFileMode = false;
             C->OnAboutToSend = [](TObject*) { throw Exception("stop here"); };
             C->Get(Url(S));
         },
         "stop here"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Thrown(Case.Call), Case.Message);
    }
    S.Stop();
    EXPECT_EQ(S.Connections(), 0);
}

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

// ---- ParseURL ----------------------------------------------------------------------

TEST_F(HttpClientTest, ParseUrlShapes) {
    const std::string Long(300, 'p');
    struct TCase {
        std::string URL;
        int32_t PortBefore;
        std::string Host, Path, URLAfter;
        int32_t Port;
        std::string Error;
    } Cases[] = {
        {"http://name", 0, "name", "/", "http://name/", 80, ""},
        {"http://name:8080/a/b", 0, "name", "/a/b", "http://name:8080/a/b", 8080, ""},
        {"http://name/", 0, "name", "/", "http://name/", 80, ""},
        {"name/a/b", 0, "name", "/a/b", "name/a/b", 80, ""},
        {"name/a/b", 8080, "name", "/a/b", "name/a/b", 8080, ""},
        {"/rooted/x", 81, "prev", "/rooted/x", "/rooted/x", 81, ""},
        {"/rooted?t=1:2", 81, "prev", "/rooted?t=1:2", "/rooted?t=1:2", 81, ""},
        {"name", 0, "name", "/", "name/", 80, ""},
        {"ftp://files/pub", 0, "files", "/pub", "ftp://files/pub", 21, ""},
        {"gopher://g/", 0, "g", "/", "gopher://g/", 70, ""},
        {"HTTP://Mixed/", 99, "Mixed", "/", "HTTP://Mixed/", 80, ""},
        {"http://name/" + Long, 0, "name", ("/" + Long).substr(0, 256), "http://name/" + Long, 80, ""},
        {"", 0, "prev", "", "", 0, "Empty URL"},
        {"https://secure/", 0, "prev", "", "https://secure/", 80, "HTTP Secure Socket is not supported"},
        {"http://name:x1/", 0, "prev", "/", "http://name:x1/", 80, "'x1' is not a valid integer value"},
        {"http://name:/", 0, "prev", "/", "http://name:/", 80, "'' is not a valid integer value"},
        {"http://name:70000/", 0, "prev", "/", "http://name:70000/", 80, "Range check error"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.URL.substr(0, 40));
        C->Host = "prev";
        C->Port = Case.PortBefore;
        C->FPath.clear();
        C->FURL = Case.URL;
        EXPECT_EQ(Thrown([&] { C->ParseURL(); }), Case.Error);
        EXPECT_EQ(C->Host, Case.Host);
        EXPECT_EQ(C->Port, Case.Port);
        if (Case.Error.empty()) {
            EXPECT_EQ(C->FPath, Case.Path);
            EXPECT_EQ(C->FURL, Case.URLAfter);
        }
    }
}

TEST_F(HttpClientTest, LongPathIsCutWithoutProxyAndWholeThroughProxy) {
    const std::string U = "http://name/" + std::string(300, 'p');
    C->FURL = U;
    C->ParseURL();
    C->BuildRequestHeader();
    EXPECT_EQ(C->FRequestHeader->Get(0), "GET /" + std::string(255, 'p') + " HTTP/1.0");
    C->Proxy = "127.0.0.1";
    C->BuildRequestHeader();
    EXPECT_EQ(C->FRequestHeader->Get(0), "GET " + U + " HTTP/1.0");
    EXPECT_EQ(C->FRequestHeader->Get(1), "Proxy-Connection: Keep-Alive");
    EXPECT_EQ(C->FRequestHeader->Get(2), "Host: name");
}

// The Host line names the port whenever it is not the one the scheme implies, so that a server
// that builds an absolute Location from it sends the next request to the right place.
TEST_F(HttpClientTest, HostLineNamesThePortUnlessTheSchemeImpliesIt) {
    // Port 80 cannot be served here: these are composed only.
    struct TComposed {
        std::string URL, Host;
    } Composed[] = {
        {"http://download.varkelo.com/downloads/products/Varkelo.exe", "Host: download.varkelo.com"},
        {"http://name:80/x", "Host: name"},
        {"http://name:8080/x", "Host: name:8080"},
        {"ftp://files/pub", "Host: files"},
        {"ftp://files:2121/pub", "Host: files:2121"},
        {"ftp://files:80/pub", "Host: files:80"},
        {"gopher://g/", "Host: g"},
    };
    for (auto& Case : Composed) {
        SCOPED_TRACE(Case.URL);
        C->Port = 0;
        C->FURL = Case.URL;
        C->ParseURL();
        C->BuildRequestHeader();
        EXPECT_EQ(C->FRequestHeader->Get(1), Case.Host);
    }
    // The updater's own request, whose URL names no port, is unchanged to the byte.
    C->FURL = Composed[0].URL;
    C->ParseURL();
    C->BuildRequestHeader();
    EXPECT_EQ(C->FRequestHeader->Text(),
              "GET /downloads/products/Varkelo.exe HTTP/1.0\r\nHost: download.varkelo.com\r\n" + Accept1 +
                  Accept2 + ContentType);

    // On the wire: straight to a server on a port of its own, then through a proxy.
    TLoopbackServer S({Answer(Ok)});
    C->Get(Url(S, "/direct"));
    ASSERT_TRUE(S.WaitFinished(0, 5000));
    EXPECT_EQ(S.Received(0), "GET /direct HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(S.Port()) + "\r\n" +
                                 Accept1 + Accept2 + ContentType + "\r\n");
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    struct TProxied {
        std::string URL, Host;
    } Proxied[] = {
        {"http://origin.example.invalid:8080/p", "Host: origin.example.invalid:8080\r\n"},
        {"http://origin.example.invalid/p", "Host: origin.example.invalid\r\n"},
        {"http://origin.example.invalid:80/p", "Host: origin.example.invalid\r\n"},
    };
    int I = 1;
    for (auto& Case : Proxied) {
        SCOPED_TRACE(Case.URL);
        C->Get(Case.URL);
        ASSERT_TRUE(S.WaitFinished(I, 5000));
        EXPECT_EQ(S.Received(I++), "GET " + Case.URL + " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n" +
                                       Case.Host + Accept1 + Accept2 + ContentType + "\r\n");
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
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\n" + Case.Lines + "\r\nthe body and more")});
        C->InputFileMode = true;
        C->Body = File("target.bin");
        EXPECT_EQ(Thrown([&] { Case.Head ? C->Head(Url(S)) : C->Get(Url(S)); }), Case.Message);
        EXPECT_FALSE(std::filesystem::exists(C->Body));
        EXPECT_FALSE(C->Connected);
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

// ---- redirects -------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsFollowAbsoluteRootedBareAndMissingLocations) {
    TLoopbackServer Other({Answer("HTTP/1.0 200 OK\r\n\r\nfrom other")});
    struct TCase {
        const char* Name;
        std::string Redirect;  // the first answer
        std::string SecondLine;
        bool ToOther;
    } Cases[] = {
        {"301 absolute", "HTTP/1.0 301 Moved\r\nLocation: " + Url(Other, "/o/x") + "\r\n\r\nmoved",
         "GET /o/x HTTP/1.0", true},
        {"302 rooted", "HTTP/1.0 302 Found\r\nLocation: /r/y\r\n\r\n", "GET /r/y HTTP/1.0", false},
        {"302 bare name", "HTTP/1.0 302 Found\r\nLocation: file.exe\r\n\r\n", "GET /file.exe HTTP/1.0",
         false},
        {"302 no Location", "HTTP/1.0 302 Found\r\n\r\n", "GET / HTTP/1.0", false},
        {"300 LF alone", "HTTP/1.0 300 Choice\nLocation: /lf\n\n", "GET /lf HTTP/1.0", false},
        {"302 padded", "HTTP/1.0 302 Found\r\nLocation:   /padded \t\r\n\r\n", "GET /padded HTTP/1.0", false},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer(Case.Redirect), Answer("HTTP/1.0 200 OK\r\n\r\nfinal")});
        auto P = std::make_unique<TProbe>(nullptr);
        P->TimeOut = 5000;
        P->InputFileMode = true;
        P->Body = File("target.bin");
        int Redirects = 0;
        P->OnRedirect = [&](bool& Handled) {
            EXPECT_FALSE(Handled);
            ++Redirects;
        };
        const int OtherBefore = Other.Connections();
        P->Get(Url(S, "/first"));
        S.Stop();
        EXPECT_EQ(Redirects, 1);
        EXPECT_EQ(P->ReplyCode, 200);
        if (Case.ToOther) {
            ASSERT_TRUE(Other.WaitFinished(OtherBefore, 5000));
            const std::string R = Other.Received(OtherBefore);
            EXPECT_EQ(R.substr(0, R.find("\r\n")), Case.SecondLine);
            EXPECT_EQ(S.Connections(), 1);
            EXPECT_EQ(ReadFile(P->Body), "from other");
        } else {
            ASSERT_EQ(S.Connections(), 2);
            const std::string R = S.Received(1);
            EXPECT_EQ(R.substr(0, R.find("\r\n")), Case.SecondLine);
            EXPECT_EQ(R.substr(R.find("\r\n") + 2, HostLine(S).size()), HostLine(S));
            EXPECT_EQ(ReadFile(P->Body), "final");  // the redirect's own body was replaced
        }
    }
}

TEST_F(HttpClientTest, MissingLocationReusesTheLastOneReceived) {
    TLoopbackServer S({Answer("HTTP/1.0 302 Found\r\nLocation: /remembered\r\n\r\n"), Answer(Ok),
                       Answer("HTTP/1.0 302 Found\r\n\r\n"), Answer(Ok)});
    C->Get(Url(S, "/a"));
    C->Get(Url(S, "/b"));
    S.Stop();
    ASSERT_EQ(S.Connections(), 4);
    EXPECT_EQ(S.Received(3).substr(0, 26), "GET /remembered HTTP/1.0\r\n");
}

// 303, 307 and 308 lead on like 301 and 302 for GET and HEAD: to an absolute, a rooted or a
// bare Location, with the redirect's cookie and OnRedirect, each in an exchange of its own.
TEST_F(HttpClientTest, RedirectsThrough303And307And308ForGetAndHead) {
    for (const std::string Verb : {"GET", "HEAD"}) {
        SCOPED_TRACE(Verb);
        TLoopbackServer Other({Answer("HTTP/1.0 308 Permanent Redirect\r\nLocation: d.exe\r\n\r\n"),
                               Answer("HTTP/1.0 200 OK\r\n\r\nfinal")});
        TLoopbackServer S({Answer("HTTP/1.0 303 See Other\r\nLocation: /b\r\nContent-Length: 3\r\n\r\nsee"),
                           Answer("HTTP/1.0 307 Temporary Redirect\r\nSet-Cookie: t=7\r\nLocation: " +
                                  Url(Other, "/c") + "\r\n\r\n")});
        auto P = std::make_unique<TProbe>(nullptr);
        P->TimeOut = 5000;
        std::vector<int> Redirects;
        P->OnRedirect = [&](bool& Handled) {
            EXPECT_FALSE(Handled);
            EXPECT_FALSE(P->Connected);
            Redirects.push_back(P->ReplyCode);
        };
        if (Verb == "GET")
            P->Get(Url(S, "/a"));
        else
            P->Head(Url(S, "/a"));
        S.Stop();
        Other.Stop();
        EXPECT_EQ(Redirects, (std::vector<int>{303, 307, 308}));
        EXPECT_EQ(P->ReplyCode, 200);
        EXPECT_EQ(P->Body, "final");
        ASSERT_EQ(S.Connections(), 2);
        ASSERT_EQ(Other.Connections(), 2);
        auto FirstLine = [](const std::string& R) { return R.substr(0, R.find("\r\n")); };
        EXPECT_EQ(FirstLine(S.Received(1)), Verb + " /b HTTP/1.0");
        EXPECT_EQ(FirstLine(Other.Received(0)), Verb + " /c HTTP/1.0");
        EXPECT_NE(Other.Received(0).find("\r\nCookie: t=7\r\n"), std::string::npos);
        EXPECT_EQ(Other.Received(1), Verb + " /d.exe HTTP/1.0\r\n" + HostLine(Other) + Accept1 + Accept2 +
                                         "Cookie: t=7\r\n" + ContentType + "\r\n");
    }
}

// For every other kind, 303, 307 and 308 end the request as they did: a 307 or 308 must not turn
// a POST into a GET, and a body is not sent on to a new place unasked. OnRedirect still comes.
TEST_F(HttpClientTest, RedirectsThrough303And307And308EndEveryOtherKind) {
    const auto Kinds = KindCases();
    for (const std::string Status : {"303 See Other", "307 Temporary Redirect", "308 Permanent Redirect"}) {
        for (auto& Kind : Kinds) {
            SCOPED_TRACE(Status + " " + Kind.Name);
            const bool Follows = Kind.Verb == "GET" || Kind.Verb == "HEAD";
            TLoopbackServer S(
                {Answer("HTTP/1.0 " + Status + "\r\nLocation: /moved\r\n\r\n"), Answer(Ok + "moved here")});
            int Redirects = 0;
            C->OnRedirect = [&](bool&) { ++Redirects; };
            const std::string Start = Url(S, "/p/q");
            Kind.Call(*C, Start);
            S.Stop();
            EXPECT_EQ(Redirects, 1);
            ASSERT_EQ(S.Connections(), Follows ? 2 : 1);
            if (Follows) {
                const std::string Line = Kind.Verb + " /moved HTTP/1.0\r\n";
                EXPECT_EQ(S.Received(1).substr(0, Line.size()), Line);
                EXPECT_EQ(C->ReplyCode, 200);
            } else {
                EXPECT_EQ(C->ReplyCode, std::stoi(Status));
                EXPECT_EQ(C->FURL, Start);
                EXPECT_EQ(C->Body, "");
            }
        }
    }
}

TEST_F(HttpClientTest, RedirectCookiesAndHandledStop) {
    TLoopbackServer S(
        {Answer("HTTP/1.0 302 Found\r\nSet-Cookie: s=1; path=/; HttpOnly\r\nLocation: /next\r\n\r\n"),
         Answer("HTTP/1.0 200 OK\r\nSet-Cookie: t=2\r\n\r\n")});
    C->Get(Url(S, "/login"));
    S.Stop();
    ASSERT_EQ(S.Connections(), 2);
    EXPECT_EQ(S.Received(0).find("Cookie:"), std::string::npos);
    EXPECT_NE(S.Received(1).find("\r\nCookie: s=1; path=/; HttpOnly\r\n"), std::string::npos);
    EXPECT_EQ(C->HeaderInfo->Cookie, "s=1; path=/; HttpOnly");  // the 200's cookie is not taken

    TLoopbackServer S2({Answer("HTTP/1.0 301 Moved\r\nLocation: /never\r\n\r\n")});
    C->OnRedirect = [](bool& Handled) { Handled = true; };
    C->Get(Url(S2, "/x"));
    S2.Stop();
    EXPECT_EQ(S2.Connections(), 1);
    EXPECT_EQ(C->ReplyCode, 301);
    EXPECT_EQ(C->FURL, "/never");
}

TEST_F(HttpClientTest, HostileRedirectsEnd) {
    struct TCase {
        const char* Name;
        std::string Reply;
        int Connections;
        std::string Message;
    } Cases[] = {
        {"cycle", "HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n", THttpClient::MaxExchanges,
         "Too many redirects: gave up after 20 exchanges"},
        {"307 cycle", "HTTP/1.0 307 Temporary Redirect\r\nLocation: /loop\r\n\r\n", THttpClient::MaxExchanges,
         "Too many redirects: gave up after 20 exchanges"},
        {"303 with a CR injection", "HTTP/1.0 303 See Other\r\nLocation: /a\rX-Injected: 1\r\n\r\n", 1,
         "Redirect location holds a control character"},
        {"308 to ftp", "HTTP/1.0 308 Permanent Redirect\r\nLocation: ftp://127.0.0.1/pub\r\n\r\n", 1,
         "Redirect to an unsupported scheme"},
        {"CR injection", "HTTP/1.0 302 Found\r\nLocation: /a\rX-Injected: 1\r\n\r\n", 1,
         "Redirect location holds a control character"},
        {"ftp", "HTTP/1.0 301 Moved\r\nLocation: ftp://127.0.0.1/pub\r\n\r\n", 1,
         "Redirect to an unsupported scheme"},
        {"file", "HTTP/1.0 301 Moved\r\nLocation: file:///etc/passwd\r\n\r\n", 1,
         "Redirect to an unsupported scheme"},
        {"https", "HTTP/1.0 301 Moved\r\nLocation: https://127.0.0.1/\r\n\r\n", 1,
         "HTTP Secure Socket is not supported"},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLoopbackServer S({Answer(Case.Reply)});
        C->HeaderInfo->Cookie.clear();
        EXPECT_EQ(Thrown([&] { C->Get(Url(S, "/start")); }), Case.Message);
        S.Stop();
        EXPECT_EQ(S.Connections(), Case.Connections);
        EXPECT_FALSE(C->Connected);
    }
}

// ---- failures inside the exchange ---------------------------------------------------------

TEST_F(HttpClientTest, TimeOutWhileReadingTheHead) {
    TLoopbackServer S(
        {{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\nServer: slow"), TStep::Hold()}});
    C->TimeOut = 1000;
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Socket readln aborted");
    const double Took = SecondsSince(T0);
    EXPECT_GE(Took, 0.8);
    EXPECT_LE(Took, 3.0);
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
    C->TimeOut = 1000;
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Socket readln aborted");
    const double Took = SecondsSince(T0);
    EXPECT_GE(Took, 0.8);
    EXPECT_LE(Took, 3.0);
    EXPECT_EQ(C->TimeOut, 1000);
}

TEST_F(HttpClientTest, TimeOutWhileStoringTheBody) {
    for (bool ToFile : {true, false}) {
        SCOPED_TRACE(ToFile ? "file" : "text");
        TLoopbackServer S(
            {{TStep::ReadRequest(), TStep::Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart"),
              TStep::Hold()}});
        C->TimeOut = 1000;
        C->InputFileMode = ToFile;
        C->Body = ToFile ? File("partial.bin") : "";
        const auto T0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), ToFile ? "Socket send aborted" : "Socket capture aborted");
        const double Took = SecondsSince(T0);
        EXPECT_GE(Took, 0.8);
        EXPECT_LE(Took, 3.0);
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

TEST_F(HttpClientTest, FtpUrlThroughProxyIsAnHttpRequestForTheWholeUrl) {
    TLoopbackServer S({Answer(Ok)});
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    C->Get("ftp://files.example.invalid/pub/x.txt");
    S.Stop();
    EXPECT_EQ(C->Port, 21);
    EXPECT_EQ(S.Received(0),
              "GET ftp://files.example.invalid/pub/x.txt HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
              "Host: files.example.invalid\r\n" +
                  Accept1 + Accept2 + ContentType + "\r\n");
}

TEST_F(HttpClientTest, OversizedRequestHeadFailsAfterConnectingAndDisconnects) {
    TLoopbackServer S({Answer(Ok)});
    C->HeaderInfo->Cookie = std::string(70000, 'c');
    int Disconnects = 0;
    C->OnDisconnect = [&](TObject*) { ++Disconnects; };
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Range check error");
    S.Stop();
    EXPECT_EQ(Disconnects, 1);
    EXPECT_EQ(S.Received(0), "");  // nothing of the head went out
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

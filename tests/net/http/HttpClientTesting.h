// The fixture of the THttpClient tests: a client with its protected parts in reach, a temporary
// folder, the request lines every request carries and heads made to size.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http/HttpClient.h"
#include "tests/net/http/HttpProbe.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestKit.h"

inline const std::string Accept1 = "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n";
inline const std::string Accept2 =
    "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n";
inline const std::string ContentType = "Content-type: application/x-www-form-urlencoded\r\n";
inline const std::string Ok = "HTTP/1.0 200 OK\r\n\r\n";

// A head of exactly Total bytes (at least 200): the status line, filler lines, a length of 4
// and the empty line.
inline std::string HeadOfSize(size_t Total) {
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
inline std::string HostLine(const varkelo::test::TLoopbackServer& S) {
    return "Host: 127.0.0.1:" + std::to_string(S.Port()) + "\r\n";
}

// Every kind of request the client makes, with the bytes each adds to the head.
struct TKindCase {
    const char* Name;
    std::function<void(THttpClient&, const std::string& URL)> Call;
    std::string Verb;
    std::string Extra;  // lines after Content-type
    std::string Body;
};

inline std::vector<TKindCase> KindCases() {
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

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        C = std::make_unique<TProbe>(nullptr);
        C->TimeOut = 5000;
    }
    void TearDown() override { C.reset(); }
    std::string File(const std::string& Name) const { return Temp.File(Name); }

    // Declared first, so that it outlives the client.
    varkelo::test::TTempDir Temp{"varkelo-http"};
    std::unique_ptr<TProbe> C;
};

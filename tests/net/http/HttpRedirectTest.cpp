// THttpClient following redirects from a scripted loopback server: which it follows, where to,
// with which request, and which end the exchange.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/net/http/HttpClientTesting.h"

using namespace varkelo::test;

namespace {

// ---- redirects -------------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsFollowAbsoluteRootedBareAndMissingLocations) {
    // This server outlives the loop, but only the absolute case leads to it. The other Locations
    // name no host and must come back to the server that sent them.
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
        // Each case needs a new client, because a redirect without a Location falls back on the
        // last one received. With a shared client the "no Location" case would ask for the earlier
        // "file.exe" again instead of "/".
        auto P = std::make_unique<TProbe>(nullptr);
        P->TimeOut = 5000;
        P->InputFileMode = true;
        P->Body = File("target.bin");
        int Redirects = 0;
        // Handled arrives as false, and leaving it so lets the client follow the redirect.
        P->OnRedirect = [&](bool& Handled) {
            EXPECT_FALSE(Handled);
            ++Redirects;
        };
        // Connections are numbered from 0 over the server's whole life, so the count before the
        // Get is the index of the connection this case may add.
        const int OtherBefore = Other.Connections();
        P->Get(Url(S, "/first"));
        S.Stop();
        EXPECT_EQ(Redirects, 1);
        EXPECT_EQ(P->ReplyCode, 200);
        if (Case.ToOther) {
            // Other is still running, unlike S, which was stopped above. Its record is therefore
            // read only after this wait, of at most 5 seconds, has succeeded.
            ASSERT_TRUE(Other.WaitFinished(OtherBefore, 5000));
            const std::string R = Other.Received(OtherBefore);
            EXPECT_EQ(R.substr(0, R.find("\r\n")), Case.SecondLine);
            EXPECT_EQ(S.Connections(), 1);
            EXPECT_EQ(ReadFile(P->Body), "from other");
        } else {
            ASSERT_EQ(S.Connections(), 2);
            const std::string R = S.Received(1);
            EXPECT_EQ(R.substr(0, R.find("\r\n")), Case.SecondLine);
            // The line right after the request line must be the Host line of S, with its port: a
            // relative Location changes the path and nothing else.
            EXPECT_EQ(R.substr(R.find("\r\n") + 2, HostLine(S).size()), HostLine(S));
            EXPECT_EQ(ReadFile(P->Body), "final");  // the redirect's own body was replaced
        }
    }
}

// The client remembers the Location beyond the end of a request, even when a 200 came after it.
// The four answers are used up in order by two calls: the first Get takes 0 and 1, the second
// takes 2 and 3, so "/remembered" is asked for again in connection 3.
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
        // The path is S /a, S /b, Other /c, Other /d.exe, with 303, 307, 308 and then 200. Other
        // is created first because the 307 needs its URL.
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
            // The event comes after the redirect's connection is closed and before the next one
            // opens, while ReplyCode still holds the redirect's own status.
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
        // This holds for HEAD as well: the scripted server sends a body whatever the verb, and the
        // client stores what arrives. The "see" of the 303 must be gone.
        EXPECT_EQ(P->Body, "final");
        ASSERT_EQ(S.Connections(), 2);
        ASSERT_EQ(Other.Connections(), 2);
        auto FirstLine = [](const std::string& R) { return R.substr(0, R.find("\r\n")); };
        EXPECT_EQ(FirstLine(S.Received(1)), Verb + " /b HTTP/1.0");
        EXPECT_EQ(FirstLine(Other.Received(0)), Verb + " /c HTTP/1.0");
        // The cookie that S set goes along to Other, and it stays for the request after that one
        // too.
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
            // The kinds are told apart by verb alone, so a GET or HEAD among them still has to be
            // followed. The second answer of the script is there for those two.
            const bool Follows = Kind.Verb == "GET" || Kind.Verb == "HEAD";
            TLoopbackServer S(
                {Answer("HTTP/1.0 " + Status + "\r\nLocation: /moved\r\n\r\n"), Answer(Ok + "moved here")});
            int Redirects = 0;
            // The handler is set again for each case because it counts in a local variable of this
            // one pass.
            C->OnRedirect = [&](bool&) { ++Redirects; };
            const std::string Start = Url(S, "/p/q");
            Kind.Call(*C, Start);
            S.Stop();
            EXPECT_EQ(Redirects, 1);
            // This must be an ASSERT, since the code below reads connection 1, which exists only
            // if the redirect was followed.
            ASSERT_EQ(S.Connections(), Follows ? 2 : 1);
            if (Follows) {
                const std::string Line = Kind.Verb + " /moved HTTP/1.0\r\n";
                EXPECT_EQ(S.Received(1).substr(0, Line.size()), Line);
                EXPECT_EQ(C->ReplyCode, 200);
            } else {
                // std::stoi stops at the blank, so "303 See Other" gives 303.
                EXPECT_EQ(C->ReplyCode, std::stoi(Status));
                // A redirect that is not followed leaves the URL as the caller gave it; "/moved"
                // must not have replaced it.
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
    // The value is returned whole, attributes included; the client does not take out the "s=1"
    // pair.
    EXPECT_NE(S.Received(1).find("\r\nCookie: s=1; path=/; HttpOnly\r\n"), std::string::npos);
    EXPECT_EQ(C->HeaderInfo->Cookie, "s=1; path=/; HttpOnly");  // the 200's cookie is not taken

    TLoopbackServer S2({Answer("HTTP/1.0 301 Moved\r\nLocation: /never\r\n\r\n")});
    // Setting Handled ends the request without an error: Get returns normally and the 301 stays as
    // its result.
    C->OnRedirect = [](bool& Handled) { Handled = true; };
    C->Get(Url(S2, "/x"));
    S2.Stop();
    EXPECT_EQ(S2.Connections(), 1);
    EXPECT_EQ(C->ReplyCode, 301);
    // By then the Location has already taken the place of the URL, as received and without a host,
    // although nothing was sent to it.
    EXPECT_EQ(C->FURL, "/never");
}

TEST_F(HttpClientTest, HostileRedirectsEnd) {
    struct TCase {
        const char* Name;
        std::string Reply;
        // A count of 1 means that the Location was refused before a new connection. The cycles use
        // up the full allowance, whether the status is 302 or 307.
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
        // The script holds a single answer, and the cycle cases rely on the server giving it again
        // for each new connection.
        TLoopbackServer S({Answer(Case.Reply)});
        C->HeaderInfo->Cookie.clear();
        EXPECT_EQ(Thrown([&] { C->Get(Url(S, "/start")); }), Case.Message);
        S.Stop();
        EXPECT_EQ(S.Connections(), Case.Connections);
        // A request that ends with an error must not leave its connection open, wherever in the
        // chain it failed; the next case uses the same client.
        EXPECT_FALSE(C->Connected);
    }
}

}  // namespace

// THttpClient's requests against a scripted loopback server that records the exact request bytes:
// the updater's road, every kind of request, what fails before connecting, and the URL's parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/net/http/HttpClientTesting.h"

using namespace varkelo::test;

namespace {

// ---- the updater's road ------------------------------------------------------------

TEST_F(HttpClientTest, UpdaterGetSendsExactBytesAndStoresBodyInFile) {
    const std::string Body(200000, 'x');
    TLoopbackServer S({Answer("HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + Body)});
    C->TimeOut = 3600000;
    // InputFileMode makes Body the name of the file that takes the reply body, and OutputFileMode
    // off leaves Header as text, so the head is compared as a string below and the body through
    // ReadFile.
    C->InputFileMode = true;
    C->OutputFileMode = false;
    // Level 2 lets only the completion message through, which is why Status must end up with
    // exactly one entry.
    C->ReportLevel = 2;
    C->Body = File("Varkelo.exe");
    std::vector<std::string> Status;
    C->OnStatus = [&](TComponent*, const std::string& T) { Status.push_back(T); };
    std::vector<int32_t> Seen;
    // The handler runs inside Get, while the transfer is still open. A failed ASSERT in it leaves
    // the handler only, so the checks after Get still run.
    C->OnPacketRecvd = [&](TObject*) {
        Seen.push_back(C->ReceivedBytes);
        // The body grows in a fresh file of the capture's own beside the target, which takes the
        // target's name only at the end.
        const std::vector<std::string> Entries = EntriesIn(Temp.Path());
        ASSERT_EQ(Entries.size(), 1u);
        EXPECT_NE(Entries[0], "Varkelo.exe");
        // The bytes must already be in the file when the handler is called: its size on disk has
        // to match ReceivedBytes at each packet, not just at the end.
        EXPECT_EQ(std::filesystem::file_size(File(Entries[0])), uintmax_t(C->ReceivedBytes));
        // The total comes from Content-Length, so it is already known while the body is still
        // arriving.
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
    // One entry under the target's name shows that the working file was renamed and not copied: a
    // leftover would appear here as a second entry.
    EXPECT_EQ(EntriesIn(Temp.Path()), std::vector<std::string>{"Varkelo.exe"});
    ASSERT_FALSE(Seen.empty());
    EXPECT_EQ(Seen.back(), 200000);
    EXPECT_EQ(Status, std::vector<std::string>{"Transaction Completed"});
    EXPECT_FALSE(C->Connected);
}

// ---- request bytes of every kind ---------------------------------------------------

TEST_F(HttpClientTest, RequestBytesOfEveryKindWithoutProxy) {
    const auto Cases = KindCases();
    TLoopbackServer S({Answer(Ok)});
    for (size_t I = 0; I < Cases.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        Cases[I].Call(*C, Url(S, "/p/q"));
        ASSERT_TRUE(S.WaitFinished(int(I), 5000));
        // Content-Length counts the bytes as sent. PostEncoded passes "a=b", which goes out as
        // "a%3Db", hence 5 and not 3; Put sends its text unencoded, so "a=b c" is also 5.
        EXPECT_EQ(S.Received(int(I)), Cases[I].Verb + " /p/q HTTP/1.0\r\n" + HostLine(S) + Accept1 + Accept2 +
                                          ContentType + Cases[I].Extra + "\r\n" + Cases[I].Body);
    }
}

TEST_F(HttpClientTest, RequestBytesOfEveryKindThroughProxy) {
    const auto Cases = KindCases();
    TLoopbackServer S({Answer(Ok)});
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    // The .invalid domain is reserved and never resolves, so the request can only succeed if the
    // client connects to the proxy and leaves the origin's name alone.
    const std::string U = "http://origin.example.invalid/p/q";
    for (size_t I = 0; I < Cases.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        Cases[I].Call(*C, U);
        ASSERT_TRUE(S.WaitFinished(int(I), 5000));
        // Through a proxy the request line carries the whole URL instead of the path, and
        // Proxy-Connection comes before Host. The lines after Host are the same as without one.
        EXPECT_EQ(S.Received(int(I)),
                  Cases[I].Verb + " " + U +
                      " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nHost: origin.example.invalid\r\n" +
                      Accept1 + Accept2 + ContentType + Cases[I].Extra + "\r\n" + Cases[I].Body);
        EXPECT_EQ(C->Host, "origin.example.invalid");
    }
}

TEST_F(HttpClientTest, BodyFromFileInOutputFileMode) {
    // The explicit length 9 keeps the NUL and what follows it; a plain literal would stop at
    // "bin". With 70000 more bytes the file has 70009, more than the 65535 a text body may have,
    // so a file body is not bound by that limit.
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

// The cases share one client and run in table order, so a setting made by one stays for the next
// unless that one resets it.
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
             // The cookie of the case before would fail first with the line break message, so it
             // has to go before the missing file can be reached.
             C->HeaderInfo->Cookie.clear();
             C->OutputFileMode = true;
             C->Put(Url(S), File("absent.dat"));
         },
         "Cannot open file " + File("absent.dat")},
        {"OnAboutToSend throws",
         [&] {
             // File mode is switched off again after the Put case. The throwing handler set next
             // stays installed, so a case added after this one would have to clear it.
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
    // One count covers the whole table: a single case that connected before failing would make it
    // nonzero.
    EXPECT_EQ(S.Connections(), 0);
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
        // For a URL that fails, only the message, Host and Port are checked; its path and URL
        // columns are not compared.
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
    // The path is cut at 256 characters including its slash, which leaves 255 of the 300 letters.
    // FURL stays whole, and the proxy form below is built from it.
    EXPECT_EQ(C->FRequestHeader->Get(0), "GET /" + std::string(255, 'p') + " HTTP/1.0");
    C->Proxy = "127.0.0.1";
    // Building again starts the list afresh, so index 0 is the new request line and not a line
    // added after the old ones.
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
        // Without a proxy the Host line is at index 1. The implied port depends on the scheme: 80
        // is left out for http but named for ftp, whose own port is 21.
        EXPECT_EQ(C->FRequestHeader->Get(1), Case.Host);
    }
    // The updater's own request, whose URL names no port, is unchanged to the byte.
    C->FURL = Composed[0].URL;
    // Port still holds 70 from the gopher row. The http scheme sets it back to 80, otherwise the
    // Host line would name a port.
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
    // The same server now plays the proxy, so it must not have been stopped after the direct
    // request.
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    struct TProxied {
        std::string URL, Host;
    } Proxied[] = {
        {"http://origin.example.invalid:8080/p", "Host: origin.example.invalid:8080\r\n"},
        {"http://origin.example.invalid/p", "Host: origin.example.invalid\r\n"},
        {"http://origin.example.invalid:80/p", "Host: origin.example.invalid\r\n"},
    };
    // Connection 0 was the direct request, so the proxied ones start at 1.
    int I = 1;
    for (auto& Case : Proxied) {
        SCOPED_TRACE(Case.URL);
        C->Get(Case.URL);
        ASSERT_TRUE(S.WaitFinished(I, 5000));
        // The request line repeats the URL as given, so ":80" stays there even where the Host line
        // drops it.
        EXPECT_EQ(S.Received(I++), "GET " + Case.URL + " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n" +
                                       Case.Host + Accept1 + Accept2 + ContentType + "\r\n");
    }
}

TEST_F(HttpClientTest, FtpUrlThroughProxyIsAnHttpRequestForTheWholeUrl) {
    TLoopbackServer S({Answer(Ok)});
    C->Proxy = "127.0.0.1";
    C->ProxyPort = S.Port();
    C->Get("ftp://files.example.invalid/pub/x.txt");
    S.Stop();
    // The ftp scheme still sets Port to 21, but the connection goes to ProxyPort and the request
    // is an ordinary GET.
    EXPECT_EQ(C->Port, 21);
    EXPECT_EQ(S.Received(0),
              "GET ftp://files.example.invalid/pub/x.txt HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
              "Host: files.example.invalid\r\n" +
                  Accept1 + Accept2 + ContentType + "\r\n");
}

TEST_F(HttpClientTest, OversizedRequestHeadFailsAfterConnectingAndDisconnects) {
    TLoopbackServer S({Answer(Ok)});
    // A cookie of 70000 bytes takes the head past 65535, the most one Write accepts. The size is
    // noticed only when the head is written, so unlike the failures before connecting this one has
    // a connection to close.
    C->HeaderInfo->Cookie = std::string(70000, 'c');
    int Disconnects = 0;
    C->OnDisconnect = [&](TObject*) { ++Disconnects; };
    EXPECT_EQ(Thrown([&] { C->Get(Url(S)); }), "Range check error");
    S.Stop();
    EXPECT_EQ(Disconnects, 1);
    EXPECT_EQ(S.Received(0), "");  // nothing of the head went out
}

}  // namespace

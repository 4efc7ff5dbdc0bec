// A GET into a file whose connection is lost mid-body, against a loopback peer that answers
// ranges as a real server does and cuts its answers where each case says: what is resumed, what
// starts over, what is refused, and the request bytes of each try.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg/Application.h"
#include "platform/msg/HiddenWindow.h"
#include "tests/net/http/HttpClientTesting.h"
#include "tests/support/PeerSocket.h"

using namespace varkelo::test;

namespace {

constexpr int MiB = 1 << 20;
constexpr UINT RunMessage = WM_USER + 77;

LRESULT CALLBACK RunProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    if (Msg != RunMessage) return DefWindowProcA(Wnd, Msg, W, L);
    (*reinterpret_cast<std::function<void()>*>(GetWindowLongPtrA(Wnd, 0)))();
    return 0;
}
WNDCLASSA RunClass = HiddenWindowClass(RunProc, "ResumeTestRunClass");

// Posts a message whose dispatch runs Task: it runs in the next pass of the thread's queue.
class TLater {
public:
    explicit TLater(std::function<void()> Task) : FTask(std::move(Task)) {
        FWindow = CreateHiddenWindow(RunClass, reinterpret_cast<LONG_PTR>(&FTask));
    }
    ~TLater() { DestroyWindow(FWindow); }
    void Post() { PostMessageA(FWindow, RunMessage, 0, 0); }

private:
    std::function<void()> FTask;
    HWND FWindow = nullptr;
};

// Size bytes of a fixed pattern, the same every run; another Seed gives another file.
std::string Pattern(size_t Size, uint32_t Seed) {
    std::string Out(Size, '\0');
    uint32_t X = Seed;
    for (char& C : Out) {
        X = X * 1103515245u + 12345u;
        C = static_cast<char>(X >> 16);
    }
    return Out;
}

// What the peer does with one connection.
struct TServe {
    std::string File;          // the file served
    std::string ETag;          // sent when not empty
    std::string LastModified;  // likewise
    bool NoLength = false;     // a 200 without Content-Length
    bool IgnoreRange = false;  // answers 200 with the whole file, whatever was asked
    long CutAfter = -1;        // body bytes of this answer sent before the cut; -1: all of them
    bool Reset = false;        // the cut is a reset, else a plain close
    std::string Raw;           // when not empty: these bytes are the whole answer, then a close

    TServe CutAt(long N, bool WithReset = false) const {
        TServe S = *this;
        S.CutAfter = N;
        S.Reset = WithReset;
        return S;
    }
    TServe Answer(std::string Bytes) const {
        TServe S = *this;
        S.Raw = std::move(Bytes);
        return S;
    }
};

TServe Serve(std::string File, std::string ETag = "", std::string LastModified = "") {
    TServe S;
    S.File = std::move(File);
    S.ETag = std::move(ETag);
    S.LastModified = std::move(LastModified);
    return S;
}

// A peer on 127.0.0.1 serving connection I by Plan[I] (the last one again beyond). A request
// with "Range: bytes=N-" gets the rest as 206, unless its If-Range names another validator than
// the file's (then the whole file as 200), or N is past the end (416).
class TRangePeer {
public:
    explicit TRangePeer(std::vector<TServe> Plan) : FPlan(std::move(Plan)) {
        FListener = sock::Listen(4, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TRangePeer() { Stop(); }
    uint16_t Port() const { return FPort; }
    void Stop() {
        if (!FThread.joinable()) return;
        FStop.Signal();
        FThread.join();
        sock::Close(FListener);
    }
    // The request heads, in the order the connections came.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> G(FLock);
        return FRequests;
    }

private:
    static std::string LineValue(const std::string& Head, const std::string& Name) {
        const size_t At = Head.find("\r\n" + Name + ": ");
        if (At == std::string::npos) return {};
        const size_t From = At + Name.size() + 4;
        return Head.substr(From, Head.find("\r\n", From) - From);
    }

    bool Stopped(sock::TSocket S) {
        sock::TWait W[2];
        W[0].Socket = S;
        W[1].Socket = FStop.Socket();
        sock::Wait(W, 2, -1);
        return W[1].Ready;
    }

    void Send(sock::TSocket S, const std::string& Bytes) {
        for (size_t Done = 0; Done < Bytes.size();) {
            const long N = sock::Send(S, Bytes.data() + Done, Bytes.size() - Done);
            if (N <= 0) return;
            Done += static_cast<size_t>(N);
        }
    }

    void Serve(sock::TSocket S, const TServe& P) {
        std::string Head;
        char Block[4096];
        while (Head.find("\r\n\r\n") == std::string::npos) {
            if (Stopped(S)) return;
            const long N = sock::Receive(S, Block, sizeof Block);
            if (N <= 0) return;
            Head.append(Block, static_cast<size_t>(N));
        }
        {
            std::lock_guard<std::mutex> G(FLock);
            FRequests.push_back(Head);
        }
        if (!P.Raw.empty()) return Send(S, P.Raw);
        const std::string Range = LineValue(Head, "Range"), IfRange = LineValue(Head, "If-Range");
        const size_t Size = P.File.size();
        size_t From = 0;
        std::string Answer;
        const bool Fresh = IfRange.empty() || IfRange == (P.ETag.empty() ? P.LastModified : P.ETag);
        if (!Range.empty() && !P.IgnoreRange && Fresh) From = std::stoul(Range.substr(sizeof "bytes=" - 1));
        if (From >= Size && From > 0) {
            Answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(Size) +
                     "\r\nContent-Length: 0\r\n";
        } else if (From > 0) {
            Answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(From) + "-" +
                     std::to_string(Size - 1) + "/" + std::to_string(Size) +
                     "\r\nContent-Length: " + std::to_string(Size - From) + "\r\n";
        } else {
            Answer = "HTTP/1.1 200 OK\r\n";
            if (!P.NoLength) Answer += "Content-Length: " + std::to_string(Size) + "\r\n";
        }
        if (!P.ETag.empty()) Answer += "ETag: " + P.ETag + "\r\n";
        if (!P.LastModified.empty()) Answer += "Last-Modified: " + P.LastModified + "\r\n";
        Answer += "Accept-Ranges: bytes\r\n\r\n";
        const size_t Rest = From < Size ? Size - From : 0;
        const size_t Sent = P.CutAfter < 0 ? Rest : std::min(Rest, static_cast<size_t>(P.CutAfter));
        Send(S, Answer + P.File.substr(std::min(From, Size), Sent));
        if (P.Reset && Sent < Rest) sock::CloseWithReset(S);
    }

    void Run() {
        for (size_t I = 0;; ++I) {
            if (Stopped(FListener)) return;
            sock::TSocket S = sock::Accept(FListener);
            if (S == sock::NoSocket) continue;
            Serve(S, FPlan[std::min(I, FPlan.size() - 1)]);
            // A reset socket is closed already.
            if (!(FPlan[std::min(I, FPlan.size() - 1)].Reset)) {
                sock::ShutdownSend(S);
                // What the client still sends is read, so that the close stays a plain one.
                char Block[4096];
                sock::SetReceiveTimeout(S, 5000);
                while (sock::Receive(S, Block, sizeof Block) > 0) {
                }
                sock::Close(S);
            }
        }
    }

    std::vector<TServe> FPlan;
    sock::TSocket FListener = sock::NoSocket;
    uint16_t FPort = 0;
    sock::TWakeUp FStop;
    std::thread FThread;
    mutable std::mutex FLock;
    std::vector<std::string> FRequests;
};

struct TTry {
    int32_t Held, Total;
    int Try;
    bool operator==(const TTry& O) const { return Held == O.Held && Total == O.Total && Try == O.Try; }
};

class HttpResumeTest : public HttpClientTest {
protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        C->InputFileMode = true;
        C->Body = File("Varkelo.exe");
        C->MaxResumes = 5;
        C->ResumeDelay = 0;
        C->OnResume = [this](int32_t Held, int32_t Total, int Try) { Tries.push_back({Held, Total, Try}); };
    }
    std::string Plain(const TRangePeer& P) const {
        return "GET /Varkelo.exe HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(P.Port()) + "\r\n" + Accept1 +
               Accept2 + ContentType;
    }
    std::vector<TTry> Tries;
};

TServe IgnoringRanges(std::string File, std::string ETag) {
    TServe S = Serve(std::move(File), std::move(ETag));
    S.IgnoreRange = true;
    return S;
}

TServe WithoutLength(std::string File, std::string ETag) {
    TServe S = Serve(std::move(File), std::move(ETag));
    S.NoLength = true;
    return S;
}

const std::string A = Pattern(4 * MiB, 1);
const std::string B = Pattern(4 * MiB + 17, 2);
const std::string Tag = "\"a-1\"";
const std::string Date = "Mon, 04 Jan 2027 06:00:00 GMT";
const int32_t L = static_cast<int32_t>(A.size());

std::string Partial(int32_t From, const std::string& Range, int64_t Length) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + Range +
           "\r\nContent-Length: " + std::to_string(Length) + "\r\nETag: " + Tag + "\r\n\r\n" +
           A.substr(static_cast<size_t>(From));
}

TEST_F(HttpResumeTest, TheTableOfCuts) {
    const std::string Rest = "bytes 1048576-4194303/4194304";
    const std::string RangeLines = "Range: bytes=1048576-\r\nIf-Range: " + Tag + "\r\n";
    struct TCase {
        const char* Name;
        std::vector<TServe> Plan;
        std::string Error;               // "" : the download completes
        std::string Result;              // the file it leaves
        std::vector<std::string> Extra;  // each request's lines beyond the plain ones
        std::vector<TTry> Tries;
    };
    const std::vector<TCase> Cases = {
        {"cut once", {Serve(A, Tag).CutAt(MiB), Serve(A, Tag)}, "", A, {"", RangeLines}, {{MiB, L, 1}}},
        {"a reset in the second piece",
         {Serve(A, Tag).CutAt(MiB), Serve(A, Tag).CutAt(MiB, true), Serve(A, Tag)},
         "",
         A,
         {"", RangeLines, "*"},
         {{MiB, L, 1}, {-1, L, 2}}},
        {"cut at every MiB until the tries run out",
         {Serve(Pattern(8 * MiB, 3), Tag).CutAt(MiB)},
         "Connection closed after 6291456 of 8388608 announced body bytes",
         "",
         {"", "Range: bytes=1048576-\r\nIf-Range: " + Tag + "\r\n",
          "Range: bytes=2097152-\r\nIf-Range: " + Tag + "\r\n",
          "Range: bytes=3145728-\r\nIf-Range: " + Tag + "\r\n",
          "Range: bytes=4194304-\r\nIf-Range: " + Tag + "\r\n",
          "Range: bytes=5242880-\r\nIf-Range: " + Tag + "\r\n"},
         {{MiB, 8 * MiB, 1},
          {2 * MiB, 8 * MiB, 2},
          {3 * MiB, 8 * MiB, 3},
          {4 * MiB, 8 * MiB, 4},
          {5 * MiB, 8 * MiB, 5}}},
        {"a try closed before its answer is followed by the next",
         {Serve(A, Tag).CutAt(MiB), Serve(A, Tag).Answer("HTTP/1.1"), Serve(A, Tag)},
         "",
         A,
         {"", RangeLines, RangeLines},
         {{MiB, L, 1}, {MiB, L, 2}}},
        {"a 200 to the resume starts over",
         {Serve(A, Tag).CutAt(MiB), IgnoringRanges(A, Tag)},
         "",
         A,
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"a 206 from the wrong start",
         {Serve(A, Tag).CutAt(MiB), Serve(A, Tag).Answer(Partial(0, "bytes 0-4194303/4194304", L))},
         "Resumed download refused: the server sent another range than " + Rest,
         "",
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"a 206 of another total",
         {Serve(A, Tag).CutAt(MiB),
          Serve(A, Tag).Answer(Partial(MiB, "bytes 1048576-4194304/4194305", L - MiB + 1))},
         "Resumed download refused: the server sent another range than " + Rest,
         "",
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"a 206 longer than its range",
         {Serve(A, Tag).CutAt(MiB), Serve(A, Tag).Answer(Partial(MiB, Rest, L - MiB + 9))},
         "Resumed download refused: the rest does not announce its 3145728 bytes",
         "",
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"a 416",
         {Serve(A, Tag).CutAt(MiB),
          Serve(A, Tag).Answer("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")},
         "Resumed download refused: the server answered 416 instead of the rest from byte 1048576",
         "",
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"a redirect",
         {Serve(A, Tag).CutAt(MiB),
          Serve(A, Tag).Answer("HTTP/1.0 302 Found\r\nLocation: /Varkelo.exe\r\nContent-Length: 0\r\n\r\n")},
         "Resumed download refused: the server answered 302 instead of the rest from byte 1048576",
         "",
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"no validator starts over", {Serve(A).CutAt(MiB), Serve(A)}, "", A, {"", ""}, {{MiB, L, 1}}},
        {"the ETag changed: If-Range gives the new file whole",
         {Serve(A, Tag).CutAt(MiB), Serve(B, "\"b-2\"")},
         "",
         B,
         {"", RangeLines},
         {{MiB, L, 1}}},
        {"a weak ETag falls to Last-Modified",
         {Serve(A, "W/\"a\"", Date).CutAt(MiB), Serve(A, "", Date)},
         "",
         A,
         {"", "Range: bytes=1048576-\r\nIf-Range: " + Date + "\r\n"},
         {{MiB, L, 1}}},
        {"a weak ETag alone starts over",
         {Serve(A, "W/\"a\"").CutAt(MiB), Serve(A, "W/\"a\"")},
         "",
         A,
         {"", ""},
         {{MiB, L, 1}}},
        {"a drop before the first body byte is not resumed",
         {Serve(A, Tag).CutAt(0), Serve(A, Tag)},
         "Connection closed after 0 of 4194304 announced body bytes",
         "",
         {""},
         {}},
        {"a body without a length is not resumed",
         {WithoutLength(A, Tag).CutAt(MiB), Serve(A, Tag)},
         "",
         A.substr(0, MiB),
         {""},
         {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Tries.clear();
        TRangePeer Peer(Case.Plan);
        EXPECT_EQ(Thrown([&] { C->Get("http://127.0.0.1:" + std::to_string(Peer.Port()) + "/Varkelo.exe"); }),
                  Case.Error);
        Peer.Stop();
        if (Case.Error.empty()) {
            EXPECT_EQ(ReadFile(C->Body) == Case.Result, true);
            EXPECT_EQ(C->ReceivedBytes, static_cast<int32_t>(Case.Result.size()));
        }
        const std::vector<std::string> Got = Peer.Requests();
        ASSERT_EQ(Got.size(), Case.Extra.size());
        for (size_t I = 0; I < Got.size(); ++I) {
            if (Case.Extra[I] == "*") {
                // After a reset the bytes that had landed are not known in advance: the rest of them.
                EXPECT_EQ(Got[I].find("Range: bytes="), Plain(Peer).size()) << I;
                continue;
            }
            EXPECT_EQ(Got[I], Plain(Peer) + Case.Extra[I] + "\r\n") << I;
        }
        ASSERT_EQ(Tries.size(), Case.Tries.size());
        for (size_t I = 0; I < Tries.size(); ++I) {
            if (Case.Tries[I].Held >= 0) {
                EXPECT_EQ(Tries[I].Held, Case.Tries[I].Held) << I;
            }
            EXPECT_EQ(Tries[I].Total, Case.Tries[I].Total) << I;
            EXPECT_EQ(Tries[I].Try, Case.Tries[I].Try) << I;
        }
        std::filesystem::remove(PathOf(C->Body));
    }
}

TEST_F(HttpResumeTest, ByDefaultALostBodyFailsAsItAlwaysDidWithTheSameRequest) {
    C->MaxResumes = 0;
    TRangePeer Peer({Serve(A, Tag).CutAt(MiB), Serve(A, Tag)});
    EXPECT_EQ(Thrown([&] { C->Get(LoopbackUrl(Peer.Port(), "/Varkelo.exe")); }),
              "Connection closed after 1048576 of 4194304 announced body bytes");
    Peer.Stop();
    EXPECT_EQ(Peer.Requests(), std::vector<std::string>{Plain(Peer) + "\r\n"});
    EXPECT_TRUE(Tries.empty());
}

TEST_F(HttpResumeTest, ADownloadThatNeverDropsSendsTheSameBytesWithResumesOn) {
    TRangePeer Peer({Serve(A, Tag, Date)});
    C->Get(LoopbackUrl(Peer.Port(), "/Varkelo.exe"));
    Peer.Stop();
    EXPECT_EQ(Peer.Requests(), std::vector<std::string>{Plain(Peer) + "\r\n"});
    EXPECT_TRUE(ReadFile(C->Body) == A);
    EXPECT_TRUE(Tries.empty());
}

TEST_F(HttpResumeTest, TheCountGoesOnFromTheBytesHeldAndARestartShowsFromZero) {
    // Cut at 1 MiB and resumed; cut again at 2 MiB; the file changed meanwhile, so it starts over.
    TRangePeer Peer({Serve(A, Tag).CutAt(MiB), Serve(A, Tag).CutAt(MiB), Serve(B, "\"b-2\"")});
    // The counters at the first packet of each answer, and whether any packet went past its total.
    std::vector<std::pair<int32_t, int32_t>> Firsts;
    bool NewAnswer = false, Beyond = false;
    C->OnAboutToSend = [&](TObject*) { NewAnswer = true; };
    C->OnPacketRecvd = [&](TObject*) {
        if (NewAnswer) Firsts.emplace_back(C->ReceivedBytes, C->TotalBytes);
        NewAnswer = false;
        Beyond = Beyond || C->ReceivedBytes > C->TotalBytes;
    };
    C->Get(LoopbackUrl(Peer.Port(), "/Varkelo.exe"));
    Peer.Stop();
    EXPECT_TRUE(ReadFile(C->Body) == B);
    EXPECT_FALSE(Beyond);
    ASSERT_EQ(Firsts.size(), 3u);
    EXPECT_GT(Firsts[0].first, 0);  // the first answer from 0
    EXPECT_LE(Firsts[0].first, 65536);
    EXPECT_GT(Firsts[1].first, MiB);  // the 206 from the bytes held, of the whole length
    EXPECT_LE(Firsts[1].first, MiB + 65536);
    EXPECT_EQ(Firsts[1].second, L);
    EXPECT_GT(Firsts[2].first, 0);  // the new file from 0 again, of its own length
    EXPECT_LE(Firsts[2].first, 65536);
    EXPECT_EQ(Firsts[2].second, static_cast<int32_t>(B.size()));
}

TEST_F(HttpResumeTest, TheWaitsDoubleFromTheFirstOne) {
    C->ResumeDelay = 1000;
    std::vector<int64_t> Waits;
    for (int Try = 1; Try <= 5; ++Try) Waits.push_back(C->ResumeWait(Try));
    EXPECT_EQ(Waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000}));
    C->ResumeDelay = 0;
    EXPECT_EQ(C->ResumeWait(5), 0);
}

TEST_F(HttpResumeTest, TheQueueIsPumpedDuringTheWaitAndAnAbortThereEndsTheRequest) {
    C->ResumeDelay = 3600000;
    TRangePeer Peer({Serve(A, Tag).CutAt(MiB), Serve(A, Tag)});
    // Posted as the wait begins: only a wait that dispatches can run it, and it ends the wait.
    TLater Abort([&] { C->Abort(); });
    C->OnResume = [&](int32_t, int32_t, int) { Abort.Post(); };
    EXPECT_EQ(Thrown([&] { C->Get(LoopbackUrl(Peer.Port(), "/Varkelo.exe")); }), "Resumed download aborted");
    Peer.Stop();
    EXPECT_EQ(Peer.Requests().size(), 1u);
    // What arrived takes the path, as after any failure of a component without a watcher.
    EXPECT_TRUE(ReadFile(C->Body) == A.substr(0, MiB));
}

TEST_F(HttpResumeTest, AnEndOfTheApplicationDuringTheWaitDoesNotEndTheDownload) {
    // What a close of the window does: the application's loop is told to end. The download has
    // the loop until it is over, and goes on.
    C->ResumeDelay = 20;
    TRangePeer Peer({Serve(A, Tag).CutAt(MiB), Serve(A, Tag)});
    bool Ran = false;
    TLater Close([&] {
        Ran = true;
        Application->Terminate();
    });
    C->OnResume = [&](int32_t, int32_t, int) { Close.Post(); };
    C->Get(LoopbackUrl(Peer.Port(), "/Varkelo.exe"));
    Peer.Stop();
    EXPECT_TRUE(Ran);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(ReadFile(C->Body) == A);
    EXPECT_EQ(Peer.Requests().size(), 2u);
}

TEST_F(HttpResumeTest, ATryThatCannotConnectIsFollowedByTheNext) {
    TRangePeer Peer({Serve(A, Tag).CutAt(MiB), Serve(A, Tag)});
    TRefusingPort Refusing;
    // The first try goes to a port that refuses, the next one to the server again.
    int Exchange = 0;
    C->OnSelectProxy = [&](const std::string&, const std::string&, int) {
        C->Proxy = ++Exchange == 2 ? "127.0.0.1" : "";
        C->ProxyPort = Exchange == 2 ? Refusing.Port() : 0;
    };
    C->Get(LoopbackUrl(Peer.Port(), "/Varkelo.exe"));
    Peer.Stop();
    EXPECT_TRUE(ReadFile(C->Body) == A);
    EXPECT_EQ(Exchange, 3);
    ASSERT_EQ(Tries.size(), 2u);
    EXPECT_TRUE((Tries[1] == TTry{MiB, L, 2}));
    ASSERT_EQ(Peer.Requests().size(), 2u);
    EXPECT_EQ(Peer.Requests()[1], Plain(Peer) + "Range: bytes=1048576-\r\nIf-Range: " + Tag + "\r\n\r\n");
}

TEST_F(HttpResumeTest, AResumeThroughAProxyAsksItForTheRestOfTheWholeUrl) {
    TRangePeer Peer({Serve(A, Tag).CutAt(MiB), Serve(A, Tag)});
    C->Proxy = "127.0.0.1";
    C->ProxyPort = Peer.Port();
    C->Get("http://origin.invalid/Varkelo.exe");
    Peer.Stop();
    EXPECT_TRUE(ReadFile(C->Body) == A);
    const std::vector<std::string> Got = Peer.Requests();
    ASSERT_EQ(Got.size(), 2u);
    const std::string Head =
        "GET http://origin.invalid/Varkelo.exe HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
        "Host: origin.invalid\r\n" +
        Accept1 + Accept2 + ContentType;
    EXPECT_EQ(Got[0], Head + "\r\n");
    EXPECT_EQ(Got[1], Head + "Range: bytes=1048576-\r\nIf-Range: " + Tag + "\r\n\r\n");
}

}  // namespace

// The socket component's construction, status reports, error texts, text helpers and its
// connection lifecycle, against real loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/net/socket/AsyncSocketTesting.h"
#include "tests/support/SocketPeer.h"

using namespace sockettest;
using sockpeer::TStuckListener;

namespace {

using TReports = std::vector<std::string>;

// Whether the socket library is started, as any caller sees it: a socket can be had.
bool LibraryStarted() {
    SOCKET S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Failing for another reason, such as having no sockets left, still means the library is up;
    // just this one code says it was never started or already cleaned up.
    if (S == INVALID_SOCKET) return WSAGetLastError() != WSANOTINITIALISED;
    closesocket(S);
    return true;
}

// Turns the outcome of Connect into text: the message of an ESockError, or "" when it returns
// normally. An exception of another type passes through and fails the calling test.
std::string ConnectError(TAsyncSocket& S) {
    try {
        S.Connect();
    } catch (const ESockError& E) {
        return E.Message();
    }
    return "";
}

}  // namespace

// ---- construction -----------------------------------------------------------------------

TEST(AsyncSocketConstruction, StartsTheLibraryOnceAndFillsOnlyTheFirstComponentsInfo) {
    // The count is shared by the whole process, so a component left alive by an earlier test would
    // upset each number below. That is why this check is fatal.
    ASSERT_EQ(WinsockStartCount, 0);
    {
        TTestSocket First(nullptr);
        EXPECT_EQ(WinsockStartCount, 1);
        ASSERT_EQ(First.WinsockInfo.Count(), 6);
        const char* Prefixes[] = {"Version= ", "High Version= ", "Description= ",
                                  "System= ",  "Max Sockets= ",  "Max Udp pack size= "};
        // rfind with position 0 matches at the very start or not at all, which makes it a prefix
        // test. The values after the prefixes can differ between machines, so just the version is
        // compared in full.
        for (int I = 0; I < 6; ++I) EXPECT_EQ(First.WinsockInfo[I].rfind(Prefixes[I], 0), 0u) << I;
        EXPECT_EQ(First.WinsockInfo[0], "Version= 1.1");

        // Held by pointer so that it can be destroyed while First still lives.
        auto Second = std::make_unique<TTestSocket>(nullptr);
        EXPECT_EQ(WinsockStartCount, 2);
        // The details are filled in by the component that takes the count from 0 to 1; a later one
        // gets a socket but leaves its list empty.
        EXPECT_EQ(Second->WinsockInfo.Count(), 0);
        EXPECT_NE(Second->FSocket, TAsyncSocket::NoSocket);
        EXPECT_NE(Second->FSocket, First.FSocket);
        // The library stays up while one component lives, and is cleaned up with the last.
        Second.reset();
        EXPECT_EQ(WinsockStartCount, 1);
        EXPECT_TRUE(LibraryStarted());
    }
    EXPECT_EQ(WinsockStartCount, 0);
    EXPECT_FALSE(LibraryStarted());
    // The count fell back to 0, so this component counts as a first one again: it starts the
    // library anew and gets its own six lines.
    TTestSocket Again(nullptr);
    EXPECT_EQ(WinsockStartCount, 1);
    EXPECT_EQ(Again.WinsockInfo.Count(), 6);
}

TEST(AsyncSocketConstruction, StartsUnconnectedSilentAndWithDefaults) {
    TTestSocket S(nullptr);
    EXPECT_FALSE(S.Connected);
    EXPECT_EQ(S.ReportLevel, 0);
    EXPECT_EQ(S.TimeOut, 0);
    EXPECT_EQ(S.Port, 0);
    EXPECT_TRUE(S.Host.empty());
    EXPECT_TRUE(S.Proxy.empty());
    EXPECT_EQ(S.SentBytes, 0);
    EXPECT_NE(S.FSocketWindow, nullptr);
    // Everything the constructor does not set starts at zero or empty.
    EXPECT_EQ(S.ProxyPort, 0);
    EXPECT_EQ(S.TotalBytes, 0);
    EXPECT_EQ(S.ReceivedBytes, 0);
    EXPECT_EQ(S.LastSocketError, 0);
    EXPECT_TRUE(S.ReplyLine.empty());
    EXPECT_EQ(S.ReplyCode, 0);
    EXPECT_FALSE(S.FCanceled);
    EXPECT_FALSE(S.FDestroying);
    EXPECT_FALSE(S.FEventOk);
    EXPECT_FALSE(S.FTimedOut);
    EXPECT_FALSE(S.FWaitEnded);
    EXPECT_EQ(S.FRemoteAddress.sin_addr.s_addr, 0u);
    EXPECT_EQ(S.FRemoteAddress.sin_port, 0);
    EXPECT_NE(S.FHostEntryBuffer, nullptr);
    // An event with no handler converts to false, so one that is already assigned makes the whole
    // expression true.
    EXPECT_FALSE(S.OnConnect || S.OnDisconnect || S.OnInvalidHost || S.OnHostResolved || S.OnStatus ||
                 S.OnConnectionFailed || S.OnSocketError || S.OnPacketRecvd || S.OnPacketSent);
    // The time-out timer starts disabled: past its default interval of 1000 ms nothing has fired.
    PumpFor(1300);
    EXPECT_FALSE(S.FCanceled);
    TReports Seen;
    S.OnStatus = [&](TComponent*, const std::string& T) { Seen.push_back(T); };
    S.Cancel();  // level 8, above the ReportLevel of 0
    EXPECT_TRUE(Seen.empty());
    // A report stopped by the level test leaves no trace in the last status either.
    EXPECT_TRUE(S.FLastStatus.empty());
}

TEST(AsyncSocketConstruction, AComponentOfADesignedFormHasNoSocketAndNoShare) {
    TComponent Form(nullptr);
    // Set before the component is made, because the component has the state of its owner by the
    // end of its construction and then takes neither a socket nor a share of the library.
    Form.SetDesigning(true);
    auto* S = new TTestSocket(&Form);
    EXPECT_TRUE(S->IsDesigning());
    EXPECT_EQ(S->FSocket, TAsyncSocket::NoSocket);
    EXPECT_EQ(WinsockStartCount, 0);
    EXPECT_EQ(S->WinsockInfo.Count(), 0);
    // The owner frees it.
}

TEST(AsyncSocketConstruction, AnOwnerFreesItsComponentAndTheLibraryShare) {
    {
        TComponent Form(nullptr);
        // The pointer is dropped on purpose: the form's destructor must free the component, and
        // the count returning to 0 proves that it did.
        new TTestSocket(&Form);
        EXPECT_EQ(WinsockStartCount, 1);
    }
    EXPECT_EQ(WinsockStartCount, 0);
}

// ---- status reports ---------------------------------------------------------------------

TEST(AsyncSocketStatus, ReportsPassTheLevelTestAndAThrowingHandlerChangesNothing) {
    TTestSocket S(nullptr);
    TReports Seen;
    S.OnStatus = [&](TComponent* Sender, const std::string& T) {
        EXPECT_EQ(Sender, &S);
        Seen.push_back(T);
    };
    // A report passes when its level is not above ReportLevel, compared as full integers. Cut down
    // to a byte, -1 would become 255 and let level 0 through, and 300 would become 44 and stop
    // level 255.
    struct {
        int ReportLevel;
        uint8_t Level;
        bool Passes;
    } Cases[] = {{0, 0, true},  {0, 1, false}, {2, 1, true},   {2, 2, true},
                 {2, 4, false}, {8, 8, true},  {-1, 0, false}, {300, 255, true}};
    for (auto& C : Cases) {
        Seen.clear();
        // A known earlier text tells a report that was stopped, which leaves the field alone, from
        // one that stored something.
        S.FLastStatus = "before";
        S.ReportLevel = C.ReportLevel;
        S.ReportStatus(C.Level, "text");
        // The cast prints the level as a number; a uint8_t would go to the stream as a character.
        EXPECT_EQ(Seen.size(), C.Passes ? 1u : 0u) << C.ReportLevel << "/" << int(C.Level);
        EXPECT_EQ(S.FLastStatus, C.Passes ? "text" : "before");
    }

    // A handler that throws is dropped: the connection is made all the same.
    sockpeer::TListener L;
    S.OnStatus = [](TComponent*, const std::string&) { throw Exception("from the handler"); };
    // Lets the connection's own reports reach the throwing handler. At level 0 most of the steps
    // might be filtered and the handler never tried.
    S.ReportLevel = 8;
    ConnectTo(S, L.Port());
    EXPECT_TRUE(S.Connected);
}

// ---- error texts ------------------------------------------------------------------------

TEST(AsyncSocketErrors, LookUpErrorMessageGivesCodeColonText) {
    TTestSocket S(nullptr);
    // A known code gives "code:text", a code without a text gives the fallback with its number,
    // and 0 gives an empty string, not a message about error 0.
    struct {
        uint16_t Code;
        const char* Text;
    } Cases[] = {
        {10061, "10061:Connection refused"},
        {11001, "11001:Host not found"},
        {10004, "10004:Interrupted system call"},
        {10035, "10035:Operation would block"},
        {10049, "10049:Can't assign requested address"},
        {10065, "10065:No route to Host"},
        {10093, "10093:Successful WSAStartup not yet performed"},
        {11003, "11003:Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
        {11004, "11004:Valid name, no data record of requested type"},
        {10101, "Unknown Error No. 10101"},
        {10072, "Unknown Error No. 10072"},
        {0, ""},
    };
    for (auto& C : Cases) {
        // The old content shows that the text is replaced in each case, also by the empty string
        // for code 0.
        std::string Text = "stale";
        S.LookUpErrorMessage(C.Code, Text);
        EXPECT_EQ(Text, C.Text) << C.Code;
    }
    TReports Seen;
    // Attached after the loop, so that Seen holds the report of the single look-up below and none
    // from the table.
    RecordStatus(S, Seen);
    std::string Text = "";
    S.LookUpErrorMessage(10061, Text);
    EXPECT_EQ(Seen, TReports{"Looking Up Error Message"});
}

TEST(AsyncSocketErrors, CheckSocketErrorThrowsOnlyRealSocketErrors) {
    TTestSocket S(nullptr);
    std::vector<std::pair<int, std::string>> Raised;
    S.OnSocketError = [&](TComponent* Sender, uint16_t Code, const std::string& Message) {
        EXPECT_EQ(Sender, &S);
        Raised.emplace_back(Code, Message);
    };
    // Two kinds of code are let pass: the one given as the first argument, here WSAEWOULDBLOCK,
    // and low ones, with 10000 itself still among them. 10054 and 10101 are raised, the latter
    // although it has no text of its own.
    struct {
        int Error;
        const char* Thrown;  // nullptr: nothing thrown
    } Cases[] = {
        {WSAEWOULDBLOCK, nullptr},
        {6, nullptr},
        {10000, nullptr},
        {0, nullptr},
        {10054, "10054:Connection reset by peer"},
        {10101, "Unknown Error No. 10101"},
    };
    for (auto& C : Cases) {
        Raised.clear();
        // CheckSocketError takes its code from the thread's last error, so no other socket call
        // may come between this line and the check.
        WSASetLastError(C.Error);
        std::string Text = "stale";
        if (C.Thrown == nullptr) {
            EXPECT_NO_THROW(S.CheckSocketError(WSAEWOULDBLOCK, Text)) << C.Error;
            // The text is emptied when nothing is raised, so a caller never sees the message of an
            // earlier error.
            EXPECT_EQ(Text, "");
            EXPECT_TRUE(Raised.empty());
        } else {
            try {
                S.CheckSocketError(WSAEWOULDBLOCK, Text);
                ADD_FAILURE() << "no exception for " << C.Error;
            } catch (const ESockError& E) {
                EXPECT_EQ(E.Message(), C.Thrown);
            }
            // The event comes once and carries the same code and text as the exception, so a
            // handler and a catch block see the same error.
            ASSERT_EQ(Raised.size(), 1u);
            EXPECT_EQ(Raised[0].first, C.Error);
            EXPECT_EQ(Raised[0].second, C.Thrown);
        }
        // The code is stored in both branches, also when it is then ignored.
        EXPECT_EQ(S.LastSocketError, C.Error);
    }
}

// ---- text helpers -----------------------------------------------------------------------

TEST(AsyncSocketText, ExtractFieldAndFindNthChar) {
    // Fields count from 1, and neighbouring delimiters enclose an empty one: "a//b/d" is "a", "",
    // "b", "d", so field 3 is "b". A number below 1 or past the last field gives "", and a text
    // without the delimiter is its own first field.
    struct {
        const char* Text;
        char Delimiter;
        int N;
        const char* Field;
    } Fields[] = {
        {"HTTP/1.0 200 OK", ' ', 2, "200"},
        {"name:8080", ':', 1, "name"},
        {"a//b/d", '/', 3, "b"},
        {"a::b", ':', 2, ""},
        {"a::b", ':', 3, "b"},
        {"abc", ':', 2, ""},
        {"abc", ':', 1, "abc"},
        {"", ':', 1, ""},
        {"a:b", ':', 0, ""},
        {"a:b", ':', -1, ""},
        {"a:b:", ':', 3, ""},
        {":x", ':', 1, ""},
    };
    for (auto& F : Fields) EXPECT_EQ(ExtractField(F.Text, F.Delimiter, F.N), F.Field) << F.Text << " " << F.N;

    // Positions count from 1, and a character not found N times gives the length plus one. "a//b"
    // has two slashes, so asking for the third gives 4 + 1 = 5, the same number as the real third
    // slash in "a//b/d".
    struct {
        const char* Text;
        char Ch;
        int N;
        int Position;
    } Finds[] = {
        {"a//b/d", '/', 3, 5}, {"a//b/", '/', 3, 5}, {"a//b", '/', 3, 5},
        {"", '/', 1, 1},       {"/", '/', 1, 1},     {"abc", 'c', 1, 3},
    };
    for (auto& F : Finds) EXPECT_EQ(FindNthChar(F.Text, F.Ch, F.N), F.Position) << F.Text << " " << F.N;
}

// ---- connecting ---------------------------------------------------------------------------

TEST(AsyncSocketConnect, ReportsItsStepsInOrderForAnAddressAndForAName) {
    // An address needs no look-up, so its one timer pair belongs to the connection. A name is
    // looked up under a timer of its own first, which gives two pairs and one OnHostResolved.
    // "Resolve Host" is reported either way.
    struct {
        const char* Host;
        TReports Expected;
        int Resolved;
    } Cases[] = {
        {"127.0.0.1", {"Connecting", "Resolve Host", "Timer On", "Timer Off"}, 0},
        {"localhost", {"Connecting", "Resolve Host", "Timer On", "Timer Off", "Timer On", "Timer Off"}, 1},
    };
    for (auto& C : Cases) {
        sockpeer::TListener L;
        TTestSocket S(nullptr);
        TReports Seen;
        RecordStatus(S, Seen);
        int Resolved = 0, Connects = 0;
        S.OnHostResolved = [&](TComponent* Sender) {
            EXPECT_EQ(Sender, &S);
            ++Resolved;
        };
        S.OnConnect = [&](TObject*) { ++Connects; };
        S.Host = C.Host;
        S.Port = L.Port();
        S.TimeOut = 10000;
        S.Connect();
        EXPECT_TRUE(S.Connected) << C.Host;
        EXPECT_EQ(Seen, C.Expected) << C.Host;
        EXPECT_EQ(Resolved, C.Resolved) << C.Host;
        EXPECT_EQ(Connects, 1) << C.Host;
        EXPECT_EQ(S.FRemoteAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // Connect can finish before this call on the same thread, because the system completes a
        // connection to a listening socket on its own and queues it until it is accepted.
        sockpeer::TFd Peer = L.Accept();
        EXPECT_GE(Peer, 0);
        sockpeer::CloseGraceful(Peer);
    }
}

TEST(AsyncSocketConnect, GoesToTheProxyAndItsPortInsteadOfTheHost) {
    // A proxy given as an address needs no look-up; one given as a name is looked up itself.
    struct {
        const char* Proxy;
        int Resolved;
    } Cases[] = {{"127.0.0.1", 0}, {"localhost", 1}};
    for (auto& C : Cases) {
        sockpeer::TListener L;
        TTestSocket S(nullptr);
        int Resolved = 0;
        S.OnHostResolved = [&](TComponent*) { ++Resolved; };
        // Neither this name nor port 1 leads to the listener, so a successful connection shows
        // that the proxy pair replaced both.
        S.Host = "never-looked-up.invalid";
        S.Port = 1;
        S.Proxy = C.Proxy;
        S.ProxyPort = 0x10000 + L.Port();  // only the low 16 bits count
        S.TimeOut = 10000;
        S.Connect();
        EXPECT_TRUE(S.Connected) << C.Proxy;
        EXPECT_EQ(Resolved, C.Resolved) << C.Proxy;
        // With a listener on port 50000, ProxyPort is 65536 + 50000 = 115536, and storing it in 16
        // bits gives 50000 back.
        EXPECT_EQ(S.FRemoteAddress.sin_port, htons(L.Port())) << C.Proxy;
        EXPECT_EQ(S.FRemoteAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << C.Proxy;
        sockpeer::TFd Peer = L.Accept();
        EXPECT_GE(Peer, 0) << C.Proxy;
        sockpeer::CloseGraceful(Peer);
    }
}

TEST(AsyncSocketConnect, ARefusedConnectionRaisesOnConnectionFailedThenFails) {
    varkelo::test::TRefusingPort Closed;
    TTestSocket S(nullptr);
    TReports Order;
    S.OnConnectionFailed = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &S);
        Order.push_back("OnConnectionFailed");
    };
    S.Host = "127.0.0.1";
    S.Port = Closed.Port();
    S.TimeOut = 10000;
    // The handler runs inside Connect and adds its entry first; the text of the exception is added
    // after Connect has thrown. The list thus records the order of the two.
    Order.push_back(ConnectError(S));
    EXPECT_EQ(Order, (TReports{"OnConnectionFailed", "Connection Failed"}));
    EXPECT_FALSE(S.Connected);
    // A refusal is not a cancel. Just a time-out or Cancel sets this flag, which the two tests
    // with a full backlog check.
    EXPECT_FALSE(S.FCanceled);
    // The failed attempt stays on the socket until Disconnect puts a fresh one in its place.
    sockpeer::TListener L;
    S.Disconnect();
    ConnectTo(S, L.Port());
    EXPECT_TRUE(S.Connected);
}

TEST(AsyncSocketConnect, ACloseDispatchedInTheConnectsPassLeavesTheEndToTheFirstRead) {
    // A peer that closes right after the accept: Windows can queue FD_CONNECT and FD_CLOSE
    // before one pass dispatches both. Posted from the connect's own handler, the close comes in
    // that same pass on every platform. The connect still succeeds, and the read meets the end.
    sockpeer::TListener L;
    TTestSocket S(nullptr);
    int Disconnects = 0;
    S.OnDisconnect = [&](TObject*) { ++Disconnects; };
    S.OnConnect = [&](TObject*) {
        // Posted, not sent: the message waits in the queue until this handler has returned, so the
        // component has finished with the connect before it meets the close. The error part of 0
        // makes it an orderly close.
        PostMessageA(S.FSocketWindow, WM_SOCKET_NOTIFY, S.FSocket, WSAMAKESELECTREPLY(FD_CLOSE, 0));
    };
    S.Host = "127.0.0.1";
    S.Port = L.Port();
    S.TimeOut = 10000;
    EXPECT_EQ(ConnectError(S), "");
    EXPECT_TRUE(S.Connected);
    // The close was dispatched during Connect but did not take the new connection down, so no
    // event has come yet.
    EXPECT_EQ(Disconnects, 0);
    sockpeer::TFd Peer = L.Accept();
    ASSERT_NE(Peer, sockpeer::NoFd);
    sockpeer::CloseGraceful(Peer);
    std::string Line = "unchanged";
    // The peer has sent nothing and closed, so the read ends with an empty line and no exception.
    // The text put in beforehand shows that the line was really cleared.
    S.ReadLn(Line);
    EXPECT_EQ(Line, "");
    S.Disconnect();
    EXPECT_FALSE(S.Connected);
    // The component holds a fresh socket that connects again.
    ConnectTo(S, L.Port());
    EXPECT_TRUE(S.Connected);
}

TEST(AsyncSocketConnect, AConnectionThatNeverCompletesTimesOutAfterAboutASecond) {
    // Its own first connection fills the backlog; every later one stays pending.
    TStuckListener Full;

    TTestSocket S(nullptr);
    TReports Seen;
    RecordStatus(S, Seen);
    int Failed = 0;
    S.OnConnectionFailed = [&](TObject*) { ++Failed; };
    S.Host = "127.0.0.1";
    S.Port = Full.Port();
    S.TimeOut = 1000;
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectError(S), "Connection Timed out");
    double Elapsed = SecondsSince(Start);
    // The lower bound leaves room for timer coarseness while ruling out an immediate failure; the
    // upper one leaves room for a busy machine.
    EXPECT_GE(Elapsed, 0.8);
    EXPECT_LE(Elapsed, 3.0);
    EXPECT_EQ(Failed, 1);
    EXPECT_TRUE(S.FCanceled);
    // A time-out runs through the same path as a cancel and sets FCanceled too. This second flag
    // tells the two apart and gives the message its wording.
    EXPECT_TRUE(S.FTimedOut);
    EXPECT_FALSE(S.Connected);
    // The timer is turned off twice: once when it fires, before the abort it causes, and once more
    // when the wait ends.
    EXPECT_EQ(Seen, (TReports{"Connecting", "Resolve Host", "Timer On", "Timer Triggered", "Timer Off",
                              "Abort", "Canceling", "Timer Off"}));
}

TEST(AsyncSocketConnect, CancelDuringTheWaitGivesConnectionCanceled) {
    TStuckListener Full;

    TTestSocket S(nullptr);
    int Failed = 0;
    S.OnConnectionFailed = [&](TObject*) { ++Failed; };
    // Another timer of the thread cancels, as a user's button would.
    TThreadTimer Button(nullptr);
    Button.SetInterval(200);
    Button.SetOnTimer([&](TObject*) {
        // Disabled before the cancel so that it fires once. A later tick would cancel again,
        // during the checks or a following operation.
        Button.SetEnabled(false);
        S.Cancel();
    });
    S.Host = "127.0.0.1";
    S.Port = Full.Port();
    S.TimeOut = 0;  // no limit: only the cancel ends the wait
    EXPECT_EQ(ConnectError(S), "Connection Canceled");
    // A cancel during the wait raises the same event as a refused or timed-out connection; just
    // the text of the exception differs.
    EXPECT_EQ(Failed, 1);
    EXPECT_TRUE(S.FCanceled);
}

TEST(AsyncSocketConnect, AnUnknownNameGivesNullRemoteAddressAndOneChanceToRepairTheHost) {
    sockpeer::TListener L;
    // The second row offers a host that would work but leaves Handled false, and so fails: the
    // flag decides, not the changed host. The last row shows that a repaired host is looked up
    // once and the handler is not asked again.
    struct {
        const char* Name;
        bool HasHandler;
        bool Handles;
        const char* Repair;  // the host the handler puts in
        int Calls;
        const char* Error;  // "" when it connects
    } Cases[] = {
        {"no handler", false, false, "", 0, "Null Remote Address"},
        {"handler leaves Handled false", true, false, "127.0.0.1", 1, "Null Remote Address"},
        {"handler repairs with an address", true, true, "127.0.0.1", 1, ""},
        {"handler repairs with a name", true, true, "localhost", 1, ""},
        {"handler's host fails too", true, true, "still-unknown.invalid", 1, "Null Remote Address"},
    };
    for (auto& C : Cases) {
        TTestSocket S(nullptr);
        int Calls = 0, Failed = 0;
        if (C.HasHandler) {
            S.OnInvalidHost = [&](bool& Handled) {
                ++Calls;
                S.Host = C.Repair;
                Handled = C.Handles;
            };
        }
        S.OnConnectionFailed = [&](TObject*) { ++Failed; };
        S.Host = "no-such-host.invalid";
        S.Port = L.Port();
        S.TimeOut = 10000;
        EXPECT_EQ(ConnectError(S), C.Error) << C.Name;
        EXPECT_EQ(Calls, C.Calls) << C.Name;
        // The failure comes before a connection is attempted, so OnConnectionFailed stays silent
        // and the exception alone reports it.
        EXPECT_EQ(Failed, 0) << C.Name;
        // An empty expected error stands for success, so the same column also says whether the
        // component must be connected.
        EXPECT_EQ(S.Connected, *C.Error == '\0') << C.Name;
        // No look-up may stay marked as in flight, whether it succeeded, failed or was followed by
        // a second one.
        EXPECT_EQ(S.FLookupHandle, nullptr) << C.Name;
        if (S.Connected) sockpeer::CloseGraceful(L.Accept());
    }
}

TEST(AsyncSocketConnect, ACancelDuringTheLookUpGivesHostLookupCanceled) {
    sockpeer::TListener L;
    TTestSocket S(nullptr);
    // Raised so that the timer report reaches the handler below. The reports that Cancel itself
    // makes carry other texts, so the handler does not call it again from within.
    S.ReportLevel = 8;
    S.OnStatus = [&](TComponent*, const std::string& T) {
        if (T == "Timer On") S.Cancel();  // the look-up's time-out is armed just before it starts
    };
    int Failed = 0;
    S.OnConnectionFailed = [&](TObject*) { ++Failed; };
    S.Host = "localhost";
    S.Port = L.Port();
    S.TimeOut = 10000;
    EXPECT_EQ(ConnectError(S), "Host Lookup Canceled");
    // The cancel ends the look-up, before there is an address to connect to, so the event for a
    // failed connection does not come.
    EXPECT_EQ(Failed, 0);
    EXPECT_EQ(S.FLookupHandle, nullptr);
}

TEST(AsyncSocketConnect, AnAbandonedLookUpIsCancelledBeforeItsBlockIsReusedOrReleased) {
    sockpeer::TListener L;
    // Left in flight, as a look-up abandoned by a time-out would be; its answer (a failure) is
    // written and posted only when the queue is pumped.
    auto Abandon = [](TTestSocket& S, const char* Name) {
        // Uses the component's own window, message and buffer, so the component cannot tell this
        // request from one that it started itself.
        S.FLookupHandle = WSAAsyncGetHostByName(S.FSocketWindow, WM_HOST_LOOKUP_DONE, Name,
                                                S.FHostEntryBuffer.get(), TAsyncSocket::HostEntryBufferSize);
        // A fatal check inside a lambda leaves the lambda only; the test that called it goes on.
        ASSERT_NE(S.FLookupHandle, nullptr);
    };
    {
        // Not reused: the next look-up gets a block of its own and is not ended by the old one's
        // failure.
        TTestSocket S(nullptr);
        Abandon(S, "abandoned.invalid");
        // Noted before Connect puts another block in its place, so that the two addresses can be
        // compared afterwards.
        const char* Abandoned = S.FHostEntryBuffer.get();
        // Time passes here without the queue being pumped, so an answer that is ready early is
        // still undelivered when Connect begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        S.Host = "localhost";
        S.Port = L.Port();
        S.TimeOut = 10000;
        S.Connect();
        EXPECT_TRUE(S.Connected);
        EXPECT_NE(S.FHostEntryBuffer.get(), Abandoned);
#ifdef _WIN32
        // The cancel does nothing there: the old look-up answers, and only then is its block let go.
        EXPECT_TRUE(PumpUntil([&] { return S.FAbandonedLookups.empty(); }, 5000));
#else
        // The cancel holds: no answer comes, and the block is kept until the component ends.
        PumpFor(100);
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(S.FAbandonedLookups.size(), 1u);
        EXPECT_EQ(S.FAbandonedLookups[0].Block.get(), Abandoned);
#endif
        sockpeer::CloseGraceful(L.Accept());
    }
    {
        // Released: nothing may land in the block after destruction (the sanitizer build
        // watches the freed block).
        auto S = std::make_unique<TTestSocket>(nullptr);
        // A name that resolves, unlike the one above, so a late answer would have a real host
        // entry to write into the block.
        Abandon(*S, "localhost");
        S.reset();
        // Gives a late answer the chance to arrive, since without pumping the test would end
        // before anything could go wrong.
        PumpFor(100);
    }
}

TEST(AsyncSocketConnect, ANegativeTimeOutIsARangeError) {
    sockpeer::TListener L;
    // An address reaches the range check when the connection's timer is set, a name already at the
    // look-up's timer, so the two hosts cover both places.
    for (const char* Host : {"127.0.0.1", "localhost"}) {
        TTestSocket S(nullptr);
        S.Host = Host;
        S.Port = L.Port();
        S.TimeOut = -1;
        try {
            S.Connect();
            ADD_FAILURE() << Host;
        } catch (const ERangeError& E) {
            EXPECT_STREQ(E.what(), "Range check error");
        }
        EXPECT_FALSE(S.Connected);
    }
}

// ---- connected, closing -------------------------------------------------------------------

TEST(AsyncSocketLifecycle, ConnectWhileConnectedAndDisconnectWhileNot) {
    sockpeer::TListener L;
    TTestSocket S(nullptr);
    int Disconnects = 0;
    S.OnDisconnect = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &S);
        ++Disconnects;
    };
    // Unconnected: the fresh socket is replaced and the event comes all the same.
    S.Disconnect();
    EXPECT_EQ(Disconnects, 1);
    EXPECT_NE(S.FSocket, TAsyncSocket::NoSocket);

    ConnectTo(S, L.Port());
    sockpeer::TFd Peer = L.Accept();
    TReports Seen;
    RecordStatus(S, Seen);
    // The refusal comes after the "Connecting" report but before any further step, and the write
    // that follows shows that the existing connection still carries data.
    EXPECT_EQ(ConnectError(S), "Already connected");
    EXPECT_EQ(Seen, TReports{"Connecting"});
    EXPECT_TRUE(S.Connected);
    S.Write("still here");
    // The component has not closed yet, so the read ends by its limit of 200 and not by the end of
    // the stream.
    EXPECT_EQ(sockpeer::ReadUntilClose(Peer, 200), "still here");

    Seen.clear();
    S.Disconnect();
    EXPECT_EQ(Seen, (TReports{"Disconnecting", "Request Close Socket"}));
    EXPECT_FALSE(S.Connected);
    // One event from the call on the unconnected component and one from this call; connecting in
    // between added none.
    EXPECT_EQ(Disconnects, 2);
    sockpeer::CloseGraceful(Peer);
}

TEST(AsyncSocketLifecycle, ThePeersCloseWaitsForUnreadDataAndOtherwiseLeavesAFreshSocket) {
    struct {
        const char* Name;
        std::string Sent;
    } Cases[] = {{"nothing unread", ""}, {"data unread", "left\n"}};
    for (auto& C : Cases) {
        sockpeer::TListener L;
        TTestSocket S(nullptr);
        int Disconnects = 0;
        S.OnDisconnect = [&](TObject*) { ++Disconnects; };
        ConnectTo(S, L.Port());
        sockpeer::TFd Peer = L.Accept();
        ASSERT_NE(Peer, sockpeer::NoFd) << C.Name;
        ASSERT_TRUE(sockpeer::SendAll(Peer, C.Sent));
        sockpeer::CloseGraceful(Peer);
        // The result is ignored on purpose. With data unread the condition must not come true, and
        // the full wait then gives a wrong disconnect time to happen.
        PumpUntil([&] { return !S.Connected; }, 500);
        // With nothing left to read, the close notification alone disconnects the component and
        // raises the event, without a call from the test.
        if (C.Sent.empty()) {
            EXPECT_FALSE(S.Connected) << C.Name;
            EXPECT_EQ(Disconnects, 1) << C.Name;
        } else {
            EXPECT_TRUE(S.Connected) << C.Name;
            EXPECT_EQ(Disconnects, 0) << C.Name;
            std::string Line;
            // The line comes back with its line break, so "left\n" equals what was sent.
            S.ReadLn(Line);
            EXPECT_EQ(Line, C.Sent) << C.Name;
            // The data is used up, so this read meets the peer's close. It gives an empty line and
            // leaves the disconnect to the explicit call below.
            S.ReadLn(Line);
            EXPECT_EQ(Line, "") << C.Name;
            S.Disconnect();
            EXPECT_EQ(Disconnects, 1) << C.Name;
        }
        // Either way the component holds a fresh socket that connects again; a notification
        // of the closed one (Windows posts the close once the data is read) never reaches it.
        ConnectTo(S, L.Port());
        Peer = L.Accept();
        ASSERT_NE(Peer, sockpeer::NoFd) << C.Name;
        ASSERT_TRUE(sockpeer::SendAll(Peer, "again\n"));
        std::string Line;
        S.ReadLn(Line);
        EXPECT_EQ(Line, "again\n") << C.Name;
        // Lets a late close notification of the old socket be dispatched while the new connection
        // is open; it must be told apart by its socket and ignored.
        PumpFor(100);
        EXPECT_TRUE(S.Connected) << C.Name;
        EXPECT_EQ(Disconnects, 1) << C.Name;
        S.Disconnect();
        sockpeer::CloseGraceful(Peer);
    }
}

TEST(AsyncSocketLifecycle, DestructionClosesWithAResetAndRaisesNothing) {
    sockpeer::TListener L;
    int Events = 0;
    auto S = std::make_unique<TTestSocket>(nullptr);
    ConnectTo(*S, L.Port());
    sockpeer::TFd Peer = L.Accept();
    ASSERT_GE(Peer, 0);
    // Attached after the connection is made, so that the counter holds just what destruction
    // raises.
    S->OnDisconnect = [&](TObject*) { ++Events; };
    S->OnStatus = [&](TComponent*, const std::string&) { ++Events; };
    S->ReportLevel = 8;
    S.reset();
    EXPECT_EQ(Events, 0);
    // The share of the library is given back although no event announced the close.
    EXPECT_EQ(WinsockStartCount, 0);
    // The first socket closes with a reset, never a graceful shutdown.
    EXPECT_TRUE(sockpeer::SeesReset(Peer));
    sockpeer::CloseGraceful(Peer);
}

// ---- notifications ------------------------------------------------------------------------

TEST(AsyncSocketNotifications, ActOnlyOnTheirOwnSocketAndLookUp) {
    // Says what goes into the message's first parameter: a socket for the socket notifications, a
    // look-up handle for the look-up answer. The component must compare it with its own before
    // acting.
    enum TWhich { OwnSocket, OtherSocket, InFlight, NotInFlight };
    // Each row gives the message and the state expected after it. An error in a connect clears
    // EventOk but leaves the wait flag alone, while an accept and an answered look-up also end the
    // wait. An out-of-band notice changes nothing.
    struct {
        const char* Name;
        UINT Msg;
        TWhich Socket;
        LPARAM LParam;
        bool EventOk, WaitEnded, Connected;
        int DataReady, Requests, Connects;
    } Cases[] = {
        {"read", WM_SOCKET_NOTIFY, OwnSocket, WSAMAKESELECTREPLY(FD_READ, 0), true, false, false, 1, 0, 0},
        {"out-of-band", WM_SOCKET_NOTIFY, OwnSocket, WSAMAKESELECTREPLY(FD_OOB, 0), true, false, false, 0, 0,
         0},
        {"accept", WM_SOCKET_NOTIFY, OwnSocket, WSAMAKESELECTREPLY(FD_ACCEPT, 0), true, true, true, 0, 1, 0},
        {"connect", WM_SOCKET_NOTIFY, OwnSocket, WSAMAKESELECTREPLY(FD_CONNECT, 0), true, false, true, 0, 0,
         1},
        {"failed connect", WM_SOCKET_NOTIFY, OwnSocket, WSAMAKESELECTREPLY(FD_CONNECT, 10061), false, false,
         false, 0, 0, 0},
        {"another socket's close", WM_SOCKET_NOTIFY, OtherSocket, WSAMAKESELECTREPLY(FD_CLOSE, 10054), true,
         false, false, 0, 0, 0},
        {"another socket's connect", WM_SOCKET_NOTIFY, OtherSocket, WSAMAKESELECTREPLY(FD_CONNECT, 0), true,
         false, false, 0, 0, 0},
        {"the look-up in flight, failed", WM_HOST_LOOKUP_DONE, InFlight, WSAMAKESELECTREPLY(0, 11001), false,
         true, false, 0, 0, 0},
        {"the look-up in flight, done", WM_HOST_LOOKUP_DONE, InFlight, WSAMAKESELECTREPLY(0, 0), true, true,
         false, 0, 0, 0},
        {"another look-up", WM_HOST_LOOKUP_DONE, NotInFlight, WSAMAKESELECTREPLY(0, 11001), true, false,
         false, 0, 0, 0},
        {"above the two messages", WM_HOST_LOOKUP_DONE + 1, OwnSocket, WSAMAKESELECTREPLY(0, 10054), true,
         false, false, 0, 0, 0},
    };
    for (auto& C : Cases) {
        TTestSocket S(nullptr);
        int DataReady = 0, Requests = 0, Connects = 0;
        // The throw shows that an exception from this handler goes no further: the message still
        // returns 0 and the event still counts as good.
        S.OnDataReady = [&](TObject*) {
            ++DataReady;
            throw Exception("dropped");
        };
        S.OnConnectionRequest = [&](TObject*) { ++Requests; };
        S.OnConnect = [&](TObject*) { ++Connects; };
        // Starting from true and false, a message that is ignored leaves both as they are, so the
        // rows for other sockets and look-ups expect exactly these values.
        S.FEventOk = true;
        S.FWaitEnded = false;
        WPARAM Which = S.FSocket;
        // Flipping one bit gives a number that is certain to differ from the component's own
        // socket.
        if (C.Socket == OtherSocket) Which = S.FSocket ^ 0x100;
        if (C.Socket == InFlight || C.Socket == NotInFlight) {
            // An invented handle is enough, because the message is built here and no real look-up
            // runs.
            S.FLookupHandle = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
            Which = C.Socket == InFlight ? 0x1234 : 0x4321;
        }
        // SendMessageA runs the window's handler before it returns, so the state can be checked at
        // once without pumping the queue.
        EXPECT_EQ(SendMessageA(S.FSocketWindow, C.Msg, Which, C.LParam), 0) << C.Name;
        if (C.Socket == InFlight || C.Socket == NotInFlight) {
            // The matching answer clears the handle, also when it reports a failure. An answer for
            // another look-up must leave it, or the real one would later go unrecognised.
            EXPECT_EQ(S.FLookupHandle == nullptr, C.Socket == InFlight) << C.Name;
        }
        S.FLookupHandle = nullptr;  // not a real one
        EXPECT_EQ(S.FEventOk, C.EventOk) << C.Name;
        EXPECT_EQ(S.FWaitEnded, C.WaitEnded) << C.Name;
        EXPECT_EQ(S.Connected, C.Connected) << C.Name;
        EXPECT_EQ(DataReady, C.DataReady) << C.Name;
        EXPECT_EQ(Requests, C.Requests) << C.Name;
        EXPECT_EQ(Connects, C.Connects) << C.Name;
    }
}

TEST(AsyncSocketLifecycle, DestructionRaisesNoSocketErrorEventWhenTheCloseFails) {
    auto S = std::make_unique<TTestSocket>(nullptr);
    int Events = 0;
    // Attached while the socket is still valid, so the counter would catch an error event at any
    // point of the destruction.
    S->OnSocketError = [&](TComponent*, uint16_t, const std::string&) { ++Events; };
    // Closed behind the component's back: its own close then fails with 10038.
    ASSERT_EQ(closesocket(S->FSocket), 0);
    S.reset();
    EXPECT_EQ(Events, 0);
    // The failed close must not cut the destructor short: the component still gives back its share
    // of the library.
    EXPECT_EQ(WinsockStartCount, 0);
}

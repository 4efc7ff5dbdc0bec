// The socket component's transfer primitives against real loopback peers: lines, buffers,
// files and texts, with their counters, packet events, time-outs and cancel texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/net/socket/AsyncSocketTesting.h"
#include "tests/support/SocketPeer.h"
#include "tests/support/LoopbackServer.h"

using namespace sockettest;
using varkelo::test::EntriesIn;
using varkelo::test::TLoopbackServer;
using varkelo::test::TScript;
using varkelo::test::TStep;

namespace {

// What is left in the socket after an operation: everything until the peer's close.
std::string Rest(TAsyncSocket& S) {
    // A MaxLen of -1 sets no limit, so the capture runs until the peer closes. Scripts used with
    // this helper therefore end in Close; one that holds the connection open would run into the
    // time-out and throw.
    std::string Text;
    S.CaptureString(Text, -1);
    return Text;
}

// Captures everything until the peer closes, into the file at Path or into Text.
void CaptureInto(TAsyncSocket& S, bool ToFile, const std::string& Path, std::string& Text) {
    // Only the string branch fills Text; after a file capture the caller reads Path back instead.
    // Both branches let the component's exceptions through, so callers can wrap the helper in
    // ErrorOf.
    if (ToFile)
        S.CaptureFile(Path);
    else
        S.CaptureString(Text, -1);
}

}  // namespace

// ---- ReadLn ------------------------------------------------------------------------------

TEST(AsyncSocketReadLn, TakesOneLineAndNeverAByteBeyondIt) {
    // Each case reads as many lines as it lists and then drains the socket. The two checks belong
    // together: a ReadLn that took too much could still return the right line, but the surplus
    // would be missing from Rest.
    struct {
        const char* Name;
        TScript Script;
        std::vector<std::string> Lines;
        std::string Rest;
    } Cases[] = {
        {"CR LF and more", {TStep::Send("abc\r\ndef"), TStep::Close()}, {"abc\r\n"}, "def"},
        {"LF alone", {TStep::Send("abc\n"), TStep::Close()}, {"abc\n"}, ""},
        {"a CR does not end a line", {TStep::Send("ab\rcd\nx"), TStep::Close()}, {"ab\rcd\n"}, "x"},
        {"two lines at once",
         {TStep::Send("one\ntwo\r\nrest"), TStep::Close()},
         {"one\n", "two\r\n"},
         "rest"},
        {"a line in pieces",
         {TStep::Send("ab"), TStep::Pause(50), TStep::Send("c"), TStep::Pause(50), TStep::Send("d\r"),
          TStep::Pause(50), TStep::Send("\nnext"), TStep::Close()},
         {"abcd\r\n"},
         "next"},
        {"close before the line ends", {TStep::Send("abc"), TStep::Close()}, {""}, ""},
        {"close after a part was taken", {TStep::Send("abc"), TStep::Pause(100), TStep::Close()}, {""}, ""},
        {"empty line", {TStep::Send("\nz"), TStep::Close()}, {"\n"}, "z"},
        {"the longest line",
         {TStep::Send(std::string(65535, 'a') + "\nz"), TStep::Close()},
         {std::string(65535, 'a') + "\n"},
         "z"},
    };
    for (auto& C : Cases) {
        TLoopbackServer Server({C.Script});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        for (auto& Expected : C.Lines) {
            // The old contents show that ReadLn sets its argument even when no line arrives. When
            // the peer closes after "abc" without a line end, the result is an empty string,
            // neither "stale" nor the partial "abc".
            std::string Line = "stale";
            S.ReadLn(Line);
            EXPECT_EQ(Line, Expected) << C.Name;
        }
        // For "abc\r\ndef" the loop has taken five bytes and exactly "def" must remain. A receive
        // of a whole block in ReadLn would swallow it.
        EXPECT_EQ(Rest(S), C.Rest) << C.Name;
        EXPECT_FALSE(S.FCanceled) << C.Name;
    }
}

TEST(AsyncSocketReadLn, EndsInAnOrderlyWayOnALongLineAResetACancelAndTheTimeOut) {
    // 65536 bytes without a line end fill the buffer: an error, not an overrun or a hang.
    {
        // The longest accepted line is 65535 characters plus the LF, 65536 bytes in all. Here the
        // first 65536 bytes hold no LF, so the limit is passed even though a line end follows
        // later. Hold keeps the connection open, so a close cannot be what ends the call.
        TLoopbackServer Server({{TStep::Send(std::string(65536, 'a') + "b\n"), TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        std::string Line;
        EXPECT_EQ(ErrorOf([&] { S.ReadLn(Line); }), "Line too long");
        Server.Stop();
    }
    // A reset in the middle of a line.
    {
        TLoopbackServer Server({{TStep::Send("abc"), TStep::Pause(100), TStep::Reset()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        std::string Line = "stale";
        std::string Error = ErrorOf([&] { S.ReadLn(Line); });
        // Either ending is accepted, because the reset may surface as an exception or as a plain
        // return. In the second case the line must be empty, so that the three bytes received are
        // not passed off as a line.
        EXPECT_TRUE(Error.empty() || Error == "10054:Connection reset by peer") << Error;
        if (Error.empty()) {
            EXPECT_EQ(Line, "");
        }
    }
    // The time-out counts from the start: a line still unfinished after it is cancelled.
    {
        TLoopbackServer Server({{TStep::Send("ab"), TStep::Pause(100), TStep::Send("c"), TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        // This has to come after ConnectTo, which sets TimeOut to 10000 itself and would overwrite
        // an earlier value.
        S.TimeOut = 500;
        std::string Line;
        auto Start = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorOf([&] { S.ReadLn(Line); }), "Socket readln aborted");
        // The bounds lie around the 500 ms time-out: a little below it for timer tolerance, and
        // well above it for a busy machine, yet far from the 10 seconds used for connecting.
        EXPECT_GE(SecondsSince(Start), 0.4);
        EXPECT_LE(SecondsSince(Start), 3.0);
        // The cancel flag is cleared by the time the exception leaves ReadLn. If it stayed set,
        // the next operation would be cancelled by a time-out that belonged to this one.
        EXPECT_FALSE(S.FCanceled);
        EXPECT_EQ(Line, "abc");  // what was taken stays taken
        Server.Stop();
    }
    // A cancel made before the call: one pass, then the cancel; the line stays in the socket.
    {
        TLoopbackServer Server({{TStep::Send("whole\nrest"), TStep::Close()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        // Pumping first lets the line reach the socket. A full line is then ready when ReadLn
        // makes its pass, and the cancel still has to win over it.
        PumpFor(100);
        S.Cancel();
        std::string Line;
        EXPECT_TRUE(IsAbort([&] { S.ReadLn(Line); }));
        EXPECT_FALSE(S.FCanceled);
        EXPECT_EQ(Line, "");
        // The second call proves two things: the cancelled pass took no bytes, and the cancel was
        // used up by the call it ended.
        S.ReadLn(Line);
        EXPECT_EQ(Line, "whole\n");
    }
}

// A receive that breaks between the peek and the taking of the peeked bytes.
class TBreakingSocket : public TTestSocket {
public:
    using TTestSocket::TTestSocket;
    int BreakAt = 0;  // the receive (not peek) call that breaks, counted from 1
    int Result = -1;  // what it answers: -1 with Error set, 0, or a short count
    int Error = 0;
    int Receives = 0;

protected:
    // Peeks pass through untouched and uncounted. Receives that take bytes are counted, and the
    // one numbered BreakAt gives the prepared answer instead; later ones work normally again, so a
    // retry can succeed.
    int ReceiveFromSocket(char* Buf, int Len, int Flags) override {
        // The order of the two conditions matters: a call with flags must not raise the counter.
        // Since the counter is raised before the comparison, the first receive is number 1 and the
        // default BreakAt of 0 never matches.
        if (Flags == 0 && ++Receives == BreakAt) {
            // A short count is a real receive with a smaller length, so the bytes it leaves out
            // stay in the socket for the next call. std::min keeps the length within the caller's
            // buffer.
            if (Result > 0) return TTestSocket::ReceiveFromSocket(Buf, std::min(Len, Result), Flags);
            // This branch reads nothing from the socket, so the peeked bytes are still there
            // afterwards. The error code is set just before returning, because a caller learns the
            // cause of a -1 from the last error.
            WSASetLastError(Error);
            return Result;
        }
        return TTestSocket::ReceiveFromSocket(Buf, Len, Flags);
    }
};

TEST(AsyncSocketReadLn, AReceiveThatBreaksAfterThePeekLosesNothingAndEndsInOrder) {
    // The script sends "abc", pauses, then sends "def\nz", so receive 1 takes "abc" and receive 2
    // takes "def\n". With BreakAt 2 and Result 2, the second receive yields just "de"; ReadLn must
    // then fetch "f\n" and still return "abcdef\n". A reset throws, whereas a close or a lost
    // connection returns an empty line.
    struct {
        const char* Name;
        int BreakAt;
        int Result;
        int Error;
        const char* Line;    // when it returns
        const char* Thrown;  // when it fails
    } Cases[] = {
        {"reset on taking the first piece", 1, -1, 10054, "", "10054:Connection reset by peer"},
        {"reset on taking the line end", 2, -1, 10054, "", "10054:Connection reset by peer"},
        {"closed on taking the line end", 2, 0, 0, "", nullptr},
        {"not connected any more", 2, -1, WSAENOTCONN, "", nullptr},
        {"would block once", 2, -1, WSAEWOULDBLOCK, "abcdef\n", nullptr},
        {"short receive of the first piece", 1, 1, 0, "abcdef\n", nullptr},
        {"short receive of the line end", 2, 2, 0, "abcdef\n", nullptr},
    };
    for (auto& C : Cases) {
        TLoopbackServer Server(
            {{TStep::Send("abc"), TStep::Pause(100), TStep::Send("def\nz"), TStep::Close()}});
        TBreakingSocket S(nullptr);
        ConnectTo(S, Server.Port());
        S.BreakAt = C.BreakAt;
        S.Result = C.Result;
        S.Error = C.Error;
        std::string Line = "stale";
        std::string Error = ErrorOf([&] { S.ReadLn(Line); });
        // Line is compared only when ReadLn returns; after an exception the message alone counts.
        if (C.Thrown) {
            EXPECT_EQ(Error, C.Thrown) << C.Name;
        } else {
            EXPECT_EQ(Error, "") << C.Name;
            EXPECT_EQ(Line, C.Line) << C.Name;
        }
        // Where the line was completed, exactly "z" must remain. This shows that the retry after a
        // short or blocked receive neither skipped a byte nor took one twice.
        if (std::string(C.Line) == "abcdef\n") {
            EXPECT_EQ(Rest(S), "z") << C.Name;
        }
    }
}

// ---- Write, Writeln, SendBuffer, Transaction ------------------------------------------------

TEST(AsyncSocketWrite, SendsTextUpToItsFirstNulWithinTheSixteenBitLimit) {
    // The 65535 limit covers what goes out, including the CR LF that Writeln adds: 65533 + 2 =
    // 65535 is sent, 65534 + 2 = 65536 raises the range error and sends nothing. Write stops at
    // the first NUL, so "ab\0cd" arrives as "ab", while SendBuffer goes by its length and delivers
    // all seven bytes.
    struct {
        const char* Name;
        std::function<void(TAsyncSocket&)> Send;
        std::string Arrives;
        bool RangeError;
    } Cases[] = {
        {"empty text", [](TAsyncSocket& S) { S.Write(""); }, "", false},
        {"empty line", [](TAsyncSocket& S) { S.Writeln(""); }, "\r\n", false},
        {"text and line",
         [](TAsyncSocket& S) {
             S.Write("GET");
             S.Writeln(" /");
         },
         "GET /\r\n", false},
        {"up to the NUL", [](TAsyncSocket& S) { S.Write(std::string("ab\0cd", 5)); }, "ab", false},
        {"65535 bytes", [](TAsyncSocket& S) { S.Write(std::string(65535, 'x')); }, std::string(65535, 'x'),
         false},
        {"65536 bytes", [](TAsyncSocket& S) { S.Write(std::string(65536, 'x')); }, "", true},
        {"line of 65535 with CR LF", [](TAsyncSocket& S) { S.Writeln(std::string(65533, 'y')); },
         std::string(65533, 'y') + "\r\n", false},
        {"line of 65536 with CR LF", [](TAsyncSocket& S) { S.Writeln(std::string(65534, 'y')); }, "", true},
        {"buffer with a length", [](TAsyncSocket& S) { S.SendBuffer("abc\0def", 7); },
         std::string("abc\0def", 7), false},
    };
    for (auto& C : Cases) {
        TLoopbackServer Server({{TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        bool Range = false;
        try {
            // Only the range error is caught. Any other exception leaves the test body and fails
            // the test instead of being mistaken for the expected one.
            C.Send(S);
        } catch (const ERangeError&) {
            Range = true;
        }
        EXPECT_EQ(Range, C.RangeError) << C.Name;
        // A reset could overtake bytes still on their way.
        PumpUntil([&] { return Server.Received(0).size() >= C.Arrives.size(); }, 5000);
        S.Disconnect();
        Server.Stop();
        // The wait above accepts more bytes than expected, so this exact comparison is what
        // catches surplus ones. When nothing should arrive, the wait ends at once and this check
        // carries the whole case.
        EXPECT_EQ(Server.Received(0), C.Arrives) << C.Name;
    }
}

TEST(AsyncSocketWrite, TransactionSendsALineAndReadsTheReplyCode) {
    // The code is a signed 16-bit number: 32767 is accepted and 32768 raises the range error.
    // Leading zeros and a following dash are fine, so "0042-x" gives 42. A reply that does not
    // start with digits gives 0, even if a number comes later as in "abc 250". "9999999999 x" also
    // gives 0 without an exception, unlike "12345678901".
    struct {
        std::string Reply;
        int16_t Code;
        bool RangeError;
    } Cases[] = {
        {"250 ok\r\n", 250, false},   {"abc 250\r\n", 0, false}, {"0042-x\n", 42, false},
        {"32767\n", 32767, false},    {"32768\n", 0, true},      {"12345678901\n", 0, true},
        {"9999999999 x\n", 0, false}, {"\n", 0, false},
    };
    for (auto& C : Cases) {
        // ReadUntil holds the reply back until the full command line has come in, so the reply
        // cannot precede the command.
        TLoopbackServer Server({{TStep::ReadUntil("\r\n"), TStep::Send(C.Reply), TStep::Close()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        std::vector<std::string> Seen;
        S.ReportLevel = 1;
        S.OnStatus = [&](TComponent*, const std::string& T) { Seen.push_back(T); };
        std::string Reply;
        bool Range = false;
        try {
            S.Transaction("HELO x", Reply);
        } catch (const ERangeError&) {
            Range = true;
        }
        EXPECT_EQ(Range, C.RangeError) << C.Reply;
        // ReplyLine holds the full reply, line end included, even when its number is out of range,
        // and ReplyCode is then 0. A caller that catches the range error can still see what the
        // server said.
        EXPECT_EQ(S.ReplyLine, C.Reply);
        EXPECT_EQ(S.ReplyCode, C.Code) << C.Reply;
        if (!Range) {
            EXPECT_EQ(Reply, C.Reply);
        }
        // At report level 1 the transaction makes exactly one status report, the reply line
        // itself. An extra report at this level would fail the comparison.
        EXPECT_EQ(Seen, std::vector<std::string>{C.Reply});
        Server.Stop();
        EXPECT_EQ(Server.Received(0), "HELO x\r\n");
    }
}

// ---- SendFile ------------------------------------------------------------------------------

TEST(AsyncSocketSendFile, SendsTheFileCountsItAndRaisesOnPacketSent) {
    TTempDir Dir;
    // The largest size is 131172 bytes, two full blocks of 65536 and one of 100, hence at least
    // three events. The number is a minimum, so a block sent in several parts is allowed.
    struct {
        const char* Name;
        size_t Size;
        int MinEvents;
    } Cases[] = {{"three blocks", 2 * 65536 + 100, 3}, {"empty", 0, 0}, {"one byte", 1, 1}};
    for (auto& C : Cases) {
        std::string Data = Pattern(C.Size, 7);
        std::string Path = Dir.File("send.bin");
        WriteFile(Path, Data);
        TLoopbackServer Server({{TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        S.SentBytes = 1000;  // grows from where it is; it is never reset
        int Events = 0;
        int32_t Last = S.SentBytes;
        // The handler demands that the counter has grown since the previous event. SentBytes must
        // therefore be updated before the event is raised, and an event without progress fails.
        S.OnPacketSent = [&](TObject* Sender) {
            EXPECT_EQ(Sender, &S);
            EXPECT_GT(S.SentBytes, Last);
            Last = S.SentBytes;
            ++Events;
        };
        S.SendFile(Path);
        EXPECT_EQ(S.SentBytes, 1000 + static_cast<int32_t>(C.Size)) << C.Name;
        EXPECT_GE(Events, C.MinEvents) << C.Name;
        // A minimum of 0 would accept any number of events, so the empty file needs its own check
        // that there were none.
        if (C.Size == 0) {
            EXPECT_EQ(Events, 0);
        }
        PumpUntil([&] { return Server.Received(0).size() >= Data.size(); }, 5000);
        S.Disconnect();
        Server.Stop();
        EXPECT_TRUE(Server.Received(0) == Data) << C.Name;
    }
    {
        // Bytes the signed 32-bit counter could not take are not sent.
        std::string Path = Dir.File("near-limit.bin");
        WriteFile(Path, std::string(100, 'n'));
        TLoopbackServer Server({{TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        // The counter stands at 2147483637 with room for 10 more, while the file has 100 bytes.
        // The block is refused as a whole: the counter stays as it was and not even the 10 bytes
        // that would fit go out.
        S.SentBytes = 2147483647 - 10;
        EXPECT_EQ(ErrorOf([&] { S.SendFile(Path); }), "Transfer exceeds 2147483647 bytes");
        EXPECT_EQ(S.SentBytes, 2147483647 - 10);
        // Bytes sent by mistake get time to reach the server before the connection ends; otherwise
        // the empty result below would prove little.
        PumpFor(100);
        S.Disconnect();
        Server.Stop();
        EXPECT_EQ(Server.Received(0), "");
    }
    TTestSocket S(nullptr);
    std::string Missing = Dir.File("missing.bin");
    // This socket was never connected, yet the error is about the file, so the file is opened
    // before a missing connection can matter.
    EXPECT_EQ(ErrorOf([&] { S.SendFile(Missing); }), "Cannot open file " + Missing);
    EXPECT_EQ(S.SentBytes, 0);
}

// ---- CaptureFile ---------------------------------------------------------------------------

TEST(AsyncSocketCaptureFile, StoresUnevenPiecesByteForByteUntilEitherNormalEnd) {
    TTempDir Dir;
    // The sizes lie on both sides of the 65536 boundary and mix tiny pieces with large ones, so
    // that pieces and received blocks do not line up.
    const size_t Sizes[] = {1, 7, 65535, 65536, 65537, 1000003, 3, 200000, 2 * 1024 * 1024 + 11, 5000};
    std::string Data;
    TScript Pieces;
    for (size_t I = 0; I < std::size(Sizes); ++I) {
        // Each piece has its own seed, so two pieces in the wrong order or one stored twice would
        // change the data.
        std::string Piece = Pattern(Sizes[I], static_cast<unsigned>(I + 1));
        Data += Piece;
        Pieces.push_back(TStep::Send(Piece));
        // A pause follows pieces 0, 3, 6 and 9. The pieces in between run together, so the capture
        // meets both partly filled and full receives.
        if (I % 3 == 0) Pieces.push_back(TStep::Pause(30));
    }

    struct {
        const char* Name;
        bool NotificationFirst;  // the close notification is handled while nothing is left to read
    } Cases[] = {{"receive sees the close", false}, {"close notification first", true}};
    for (auto& C : Cases) {
        TScript Script = Pieces;
        // The pause gives the capture time to empty the socket, so the close notification finds
        // nothing to read and handles the close itself. Without it, the close directly follows the
        // last data.
        if (C.NotificationFirst) Script.push_back(TStep::Pause(300));
        Script.push_back(TStep::Close());
        TLoopbackServer Server({Script});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        std::string Path = Dir.File("capture.bin");
        // The old file has 10485760 bytes and the new data 3498785. Because the old one is longer,
        // writing over it without replacing it would leave a tail that the comparison below would
        // find.
        const std::string Old(10 * 1024 * 1024, 'o');
        WriteFile(Path, Old);  // replaced at the end
        int Events = 0, Disconnects = 0;
        S.OnDisconnect = [&](TObject*) { ++Disconnects; };
        S.OnPacketRecvd = [&](TObject* Sender) {
            EXPECT_EQ(Sender, &S);
            ++Events;
            // Every block is in the capture's own file beside the old one, which stays as it was
            // until the capture ends.
            const std::vector<std::string> Entries = EntriesIn(Dir.Path());
            // A failed ASSERT leaves just this handler, not the test, so the capture goes on and
            // the failure is still recorded. It also keeps the index 1 below from being used on a
            // shorter list.
            ASSERT_EQ(Entries.size(), 2u);
            // The name of the capture's own file is not fixed here, so it is found as the entry
            // that is not the target.
            const std::string Fresh = Entries[0] == "capture.bin" ? Entries[1] : Entries[0];
            // The sizes match inside the event, so each block is written to the file and counted
            // before its event is raised. A write held back in a buffer would show as a smaller
            // file.
            ASSERT_EQ(std::filesystem::file_size(Dir.File(Fresh)), static_cast<uintmax_t>(S.ReceivedBytes));
            ASSERT_EQ(std::filesystem::file_size(Path), Old.size());
        };
        S.CaptureFile(Path);
        EXPECT_EQ(S.ReceivedBytes, static_cast<int32_t>(Data.size())) << C.Name;
        EXPECT_TRUE(ReadFile(Path) == Data) << C.Name;
        // The capture's own file must be gone once the capture ends; only the finished target
        // remains.
        EXPECT_EQ(EntriesIn(Dir.Path()), std::vector<std::string>{"capture.bin"}) << C.Name;
        EXPECT_GE(Events, 6) << C.Name;
        EXPECT_FALSE(S.FCanceled);
        if (C.NotificationFirst) {
            EXPECT_EQ(Disconnects, 1) << C.Name;
            EXPECT_FALSE(S.Connected) << C.Name;
        }
        S.Disconnect();
    }
}

TEST(AsyncSocketCaptureFile, ReceiveSeesTheCloseWhenTheNotificationFoundDataLeft) {
    TTempDir Dir;
    std::string Data = Pattern(100000, 3);
    TLoopbackServer Server({{TStep::Send(Data), TStep::Close()}});
    std::vector<std::string> Seen;  // outlives the socket, which reports until it ends
    TTestSocket S(nullptr);
    // Reporting starts before the connection is made, so that no report is missed by the count
    // below.
    RecordStatus(S, Seen);
    int Disconnects = 0;
    S.OnDisconnect = [&](TObject*) { ++Disconnects; };
    ConnectTo(S, Server.Port());
#ifndef _WIN32
    // The close notification looks for data (the only report of that name), finds it and does
    // nothing. Windows sends that notification only once the data has been read.
    ASSERT_TRUE(PumpUntil([&] { return std::count(Seen.begin(), Seen.end(), "Data Available") > 0; }, 10000));
#endif
    EXPECT_TRUE(S.Connected);
    std::string Path = Dir.File("capture.bin");
    S.CaptureFile(Path);
    EXPECT_TRUE(ReadFile(Path) == Data);
    // Here the capture ends because a receive meets the close, and that alone neither raises
    // OnDisconnect nor clears Connected. The event comes once, from the Disconnect call below, so
    // callers of CaptureFile must still disconnect.
    EXPECT_EQ(Disconnects, 0);
    EXPECT_TRUE(S.Connected);  // until the caller disconnects
    S.Disconnect();
    EXPECT_EQ(Disconnects, 1);
}

TEST(AsyncSocketCaptureFile, AnImmediateCloseGivesAnEmptyFileAndAMissingFolderAnError) {
    TTempDir Dir;
    TLoopbackServer Server({{TStep::Close()}});
    TTestSocket S(nullptr);
    ConnectTo(S, Server.Port());
    std::string Path = Dir.File("empty.bin");
    WriteFile(Path, "old contents");
    int Events = 0;
    S.OnPacketRecvd = [&](TObject*) { ++Events; };
    S.CaptureFile(Path);
    EXPECT_TRUE(std::filesystem::exists(Path));
    EXPECT_EQ(std::filesystem::file_size(Path), 0u);
    EXPECT_EQ(S.ReceivedBytes, 0);
    EXPECT_EQ(Events, 0);

    // Nothing but a plain file is taken the place of; a link is not followed either.
    const std::string Victim = Dir.File("victim.txt");
    WriteFile(Victim, "victim");
    std::filesystem::create_symlink(Victim, Dir.File("link.bin"));
    std::filesystem::create_directory(Dir.File("folder.bin"));
    // This is shorter than the 1300 ms pumped at the end. A timer left running by one of the
    // failed captures would fire within that time and set the cancel flag.
    S.TimeOut = 1000;
    for (const std::string& Bad : {Dir.File("no/such/folder.bin"), Dir.File("link.bin"),
                                   Dir.File("folder.bin"), std::string("/dev/null")}) {
        EXPECT_EQ(ErrorOf([&] { S.CaptureFile(Bad); }), "Cannot create file " + Bad);
    }
    EXPECT_EQ(ReadFile(Victim), "victim");
    EXPECT_TRUE(std::filesystem::is_symlink(Dir.File("link.bin")));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    // The list also shows that the refused captures left no file of their own in the folder.
    EXPECT_EQ(EntriesIn(Dir.Path()),
              (std::vector<std::string>{"empty.bin", "folder.bin", "link.bin", "victim.txt"}));
    PumpFor(1300);  // the time-out was stopped: nothing cancels the next operation
    EXPECT_FALSE(S.FCanceled);
}

TEST(AsyncSocketCaptureFile, ALinkPlantedDuringTheCaptureIsNeverWrittenThrough) {
    struct {
        const char* Name;
        bool FileAtStart;  // a plain file is replaced at the end; into nothing, nothing may appear
    } Cases[] = {{"nothing at the path", false}, {"an old file at the path", true}};
    for (auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTempDir Dir;
        const std::string Data = Pattern(200000, 5);
        TLoopbackServer Server({{TStep::Send(Data.substr(0, 1000)), TStep::Pause(50),
                                 TStep::Send(Data.substr(1000)), TStep::Close()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        const std::string Path = Dir.File("capture.bin"), Victim = Dir.File("victim.txt");
        WriteFile(Victim, "victim");
        if (C.FileAtStart) WriteFile(Path, "old");
        bool Planted = false;
        // The first event swaps the path for a link while most of the data is still to come, and
        // later events do nothing. The script's short first piece followed by a pause makes sure
        // that the capture is then still under way.
        S.OnPacketRecvd = [&](TObject*) {
            if (Planted) return;
            // remove reports a missing file by its result and does not throw, so the same handler
            // serves the case that starts with nothing at the path.
            std::filesystem::remove(Path);
            std::filesystem::create_symlink(Victim, Path);
            Planted = true;
        };
        const std::string Error = ErrorOf([&] { S.CaptureFile(Path); });
        EXPECT_TRUE(Planted);
        EXPECT_EQ(ReadFile(Victim), "victim");
        // With an old file at the start, the end of the capture replaces whatever entry is at the
        // path, here the link itself and not its target. With nothing at the start, an entry that
        // has appeared since makes the capture fail and is left alone.
        if (C.FileAtStart) {
            EXPECT_EQ(Error, "");
            EXPECT_FALSE(std::filesystem::is_symlink(Path));
            EXPECT_TRUE(ReadFile(Path) == Data);
        } else {
            EXPECT_EQ(Error, "Cannot create file " + Path);
            EXPECT_TRUE(std::filesystem::is_symlink(Path));
        }
        EXPECT_EQ(EntriesIn(Dir.Path()), (std::vector<std::string>{"capture.bin", "victim.txt"}));
        S.Disconnect();
    }
}

TEST(AsyncSocketCapture, SilenceLongerThanTheTimeOutCancelsWithoutSpinning) {
    TTempDir Dir;
    // The two captures report a cancel in different words, and CaptureFile uses the same text as
    // the sending methods.
    struct {
        const char* Name;
        bool ToFile;
        const char* Text;
    } Cases[] = {{"CaptureFile", true, "Socket send aborted"},
                 {"CaptureString", false, "Socket capture aborted"}};
    for (auto& C : Cases) {
        // Blocks at least every 300 ms keep it going past the time-out; then a silence ends it.
        TLoopbackServer Server({{TStep::Send("a"), TStep::Pause(300), TStep::Send("b"), TStep::Pause(300),
                                 TStep::Send("c"), TStep::Pause(300), TStep::Send("d"), TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        S.TimeOut = 700;
        std::string Path = Dir.File("silent.bin");
        std::string Text;
        auto Start = std::chrono::steady_clock::now();
        double Cpu = sockpeer::ThreadCpuSeconds();
        std::string Error = ErrorOf([&] { CaptureInto(S, C.ToFile, Path, Text); });
        double Elapsed = SecondsSince(Start);
        EXPECT_EQ(Error, C.Text) << C.Name;
        EXPECT_FALSE(S.FCanceled) << C.Name;
        EXPECT_EQ(S.ReceivedBytes, 4) << C.Name;
        // What arrived before the cancel is kept although the call ends with an exception. For a
        // file capture it is already under the target's name.
        EXPECT_EQ(C.ToFile ? ReadFile(Path) : Text, "abcd") << C.Name;
        // The bytes arrive at about 0, 300, 600 and 900 ms and each one restarts the 700 ms
        // time-out, so the end comes at about 1600 ms. A time-out counted from the start, as in
        // ReadLn, would end the capture at 700 ms, before "d".
        EXPECT_GE(Elapsed, 0.9 + 0.6) << C.Name;
        EXPECT_LE(Elapsed, 6.0) << C.Name;
        // A loop that spun would burn the whole wait.
        EXPECT_LT(sockpeer::ThreadCpuSeconds() - Cpu, 0.5 * Elapsed) << C.Name;
        Server.Stop();
    }
}

TEST(AsyncSocketCapture, ACounterThatWouldPassTheSigned32BitLimitEndsWithAnError) {
    TTempDir Dir;
    for (bool ToFile : {true, false}) {
        TLoopbackServer Server(
            {{TStep::Send("0123456789"), TStep::Pause(100), TStep::Send("abcdefghij"), TStep::Close()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        // The first block is counted; a handler then puts the counter near its limit.
        S.OnPacketRecvd = [&](TObject*) {
            // The counter becomes 2147483642, which leaves room for 5 bytes, and the next block
            // has 10. That block is refused whole, so neither the counter nor the stored data
            // grows. The pause in the script keeps the two blocks apart; the condition relies on
            // the first one being exactly 10 bytes.
            if (S.ReceivedBytes == 10) S.ReceivedBytes = 2147483647 - 5;
        };
        std::string Path = Dir.File("big.bin");
        std::string Text;
        std::string Error = ErrorOf([&] { CaptureInto(S, ToFile, Path, Text); });
        EXPECT_EQ(Error, "Transfer exceeds 2147483647 bytes") << ToFile;
        EXPECT_EQ(S.ReceivedBytes, 2147483647 - 5);
        EXPECT_EQ(ToFile ? ReadFile(Path) : Text, "0123456789");
    }
}

// A byte limit ends a capture once that many bytes are stored, though the peer keeps the
// connection open, and what follows them (here on the same read) stays in the socket.
TEST(AsyncSocketCapture, ALimitEndsTheCaptureThereAndLeavesTheRestInTheSocket) {
    TTempDir Dir;
    const std::string Data = Pattern(150000, 5), Tail = "beyond the limit";
    struct {
        const char* Name;
        int32_t Limit;
    } Cases[] = {{"zero", 0},
                 {"one byte", 1},
                 {"one block", 65536},
                 {"a block and a byte", 65537},
                 {"all but one", 149999},
                 {"all", 150000}};
    for (bool ToFile : {true, false}) {
        for (auto& C : Cases) {
            SCOPED_TRACE(std::string(ToFile ? "file, " : "text, ") + C.Name);
            TLoopbackServer Server({{TStep::Send(Data + Tail), TStep::Hold()}});
            TTestSocket S(nullptr);
            ConnectTo(S, Server.Port());
            // A whole block waits before the capture starts, so a receive that ignored the limit
            // would take bytes beyond it.
            std::string Peek(TAsyncSocket::MaxBlock, '\0');
            ASSERT_TRUE(PumpUntil(
                [&] {
                    // MSG_PEEK copies the bytes without removing them, so repeating this test
                    // until a full block is there does not change what the capture will find.
                    return S.ReceiveFromSocket(Peek.data(), TAsyncSocket::MaxBlock, winsock::MSG_PEEK) ==
                           TAsyncSocket::MaxBlock;
                },
                5000));
            int Events = 0;
            S.OnPacketRecvd = [&](TObject*) { ++Events; };
            const std::string Path = Dir.File("limited.bin");
            std::string Text;
            EXPECT_EQ(ErrorOf([&] {
                          if (ToFile)
                              S.CaptureFile(Path, C.Limit);
                          else
                              S.CaptureString(Text, -1, C.Limit);
                      }),
                      "");
            EXPECT_EQ(S.ReceivedBytes, C.Limit);
            EXPECT_TRUE((ToFile ? ReadFile(Path) : Text) == Data.substr(0, C.Limit));
            // Events are expected exactly when the limit is above zero: a limit of 0 ends the
            // capture before a block is stored.
            EXPECT_EQ(Events > 0, C.Limit > 0);
            // The rest, to its last byte, is still there for the next capture.
            const int32_t Left = static_cast<int32_t>(Data.size() + Tail.size()) - C.Limit;
            // The server holds the connection open, so this capture needs a limit of its own to
            // end. With a first limit of 65537, 150016 - 65537 = 84479 bytes are left. Text must
            // be replaced here, not appended to, since it may still hold the first part.
            S.CaptureString(Text, -1, Left);
            EXPECT_TRUE(Text == Data.substr(C.Limit) + Tail);
            EXPECT_TRUE(S.Connected);
            S.Disconnect();
        }
    }
    // A close before the limit is still a normal end; what came is stored.
    TLoopbackServer Server({{TStep::Send("short"), TStep::Close()}});
    TTestSocket S(nullptr);
    ConnectTo(S, Server.Port());
    const std::string Path = Dir.File("short.bin");
    // Five bytes come before the close and the limit is 1000, so the limit is a maximum and not a
    // promised length.
    S.CaptureFile(Path, 1000);
    EXPECT_EQ(S.ReceivedBytes, 5);
    EXPECT_EQ(ReadFile(Path), "short");
}

// ---- CaptureString -------------------------------------------------------------------------

TEST(AsyncSocketCaptureString, HonoursMaxLenBeforeEachReceiveAndACancelBeforeTheStart) {
    // MaxLen is compared with what is already stored before each receive and does not shorten the
    // receive. With MaxLen 10, 0 is below 10, so the whole block of 100 is taken; 100 is not, so
    // "tail" stays behind. Only -1 means no limit: -2 receives nothing, just like 0.
    struct {
        const char* Name;
        int32_t MaxLen;
        bool CancelFirst;
        std::string Expected;
        std::string Left;
    } Cases[] = {
        {"no limit", -1, false, std::string(100, 'q') + "tail", ""},
        {"MaxLen 0 receives nothing", 0, false, "", std::string(100, 'q') + "tail"},
        {"MaxLen -2 receives nothing", -2, false, "", std::string(100, 'q') + "tail"},
        {"MaxLen 10 takes the whole first block", 10, false, std::string(100, 'q'), "tail"},
        {"cancelled before the start", -1, true, "", std::string(100, 'q') + "tail"},
    };
    for (auto& C : Cases) {
        TLoopbackServer Server(
            {{TStep::Send(std::string(100, 'q')), TStep::Pause(200), TStep::Send("tail"), TStep::Close()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        // After 100 ms the first block is in the socket, while "tail" is sent only after 200 ms.
        // Without this gap a single receive could return both, and the MaxLen 10 case would see
        // the wrong text.
        PumpFor(100);
        if (C.CancelFirst) S.Cancel();
        std::string Text = "stale";
        std::string Error = ErrorOf([&] { S.CaptureString(Text, C.MaxLen); });
        EXPECT_EQ(Error, C.CancelFirst ? "Socket capture aborted" : "") << C.Name;
        EXPECT_EQ(Text, C.Expected) << C.Name;
        EXPECT_EQ(S.ReceivedBytes, static_cast<int32_t>(C.Expected.size())) << C.Name;
        // Draining the socket afterwards shows that the limited or cancelled call left those bytes
        // alone. After a cancel it also shows that the flag does not reach the next operation.
        EXPECT_EQ(Rest(S), C.Left) << C.Name;
    }
}

TEST(AsyncSocketCapture, APeersResetIsAnErrorNotTheEndOfTheData) {
    TTempDir Dir;
    struct {
        const char* Name;
        bool ToFile;
        int PauseMs;  // before the reset: long enough that the close notification handles it
    } Cases[] = {{"file, notification first", true, 300},
                 {"string, notification first", false, 300},
                 {"file, right after the data", true, 0},
                 {"string, right after the data", false, 0}};
    for (auto& C : Cases) {
        // The server waits for the connection to be seen as made (a byte sent once it is) before
        // it resets.
        TLoopbackServer Server(
            {{TStep::ReadBytes(1), TStep::Send("partial body"), TStep::Pause(C.PauseMs), TStep::Reset()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        // This byte satisfies the server's ReadBytes step, and only then does the script go on to
        // the data and the reset.
        S.Write("x");
        std::string Path = Dir.File("reset.bin");
        std::string Text;
        std::string Error = ErrorOf([&] { CaptureInto(S, C.ToFile, Path, Text); });
        // The same error must come out whether the close notification or a receive meets the reset
        // first. A normal return would let a truncated body pass as a complete one.
        EXPECT_EQ(Error, "10054:Connection reset by peer") << C.Name;
        EXPECT_EQ(S.LastSocketError, 10054) << C.Name;
        std::string Got = C.ToFile ? ReadFile(Path) : Text;
        // What came before the reset is kept (a reset may also discard it in flight).
        EXPECT_TRUE(Got == "partial body" || Got.empty()) << C.Name << ": " << Got;
        S.Disconnect();
    }
}

TEST(AsyncSocketCancel, APrimitiveStartedWhileCancelledEndsAtOnceWithoutASocketCall) {
    TTempDir Dir;
    std::string Source = Dir.File("source.bin");
    WriteFile(Source, "file body");
    std::string Target = Dir.File("target.bin");
    struct {
        const char* Name;
        std::function<void(TAsyncSocket&)> Run;
        const char* Text;
    } Cases[] = {
        {"Write", [](TAsyncSocket& S) { S.Write("never sent"); }, "Socket send aborted"},
        {"Writeln", [](TAsyncSocket& S) { S.Writeln("never sent"); }, "Socket send aborted"},
        {"SendBuffer", [](TAsyncSocket& S) { S.SendBuffer("never sent", 5); }, "Socket send aborted"},
        {"SendFile", [&](TAsyncSocket& S) { S.SendFile(Source); }, "Socket send aborted"},
        {"CaptureFile", [&](TAsyncSocket& S) { S.CaptureFile(Target); }, "Socket send aborted"},
        {"CaptureString",
         [](TAsyncSocket& S) {
             std::string Text;
             S.CaptureString(Text, -1);
         },
         "Socket capture aborted"},
    };
    for (auto& C : Cases) {
        // The waiting line gives the captures something they could take, so that taking nothing is
        // a real result and not just an empty socket.
        TLoopbackServer Server({{TStep::Send("waiting\n"), TStep::Hold()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        PumpFor(50);
        S.Cancel();
        // The cancel is raised by the primitive itself, with its own text, and is used up in doing
        // so. The ReadLn below would otherwise abort instead of returning the line.
        EXPECT_EQ(ErrorOf([&] { C.Run(S); }), C.Text) << C.Name;
        EXPECT_FALSE(S.FCanceled) << C.Name;
        EXPECT_EQ(S.SentBytes, 0) << C.Name;
        // Nothing was taken from the socket and nothing sent.
        std::string Line;
        S.ReadLn(Line);
        EXPECT_EQ(Line, "waiting\n") << C.Name;
        // Bytes sent despite the cancel get a moment to arrive before the server's record is
        // checked.
        PumpFor(50);
        Server.Stop();
        EXPECT_EQ(Server.Received(0), "") << C.Name;
    }
    EXPECT_TRUE(std::filesystem::exists(Target));  // created before the cancel was seen
}

TEST(AsyncSocketCapture, APeersResetStaysAnErrorWhenTheOnDisconnectHandlerThrows) {
    for (bool ToFile : {true, false}) {
        TTempDir Dir;
        // Long enough a pause that the close notification replaces the socket before a receive.
        TLoopbackServer Server(
            {{TStep::ReadBytes(1), TStep::Send("partial"), TStep::Pause(300), TStep::Reset()}});
        TTestSocket S(nullptr);
        ConnectTo(S, Server.Port());
        S.Write("x");  // the connection is seen as made: the server may go on
        int Disconnects = 0;
        // The handler's exception must not take the place of the reset: the capture still has to
        // end with the peer's error, and the event must not be raised a second time.
        S.OnDisconnect = [&](TObject*) {
            ++Disconnects;
            throw Exception("from the handler");
        };
        std::string Path = Dir.File("reset.bin");
        std::string Text;
        std::string Error = ErrorOf([&] { CaptureInto(S, ToFile, Path, Text); });
        EXPECT_EQ(Error, "10054:Connection reset by peer") << ToFile;
        EXPECT_EQ(Disconnects, 1) << ToFile;
        // The component has a socket again after the reset, so the replacement is completed even
        // though the handler threw in the course of it.
        EXPECT_NE(S.FSocket, TAsyncSocket::NoSocket) << ToFile;
    }
}

TEST(AsyncSocketCaptureFile, AShortWriteEndsWithStreamWriteErrorAndStopsTheTimeOut) {
    TTempDir Dir;
    TLoopbackServer Server({{TStep::Send("body"), TStep::Hold()}});
    TTestSocket S(nullptr);
    ConnectTo(S, Server.Port());
    // Shorter than the 800 ms pumped below, so a timer that outlived the failed capture would show
    // up as a cancel.
    S.TimeOut = 500;
    int Events = 0;
    S.OnPacketRecvd = [&](TObject*) { ++Events; };
    std::string Error;
    {
        // The full disk lasts for the capture alone. The server holds the connection open after
        // "body", so neither a close nor more data is involved in the ending.
        varkelo::test::TFullDisk Full;
        Error = ErrorOf([&] { S.CaptureFile(Dir.File("full.bin")); });
    }
    EXPECT_EQ(Error, "Stream write error");
    // A block is counted and announced only after it has been written. The four bytes were
    // received but not stored, so the counter stays at 0 and no event is raised.
    EXPECT_EQ(S.ReceivedBytes, 0);
    EXPECT_EQ(Events, 0);
    PumpFor(800);  // past the time-out: it was stopped, so nothing cancels the next operation
    EXPECT_FALSE(S.FCanceled);
    Server.Stop();
}

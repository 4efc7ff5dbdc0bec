// Response bodies from a hostile server or over a broken network: floods and uneven pieces,
// resets and closes at every point, half-closes, trickles, bodies past the signed 32-bit
// counter, and a file system that refuses the bytes.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/hostile/HostileTesting.h"

namespace hostile {
namespace {

TEST_F(HostileTest, BodiesArriveByteExactHoweverTheyAreCut) {
    const std::string Body = PseudoRandomBytes(24 << 20, 3);
    struct TCase {
        const char* Name;
        TPeer::THandler Handler;
    } Cases[] = {
        {"flood in one send loop",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, Ok(Body));
         }},
        {"uneven pieces with pauses, the head split too",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             const std::string All = Ok(Body);
             std::mt19937 Rng(7);
             size_t At = 0;
             for (int N = 0; At < All.size(); ++N) {
                 const size_t Piece = std::min<size_t>(All.size() - At, 1 + Rng() % (N % 3 ? 3000 : 200000));
                 if (!P.Send(Fd, All.data() + At, Piece)) return;
                 At += Piece;
                 if (N % 50 == 0) P.Pause(1);
             }
         }},
        {"body without a length, then a half-close while the peer still reads",
         [&](TPeer& P, TSocket Fd, int I) {
             P.ReadHead(Fd, I);
             P.Send(Fd, "HTTP/1.0 200 OK\r\n\r\n" + Body);
             TPeer::HalfClose(Fd);
             P.Pause(300);
         }},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer(Case.Handler);
        int64_t Events = 0;
        int32_t Last = 0;
        bool Grew = true;
        C->OnPacketRecvd = [&](TObject*) {
            ++Events;
            Grew = Grew && C->ReceivedBytes > Last;
            Last = C->ReceivedBytes;
        };
        C->Get(Peer.Url());
        Peer.Stop();
        const std::string Stored = ReadFile(C->Body);
        EXPECT_EQ(Stored.size(), Body.size());
        EXPECT_EQ(Fnv1a(Stored), Fnv1a(Body));
        EXPECT_EQ(C->ReceivedBytes, static_cast<int32_t>(Body.size()));
        EXPECT_TRUE(Grew);
        EXPECT_GE(Events, static_cast<int64_t>(Body.size() / 65536));
        EXPECT_FALSE(C->Connected);
    }
}

TEST_F(HostileTest, AResetAtAnyPointIsAFailureNeverAShortSuccess) {
    const std::string Body = PseudoRandomBytes(2 << 20, 4);
    const std::string Head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n";
    struct TCase {
        const char* Name;
        size_t Cut;  // bytes of head and body sent before the reset
        std::string Message;
        bool Succeeds;
    };
#ifdef _WIN32
    // Wine's Winsock reports a reset as the end of the data (FD_CLOSE without an error, then recv
    // answers 0; Windows itself gives WSAECONNRESET): the component sees a close. Before a whole
    // head that is an answer of nothing, an empty success, whose body no check accepts. The reset
    // also drops what was still unread, so a close inside the body comes after at most the bytes
    // sent: the count it names is what was stored.
    auto Closed = [&](size_t Bytes) {
        return "Connection closed after " + std::to_string(Bytes) + " of " + std::to_string(Body.size()) +
               " announced body bytes";
    };
    const TCase Cases[] = {
        {"before any byte", 0, "", true},
        {"inside the status line", 5, "", true},
        {"right after the head", Head.size(), Closed(0), false},
        {"one byte into the body", Head.size() + 1, Closed(1), false},
        {"mid-body", Head.size() + Body.size() / 2, Closed(Body.size() / 2), false},
        {"one byte short", Head.size() + Body.size() - 1, Closed(Body.size() - 1), false},
    };
#else
    const TCase Cases[] = {
        {"before any byte", 0, "10054:Connection reset by peer", false},
        {"inside the status line", 5, "10054:Connection reset by peer", false},
        {"right after the head", Head.size(), "10054:Connection reset by peer", false},
        {"one byte into the body", Head.size() + 1, "10054:Connection reset by peer", false},
        {"mid-body", Head.size() + Body.size() / 2, "10054:Connection reset by peer", false},
        {"one byte short", Head.size() + Body.size() - 1, "10054:Connection reset by peer", false},
    };
#endif
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            P.Send(Fd, (Head + Body).substr(0, Case.Cut));
            P.Pause(100);  // let the bytes leave before the reset overtakes them
            P.Reset(Fd);
        });
        bool Succeeded = false;
        C->OnSuccess = [&](CmdType) { Succeeded = true; };
        const std::string Message = Thrown([&] { C->Get(Peer.Url()); });
        Peer.Stop();
        EXPECT_EQ(Succeeded, Case.Succeeds);
        EXPECT_FALSE(C->Connected);
        // What was stored is exactly the start of the body: nothing lost or doubled before the cut.
        if (Case.Cut > Head.size()) {
            const std::string Stored = ReadFile(C->Body);
            EXPECT_EQ(Stored, Body.substr(0, Stored.size()));
#ifdef _WIN32
            EXPECT_LE(Stored.size(), Case.Cut - Head.size());
            EXPECT_EQ(Message, Closed(Stored.size()));
            continue;
#endif
        }
        EXPECT_EQ(Message, Case.Message);
    }
}

TEST_F(HostileTest, AGracefulCloseBeforeTheAnnouncedLengthIsAFailure) {
    const std::string Body = PseudoRandomBytes(500000, 5);
    struct TCase {
        const char* Name;
        std::string Reply;
        std::string Message;
    } Cases[] = {
        {"half the body", "HTTP/1.0 200 OK\r\nContent-Length: 500000\r\n\r\n" + Body.substr(0, 250000),
         "Connection closed after 250000 of 500000 announced body bytes"},
        {"no body at all", "HTTP/1.0 200 OK\r\nContent-Length: 500000\r\n\r\n",
         "Connection closed after 0 of 500000 announced body bytes"},
        {"a head cut after the length", "HTTP/1.0 200 OK\r\nContent-Length: 500000\r\nServer: cu",
         "Connection closed after 0 of 500000 announced body bytes"},
        {"an error answer cut short", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nmiss",
         "Connection closed after 4 of 9 announced body bytes"},
        {"the whole body", "HTTP/1.0 200 OK\r\nContent-Length: 500000\r\n\r\n" + Body, ""},
        // More than announced: the body ends at the length, the rest is never taken.
        {"more than announced", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + Body, ""},
        {"no length", "HTTP/1.0 200 OK\r\n\r\n" + Body.substr(0, 1000), ""},
        // Answers that carry no body whatever their length line says.
        {"not modified", "HTTP/1.0 304 Not Modified\r\nContent-Length: 500000\r\n\r\n", ""},
        {"no content", "HTTP/1.0 204 No Content\r\nContent-Length: 500000\r\n\r\n", ""},
        {"informational", "HTTP/1.0 100 Continue\r\nContent-Length: 500000\r\n\r\n", ""},
    };
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer(Answer(Case.Reply));
        bool Succeeded = false;
        C->OnSuccess = [&](CmdType) { Succeeded = true; };
        EXPECT_EQ(Thrown([&] { C->Get(Peer.Url()); }), Case.Message);
        Peer.Stop();
        EXPECT_EQ(Succeeded, Case.Message.empty() && C->ReplyCode < 299);
        EXPECT_FALSE(C->Connected);
    }
}

// A server that sends the whole body and keeps the connection open: the announced length ends
// the answer at once, not the time-out, and what follows it on the connection is not the body's.
TEST_F(HostileTest, AWholeBodyEndsTheAnswerThoughTheServerKeepsTheConnectionOpen) {
    const std::string Body = PseudoRandomBytes(3 << 20, 12);
    for (bool ToFile : {true, false}) {
        SCOPED_TRACE(ToFile ? "file" : "text");
        TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            P.Send(Fd, Ok(Body) + "HTTP/1.0 200 OK\r\n\r\nnot part of it");
            P.Pause(60000);  // until the peer stops
        });
        C->InputFileMode = ToFile;
        bool Succeeded = false;
        C->OnSuccess = [&](CmdType) { Succeeded = true; };
        EXPECT_EQ(Thrown([&] { C->Get(Peer.Url()); }), "");
        EXPECT_TRUE(Succeeded);
        const std::string Stored = ToFile ? ReadFile(C->Body) : C->Body;
        EXPECT_EQ(Stored.size(), Body.size());
        EXPECT_EQ(Fnv1a(Stored), Fnv1a(Body));
        EXPECT_EQ(C->ReceivedBytes, static_cast<int32_t>(Body.size()));
        EXPECT_FALSE(C->Connected);
        Peer.Stop();
        C->Body = File("Varkelo.exe");
    }
}

TEST_F(HostileTest, AHeadAnswerAnnouncesALengthItNeverSends) {
    TPeer Peer(Answer("HTTP/1.0 200 OK\r\nContent-Length: 123456\r\n\r\n"));
    C->InputFileMode = false;
    C->Head(Peer.Url());
    Peer.Stop();
    EXPECT_EQ(C->TotalBytes, 123456);
    EXPECT_EQ(C->Body, "");
}

TEST_F(HostileTest, ABodyPastTheSigned32BitCounterEndsWithAnErrorAndClosesEverything) {
    // Two thousand million bytes would take minutes; the packet handler moves the counter
    // close to its limit after the first block, so the next block would pass it. Only a body
    // without a length can get there: an announced one ends the capture at the counter's reach.
    const std::string Body = PseudoRandomBytes(1 << 20, 6);
    const int Before = OpenDescriptorCount();
    TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
        P.ReadHead(Fd, I);
        P.Send(Fd, "HTTP/1.0 200 OK\r\n\r\n" + Body.substr(0, 1000));
        P.Pause(200);
        P.Send(Fd, Body.substr(1000));
    });
    C->OnPacketRecvd = [&](TObject*) {
        if (C->ReceivedBytes == 1000) C->ReceivedBytes = 2147483647 - 100;
    };
    EXPECT_EQ(Thrown([&] { C->Get(Peer.Url()); }), "Transfer exceeds 2147483647 bytes");
    Peer.Stop();
    EXPECT_EQ(C->ReceivedBytes, 2147483647 - 100);  // never wrapped to a negative count
    EXPECT_EQ(ReadFile(C->Body), Body.substr(0, 1000));
    EXPECT_FALSE(C->Connected);
    EXPECT_EQ(DescriptorsOn(C->Body), 0);
    EXPECT_EQ(OpenDescriptorCount(), Before);
}

TEST_F(HostileTest, ATrickleRunsToItsEndWithoutSpinning) {
    // One byte every 10 ms for about a second and a half, TimeOut well above each gap.
    const std::string Body = PseudoRandomBytes(150, 7);
    TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
        P.ReadHead(Fd, I);
        P.Send(Fd, "HTTP/1.0 200 OK\r\nContent-Length: 150\r\n\r\n");
        for (char Ch : Body) {
            if (!P.Send(Fd, &Ch, 1)) return;
            P.Pause(10);
        }
    });
    C->TimeOut = 1000;
    const auto T0 = std::chrono::steady_clock::now();
    const double Cpu0 = ThreadCpuSeconds();
    C->Get(Peer.Url());
    const double Took = SecondsSince(T0);
    Peer.Stop();
    EXPECT_EQ(ReadFile(C->Body), Body);
    EXPECT_GE(Took, 1.0);
    EXPECT_LT(ThreadCpuSeconds() - Cpu0, 0.3 * Took);
}

TEST_F(HostileTest, AFileSystemThatRefusesTheBodyFailsTheRequest) {
    struct TCase {
        const char* Name;
        std::string Target;
        std::string Message;
        bool Full;
    };
    std::vector<TCase> Cases = {
        {"a folder", "", "Cannot create file ", false},
        {"a missing folder", "/no/such/folder/Varkelo.exe", "Cannot create file /no/such/folder/Varkelo.exe",
         false},
    };
#ifndef _WIN32
    // Windows has neither file size limits nor a device that refuses every write.
    Cases.push_back({"a full disk", "Varkelo.exe", "Stream write error", true});
    Cases.push_back(
        {"a device, which is no file to replace", "/dev/full", "Cannot create file /dev/full", false});
#endif
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Target = Case.Target.empty()     ? Temp.Path()
                                   : Case.Target[0] != '/' ? File(Case.Target)
                                                           : Case.Target;
        const std::string Message = Case.Target.empty() ? Case.Message + Temp.Path() : Case.Message;
        const int Before = OpenDescriptorCount();
        TPeer Peer(Answer(Ok(PseudoRandomBytes(1 << 20, 8))));
        C->Body = Target;
        {
#ifndef _WIN32
            std::unique_ptr<varkelo::test::TFullDisk> Full;
            if (Case.Full) Full = std::make_unique<varkelo::test::TFullDisk>();
#endif
            EXPECT_EQ(Thrown([&] { C->Get(Peer.Url()); }), Message);
        }
        Peer.Stop();
        EXPECT_FALSE(C->Connected);
        EXPECT_EQ(DescriptorsOn(Target), 0);
        EXPECT_EQ(OpenDescriptorCount(), Before);
    }
}

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

TEST_F(HostileTest, AConnectionEndedRightAfterTheAcceptEndsTheRequestAtOnce) {
    struct TCase {
        const char* Name;
        bool Reset;
    } Cases[] = {{"a graceful close", false}, {"a reset", true}};
    for (auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPeer Peer([&](TPeer& P, TSocket Fd, int) {
            if (Case.Reset) P.Reset(Fd);
        });
        const auto T0 = std::chrono::steady_clock::now();
        const std::string Message = Thrown([&] { C->Get(Peer.Url()); });
        EXPECT_LE(SecondsSince(T0), 3.0);
        Peer.Stop();
        if (Case.Reset) {
            // Where the reset meets the client (connecting, sending, reading) decides the text.
            // Under Wine a reset can end as a clean close: its server takes the socket's error
            // before the program's receive asks, which then reads the end of the stream.
#ifndef _WIN32
            EXPECT_NE(Message, "");
#endif
        } else {
            // An answer of nothing at all is an empty success.
            EXPECT_EQ(Message, "");
            EXPECT_EQ(C->ReplyCode, 0);
            EXPECT_EQ(ReadFile(C->Body), "");
        }
        EXPECT_FALSE(C->Connected);
    }
}

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

// Many rounds of a server that picks, from a fixed seed, how to cut its answer into pieces and
// whether to end it whole, cut by a close, or cut by a reset. Whatever it picks, the request
// either succeeds with exactly the body or fails: never a short or altered success.
TEST_F(HostileTest, ARandomlyBrokenServerNeverYieldsAWrongSuccess) {
    std::mt19937 Rng(20261221);
    for (int Round = 0; Round < 40; ++Round) {
        SCOPED_TRACE(Round);
        const std::string Body = PseudoRandomBytes(1 + Rng() % (1 << 20), static_cast<uint64_t>(Round));
        const std::string All = Ok(Body);
        const int Ending = static_cast<int>(Rng() % 3);  // 0 whole, 1 cut by a close, 2 cut by a reset
        // A few rounds cut inside the head, where the answer is shortest.
        const size_t Cut = Ending == 0 ? All.size() : Rng() % (Round % 8 == 1 ? 60 : All.size());
        const uint32_t PieceSeed = Rng();
        TPeer Peer([&](TPeer& P, TSocket Fd, int I) {
            P.ReadHead(Fd, I);
            std::mt19937 Pieces(PieceSeed);
            for (size_t At = 0; At < Cut;) {
                const size_t N = std::min<size_t>(Cut - At, 1 + Pieces() % (Pieces() % 4 ? 70000 : 40));
                if (!P.Send(Fd, All.data() + At, N)) return;
                At += N;
                if (Pieces() % 16 == 0) P.Pause(1);
            }
            if (Ending == 2) {
                P.Pause(50);
                P.Reset(Fd);
            }
        });
        const std::string Message = Thrown([&] { C->Get(Peer.Url()); });
        Peer.Stop();
        EXPECT_FALSE(C->Connected);
        EXPECT_EQ(DescriptorsOn(C->Body), 0);
        // A close before the length line has ended leaves an answer that announces nothing: an
        // empty success, and an empty file that no check will take for an installer.
        const size_t LengthKnown = All.find("\r\n", All.find("Content-Length")) + 2;
        const bool EmptySuccess = Ending == 1 && Cut < LengthKnown;
        if (Ending == 0 || EmptySuccess) {
            EXPECT_EQ(Message, "");
        } else {
            EXPECT_NE(Message, "") << "a cut answer ended as a success, cut at " << Cut << " of "
                                   << All.size();
        }
        if (EmptySuccess) {
            EXPECT_EQ(ReadFile(C->Body), "");
        } else if (Message.empty()) {
            const std::string Stored = ReadFile(C->Body);
            EXPECT_EQ(Stored.size(), Body.size());
            EXPECT_EQ(Fnv1a(Stored), Fnv1a(Body));
        }
    }
}

}  // namespace
}  // namespace hostile

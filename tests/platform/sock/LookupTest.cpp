// Asynchronous host look-ups. The stand-in writes the entry into the caller's buffer only when
// the completion is dispatched, and never after a cancel. Windows (as measured under Wine 8)
// writes it from its own worker before it posts the completion, and its WSACancelAsyncRequest
// does nothing: the answer comes all the same, which is why the component drops stale answers
// by their task handle and never hands a block to two look-ups.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tests/platform/sock/SockTest.h"

using namespace socktest;

namespace {

#ifdef _WIN32
constexpr bool CancelIsHonoured = false;  // returns 0 whatever the handle; the answer still comes
constexpr bool EmptyNameFails = false;    // "" is this machine's own name
#else
constexpr bool CancelIsHonoured = true;
constexpr bool EmptyNameFails = true;
#endif

class SockLookup : public TSockTest {
protected:
    // Aligned like the component's heap block; filled with a pattern to see any write.
    void Fill() { std::fill(Buf.get(), Buf.get() + MAXGETHOSTSTRUCT, char(0xAB)); }
    bool Untouched() const {
        return std::all_of(Buf.get(), Buf.get() + MAXGETHOSTSTRUCT, [](char C) { return C == char(0xAB); });
    }
    std::vector<TNote> HostNotes() const {
        std::vector<TNote> R;
        for (const TNote& N : Notes())
            if (N.Msg == WmHost) R.push_back(N);
        return R;
    }
    bool Inside(const void* P) const {
        auto* C = static_cast<const char*>(P);
        return C >= Buf.get() && C < Buf.get() + MAXGETHOSTSTRUCT;
    }

    std::unique_ptr<char[]> Buf{new char[MAXGETHOSTSTRUCT]};
};

}  // namespace

TEST_F(SockLookup, LocalhostLandsAsAHostEntryInsideTheBuffer) {
    Fill();
    HANDLE H = WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get(), MAXGETHOSTSTRUCT);
    ASSERT_NE(H, nullptr);
    if (CancelIsHonoured) {
        // The stand-in; Windows may have written it already.
        EXPECT_TRUE(Untouched()) << "nothing is written before the completion is dispatched";
    }
    ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }));
    const TNote N = HostNotes()[0];
    EXPECT_EQ(N.W, WPARAM(H));
    EXPECT_EQ(N.Error, 0);
    auto* E = reinterpret_cast<hostent*>(Buf.get());
    EXPECT_EQ(E->h_addrtype, AF_INET);
    EXPECT_EQ(E->h_length, 4);
    ASSERT_TRUE(Inside(E->h_name) && Inside(E->h_aliases) && Inside(E->h_addr_list));
    // Aliases come from the machine's hosts file, which may list some for localhost: each, if
    // any, lies in the buffer.
    for (char** A = E->h_aliases; *A; ++A) ASSERT_TRUE(Inside(A + 1) && Inside(*A));
    ASSERT_NE(E->h_addr_list[0], nullptr);
    bool Loopback = false;
    int Count = 0;
    for (char** A = E->h_addr_list; *A; ++A, ++Count) {
        ASSERT_TRUE(Inside(*A) && Inside(*A + 3));
        uint32_t V;
        std::memcpy(&V, *A, 4);
        Loopback = Loopback || (ntohl(V) >> 24) == 127;
    }
    EXPECT_TRUE(Loopback);
    EXPECT_GE(N.Event, int(sizeof(hostent)));
    EXPECT_LE(N.Event, MAXGETHOSTSTRUCT);
    EXPECT_GT(std::strlen(E->h_name), 0u);
    PumpFor(50);
    EXPECT_EQ(HostNotes().size(), 1u);
    if (CancelIsHonoured) {
        EXPECT_EQ(WSACancelAsyncRequest(H), SOCKET_ERROR) << "already completed";
        EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
    } else {
        EXPECT_EQ(WSACancelAsyncRequest(H), 0);
    }
}

TEST_F(SockLookup, ReservedInvalidNamesFailWithHostNotFoundAndWriteNothing) {
    std::vector<const char*> Names{"x.invalid", "Deep.Name.INVALID.", "invalid"};
    if (EmptyNameFails) Names.push_back("");
    for (const char* Name : Names) {
        Notes().clear();
        Fill();
        HANDLE H = WSAAsyncGetHostByName(Window, WmHost, Name, Buf.get(), MAXGETHOSTSTRUCT);
        ASSERT_NE(H, nullptr) << Name;
        ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }, 2000)) << Name;
        EXPECT_EQ(HostNotes()[0].W, WPARAM(H));
        EXPECT_EQ(HostNotes()[0].Error, WSAHOST_NOT_FOUND) << Name;
        EXPECT_TRUE(Untouched()) << Name;
    }
}

TEST_F(SockLookup, CancelledOrOrphanedLookupsNeverWriteTheBuffer) {
    Fill();
    HANDLE H = WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get(), MAXGETHOSTSTRUCT);
    ASSERT_NE(H, nullptr);
    EXPECT_EQ(WSACancelAsyncRequest(H), 0);
    if (CancelIsHonoured) {
        EXPECT_EQ(WSACancelAsyncRequest(H), SOCKET_ERROR);
        EXPECT_EQ(WSACancelAsyncRequest(reinterpret_cast<HANDLE>(uintptr_t(1) << 40)), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    } else {
        EXPECT_EQ(WSACancelAsyncRequest(reinterpret_cast<HANDLE>(uintptr_t(1) << 40)), 0);
    }
    // A second look-up that completes shows the first one's worker had time to finish too.
    std::unique_ptr<char[]> Other(new char[MAXGETHOSTSTRUCT]);
    HANDLE H2 = WSAAsyncGetHostByName(Window, WmHost, "localhost", Other.get(), MAXGETHOSTSTRUCT);
    if (CancelIsHonoured) {
        ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }));
        PumpFor(300);
        ASSERT_EQ(HostNotes().size(), 1u);
        EXPECT_EQ(HostNotes()[0].W, WPARAM(H2));
        EXPECT_TRUE(Untouched());
    } else {
        // Windows: the cancelled look-up answers too, and has written the buffer before it did.
        ASSERT_TRUE(PumpUntil([&] { return HostNotes().size() == 2; }));
        std::vector<WPARAM> Answered{HostNotes()[0].W, HostNotes()[1].W};
        EXPECT_NE(std::find(Answered.begin(), Answered.end(), WPARAM(H)), Answered.end());
        EXPECT_NE(std::find(Answered.begin(), Answered.end(), WPARAM(H2)), Answered.end());
        EXPECT_FALSE(Untouched());
        Fill();
    }

    // The stand-in: the last clean-up cancels what is still pending. Windows: the answer comes.
    Notes().clear();
    HANDLE H3 = WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get(), MAXGETHOSTSTRUCT);
    ASSERT_NE(H3, nullptr);
    ASSERT_EQ(WSACleanup(), 0);
    ASSERT_EQ(WSAStartup(0x0101, &Data), 0);
    if (CancelIsHonoured) {
        PumpFor(300);
        EXPECT_TRUE(Notes().empty());
        EXPECT_TRUE(Untouched());
    } else {
        ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }));
        EXPECT_EQ(HostNotes()[0].W, WPARAM(H3));
        EXPECT_FALSE(Untouched());
        Fill();
    }

    // The window goes away before the completion: the answer is dropped with it (on Windows the
    // buffer may have been written all the same).
    Notes().clear();
    ASSERT_NE(WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get(), MAXGETHOSTSTRUCT), nullptr);
    DestroyWindow(Window);
    Window = nullptr;
    PumpFor(300);
    EXPECT_TRUE(Notes().empty());
    if (CancelIsHonoured) {
        EXPECT_TRUE(Untouched());
    }
}

TEST_F(SockLookup, TooSmallABufferGivesNoBufsWithTheLengthNeeded) {
    Fill();
    ASSERT_NE(WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get(), 40), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }));
    const TNote Short = HostNotes()[0];
    EXPECT_EQ(Short.Error, WSAENOBUFS);
    EXPECT_GT(Short.Event, 40);
    EXPECT_TRUE(Untouched());

    // Exactly the length it asked for is enough, and nothing past it is written.
    Notes().clear();
    ASSERT_NE(WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get(), Short.Event), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }));
    EXPECT_EQ(HostNotes()[0].Error, 0);
    EXPECT_EQ(HostNotes()[0].Event, Short.Event);
    EXPECT_TRUE(std::all_of(Buf.get() + Short.Event, Buf.get() + MAXGETHOSTSTRUCT,
                            [](char C) { return C == char(0xAB); }));
}

TEST_F(SockLookup, BadArgumentsFailAtOnce) {
#ifndef _WIN32
    // The stand-in checks its arguments; Windows takes them as given (a null name crashes it).
    EXPECT_EQ(WSAAsyncGetHostByName(Window, WmHost, nullptr, Buf.get(), MAXGETHOSTSTRUCT), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAAsyncGetHostByName(Window, WmHost, "localhost", Buf.get() + 1, 100), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT) << "a hostent cannot start at a misaligned address";
    EXPECT_EQ(WSAAsyncGetHostByName(nullptr, WmHost, "localhost", Buf.get(), MAXGETHOSTSTRUCT), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
#endif
    // A name longer than any DNS name fails like an unknown one, without a resolver.
    std::string Long(300, 'a');
    Fill();
    ASSERT_NE(WSAAsyncGetHostByName(Window, WmHost, Long.c_str(), Buf.get(), MAXGETHOSTSTRUCT), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !HostNotes().empty(); }, 2000));
    EXPECT_EQ(HostNotes()[0].Error, WSAHOST_NOT_FOUND);
    EXPECT_TRUE(Untouched());
}

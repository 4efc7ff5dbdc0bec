#include <gtest/gtest.h>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"
#include "platform/rtl/internal/Seam.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/support/TestKit.h"

namespace fs = std::filesystem;

using varkelo::test::EntriesIn;
using varkelo::test::PathOf;
using varkelo::test::ReadFile;
using varkelo::test::TTempDir;
using varkelo::test::WriteFile;

namespace {

// Whether programs this one starts would inherit the file: a descriptor without close-on-exec
// here, an inheritable handle there.
bool Inheritable(THandle H) {
#ifdef _WIN32
    DWORD Flags = 0;
    EXPECT_TRUE(GetHandleInformation(H, &Flags));
    return (Flags & HANDLE_FLAG_INHERIT) != 0;
#else
    const int Flags = ::fcntl(H, F_GETFD);
    // On failure fcntl returns -1, which has every bit set and would pass for a close-on-exec
    // descriptor without this check.
    EXPECT_GE(Flags, 0);
    return (Flags & FD_CLOEXEC) == 0;
#endif
}

// E is named by the caller and F deduced. Exceptions of type E or derived from it become their
// text; one of another type leaves the function and fails the test. A call that raises nothing
// yields a text that no expected message equals.
template <class E, class F>
std::string MessageOf(F&& Fn) {
    try {
        Fn();
    } catch (const E& Ex) {
        return Ex.Message();
    }
    return "(no exception)";
}

}  // namespace

// ---- exceptions -------------------------------------------------------------

TEST(RtlExceptions, CarryTheirTexts) {
    // Made without an argument, the exception has to supply its standard text itself.
    ERangeError R;
    EXPECT_EQ(R.Message(), "Range check error");
    EXPECT_STREQ(R.what(), "Range check error");
    // Read through the base class, as a general handler would do it, the text must still be the
    // same.
    const std::exception& Base = R;
    EXPECT_STREQ(Base.what(), "Range check error");
    EFOpenError Open("Cannot open file x");
    const EStreamError& S = Open;
    EXPECT_EQ(S.Message(), "Cannot open file x");
}

// ---- components -------------------------------------------------------------

namespace {
// Writes one line to the shared log when it is freed: its name, whether it still has an owner, and
// whether the watched component is being destroyed. The log has to outlive the probes that write
// to it.
struct TProbe : TComponent {
    TProbe(TComponent* AOwner, std::vector<std::string>* ALog, std::string AName)
        : TComponent(AOwner), Log(ALog) {
        Name = std::move(AName);
    }
    ~TProbe() override {
        Log->push_back(Name + (Owner() ? " owned" : " free") +
                       (OwnerWasDestroying() ? " owner-destroying" : ""));
    }
    bool OwnerWasDestroying() const { return Watched && Watched->IsDestroying(); }
    std::vector<std::string>* Log;
    // Set by hand to the owner, because a child detached before its destructor runs can no longer
    // reach the owner through Owner(). Null means there is nothing to report.
    TComponent* Watched = nullptr;
};
}  // namespace

TEST(RtlComponent, OwnerFreesOwnedNewestFirst) {
    std::vector<std::string> Log;
    // Allocated with new because an owner deletes what it owns; deleting Root below is the only
    // release this test needs.
    auto* Root = new TProbe(nullptr, &Log, "root");
    auto* A = new TProbe(Root, &Log, "a");
    auto* B = new TProbe(Root, &Log, "b");
    // A grandchild shows that freeing recurses. A logs itself first and only then frees what it
    // owns, so "a1" is the last line.
    new TProbe(A, &Log, "a1");
    B->Watched = Root;
    EXPECT_EQ(Root->ComponentCount(), 2);
    EXPECT_EQ(Root->Components(0), A);
    EXPECT_EQ(Root->Components(1), B);
    EXPECT_EQ(B->Owner(), Root);
    delete Root;
    // The owner's own destructor body runs first; then its children, newest first, each detached
    // before it is freed and seeing its owner in destruction.
    EXPECT_EQ(Log, (std::vector<std::string>{"root free", "b free owner-destroying", "a free", "a1 free"}));
}

TEST(RtlComponent, FreedChildLeavesItsOwner) {
    std::vector<std::string> Log;
    // Declared after Log and therefore destroyed before it: Root frees B at the end of the test,
    // and B still writes its line then.
    TComponent Root(nullptr);
    auto* A = new TProbe(&Root, &Log, "a");
    auto* B = new TProbe(&Root, &Log, "b");
    // A child deleted directly has to take itself off Root's list, or Root would free it a second
    // time. B then moves from index 1 to index 0.
    delete A;
    ASSERT_EQ(Root.ComponentCount(), 1);
    EXPECT_EQ(Root.Components(0), B);
    EXPECT_EQ(MessageOf<EListError>([&] { Root.Components(1); }), "List index out of bounds (1)");
    EXPECT_EQ(MessageOf<EListError>([&] { Root.Components(-1); }), "List index out of bounds (-1)");
}

TEST(RtlComponent, StatesAndProperties) {
    TComponent C(nullptr);
    EXPECT_FALSE(C.IsDesigning());
    EXPECT_FALSE(C.IsDestroying());
    C.SetDesigning(true);
    EXPECT_TRUE(C.IsDesigning());
    C.SetDesigning(false);
    EXPECT_FALSE(C.IsDesigning());
    C.Name = "Timer1";
    C.Tag = -7;
    EXPECT_EQ(C.Name, "Timer1");
    EXPECT_EQ(C.Tag, -7);
}

// ---- string list ------------------------------------------------------------

TEST(RtlStringList, IndexErrorsTable) {
    // With two items the valid indices are 0 and 1. Insert also accepts 2, the place after the
    // last item, and so first fails at 3.
    TStringList L;
    L.Add("a");
    L.Add("b");
    struct Case {
        const char* What;
        std::function<void()> Fn;
        const char* Text;
    };
    const Case Cases[] = {
        {"get -1", [&] { L.Get(-1); }, "List index out of bounds (-1)"},
        {"get count", [&] { L.Get(2); }, "List index out of bounds (2)"},
        {"put count", [&] { L.Put(2, "x"); }, "List index out of bounds (2)"},
        {"delete -1", [&] { L.Delete(-1); }, "List index out of bounds (-1)"},
        {"delete count", [&] { L.Delete(2); }, "List index out of bounds (2)"},
        {"insert count+1", [&] { L.Insert(3, "x"); }, "List index out of bounds (3)"},
    };
    for (const auto& C : Cases) EXPECT_EQ(MessageOf<EStringListError>(C.Fn), C.Text) << C.What;
    // A refused edit must leave the list as it was, so the text is compared after all the
    // failures.
    EXPECT_EQ(L.Text(), "a\r\nb\r\n");
}

TEST(RtlStringList, EditsAndText) {
    TStringList L;
    EXPECT_EQ(L.Text(), "");
    EXPECT_EQ(L.Add("GET / HTTP/1.0"), 0);
    EXPECT_EQ(L.Add("Host: a"), 1);
    // Host moves from index 1 to 2. The next insert, at 3, equals the count and therefore appends.
    L.Insert(1, "Accept: */*");
    L.Insert(3, "Last");
    L.Put(3, "Cookie: x=1");
    EXPECT_EQ(L.Text(), "GET / HTTP/1.0\r\nAccept: */*\r\nHost: a\r\nCookie: x=1\r\n");
    L.Delete(0);
    EXPECT_EQ(L[0], "Accept: */*");
    EXPECT_EQ(L.Count(), 3);
    // The search ignores case but compares whole items, so "Host" does not find "Host: a".
    EXPECT_EQ(L.IndexOf("HOST: A"), 1);
    EXPECT_EQ(L.IndexOf("Host"), -1);
    L.Clear();
    EXPECT_EQ(L.Count(), 0);
}

TEST(RtlStringList, SetTextSplitsAtEveryLineBreak) {
    // CR LF counts as one break, and a lone CR or LF as one each. A break ends a line and does not
    // begin another, so "a\r\nb\r\n" gives two items. In "a\r\r\nb" the first CR ends "a" and the
    // CR LF after it ends an empty line.
    const struct {
        const char* In;
        std::vector<std::string> Lines;
    } Cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"a\n\r", {"a", ""}},
    };
    for (const auto& C : Cases) {
        TStringList L;
        L.SetText(C.In);
        std::vector<std::string> Got;
        for (int I = 0; I < L.Count(); ++I) Got.push_back(L[I]);
        // PrintToString escapes the line breaks, which would otherwise be invisible in a failure
        // message.
        EXPECT_EQ(Got, C.Lines) << testing::PrintToString(std::string(C.In));
    }
}

TEST(RtlStringList, SortedInsertsInPlaceAndRefusesPositionalEdits) {
    TStringList L;
    L.Add("referer: z");
    L.Add("Host: y");
    L.Add("accept: x");
    // Switching sorting on also sorts the items already there, ignoring case; by byte value "Host"
    // would come before "accept".
    L.SetSorted(true);
    EXPECT_EQ(L.Text(), "accept: x\r\nHost: y\r\nreferer: z\r\n");
    // Add returns the place where the item landed: "Cookie: c" falls between "accept: x" and
    // "Host: y", hence 1.
    EXPECT_EQ(L.Add("Cookie: c"), 1);
    EXPECT_EQ(L.Add("zeta: 1"), 4);
    EXPECT_EQ(L.Add("ACCEPT: X"), 0);  // already there: one kept
    EXPECT_EQ(L.Count(), 5);
    EXPECT_EQ(L.IndexOf("REFERER: Z"), 3);
    EXPECT_EQ(L.IndexOf("nothing"), -1);
    EXPECT_EQ(MessageOf<EStringListError>([&] { L.Put(0, "x"); }), "Operation not allowed on sorted list");
    EXPECT_EQ(MessageOf<EStringListError>([&] { L.Insert(0, "x"); }), "Operation not allowed on sorted list");
    // The policy applies to later additions. With dupAccept a second "Host: y" goes in, and with
    // dupError one that differs only in case is refused.
    L.Duplicates = dupAccept;
    L.Add("Host: y");
    EXPECT_EQ(L.Count(), 6);
    L.Duplicates = dupError;
    EXPECT_EQ(MessageOf<EStringListError>([&] { L.Add("host: Y"); }),
              "String list does not allow duplicates");
    // Positional edits are allowed again once sorting is off, as there is no order left for them
    // to break.
    L.SetSorted(false);
    L.Put(0, "x");
    EXPECT_EQ(L[0], "x");
}

TEST(RtlAnsiCompareText, IgnoresCaseAndOrdersTable) {
    // Letters compare without case, so "a" comes before "B" although its byte is larger. Bytes
    // that are not valid UTF-8 must still compare: 0xff comes after 0xfe, and a stray 0xff does
    // not stop the "a" before it from matching "A".
    const struct {
        const char* A;
        const char* B;
        int Sign;
    } Cases[] = {
        {"Host", "HOST", 0}, {"host", "hosts", -1}, {"", "", 0},    {"", "a", -1},
        {"a", "B", -1},      {"B", "a", 1},         {"a:", "a", 1}, {"Content-Type", "content-type", 0},
        {"\xff", "\xfe", 1}, {"a\xff", "A\xff", 0},
    };
    // The comparison is held to the sign of its result and not to its size, so results are reduced
    // to -1, 0 or 1.
    auto Sign = [](int V) { return V < 0 ? -1 : (V > 0 ? 1 : 0); };
#ifdef _WIN32
    // The user's locale of the system, whatever the C runtime's: the table holds in any of them,
    // and the folding covers letters beyond ASCII.
    for (const auto& C : Cases) EXPECT_EQ(Sign(AnsiCompareText(C.A, C.B)), C.Sign) << C.A << " vs " << C.B;
#else
    for (const char* Loc : {"C", "C.UTF-8"}) {
        // setlocale returns null and changes nothing when a locale is not installed. Going on
        // would test the previous locale again under the wrong name.
        ASSERT_NE(std::setlocale(LC_ALL, Loc), nullptr) << Loc;
        for (const auto& C : Cases)
            EXPECT_EQ(Sign(AnsiCompareText(C.A, C.B)), C.Sign) << Loc << ": " << C.A << " vs " << C.B;
    }
    // In a UTF-8 locale the folding covers letters beyond ASCII.
    std::setlocale(LC_ALL, "C.UTF-8");
#endif
    EXPECT_EQ(AnsiCompareText("\xc3\x84rger", "\xc3\xa4RGER"), 0);  // Ärger / äRGER
    EXPECT_EQ(AnsiCompareText("\xd0\x96", "\xd0\xb6"), 0);          // Ж / ж
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
}

// ---- streams ----------------------------------------------------------------

TEST(RtlMemoryStream, ReadWriteSeekSize) {
    TMemoryStream M;
    M.WriteBuffer("hello", 5);
    EXPECT_EQ(M.Position(), 5);
    EXPECT_EQ(M.Size(), 5);
    M.SetPosition(8);
    M.WriteBuffer("!", 1);  // past the end: the gap is zeros
    EXPECT_EQ(M.DataString(), std::string("hello\0\0\0!", 9));
    // Origin 2 counts from the end: 9 - 4 = 5, which leaves four bytes. Read returns those four
    // although 16 are asked for, and then 0 at the end.
    M.Seek(-4, 2);
    char Buf[16] = {};
    EXPECT_EQ(M.Read(Buf, sizeof Buf), 4);
    EXPECT_EQ(M.Read(Buf, sizeof Buf), 0);
    // From position 7 only two of the nine bytes remain. Read would return the short count,
    // whereas ReadBuffer raises an error when it cannot deliver all three.
    EXPECT_EQ(MessageOf<EReadError>([&] { M.SetPosition(7), M.ReadBuffer(Buf, 3); }), "Stream read error");
    EXPECT_THROW(M.Seek(-1, 0), EStreamError);
    // Cutting the stream below its position pulls the position back to the new end.
    M.SetSize(2);
    EXPECT_EQ(M.Position(), 2);
    EXPECT_EQ(M.DataString(), "he");
    M.Clear();
    EXPECT_EQ(M.Size(), 0);
    EXPECT_EQ(M.Position(), 0);
}

TEST(RtlFileStream, CreateTruncatesAndOpenReads) {
    TTempDir D("varkelo-rtl");
    const std::string P = D.File("f.bin");
    // Longer than what is written next, so a file that was not truncated would show its old tail.
    WriteFile(P, "old contents that are long");
    {
        TFileStream F(P, fmCreate);
        EXPECT_EQ(F.Size(), 0);
        F.WriteBuffer("new", 3);
        EXPECT_EQ(F.FileName(), P);
        // A program started while the stream is open must not inherit the file.
        EXPECT_FALSE(Inheritable(F.Handle()));
    }
    EXPECT_EQ(ReadFile(P), "new");
    {
        TFileStream F(P, fmOpenRead);
        EXPECT_FALSE(Inheritable(F.Handle()));
        char Buf[8] = {};
        EXPECT_EQ(F.Read(Buf, 8), 3);
        EXPECT_EQ(std::string(Buf, 3), "new");
        // Write reports the short count, and WriteBuffer turns the same failure into an exception.
        EXPECT_EQ(F.Write("x", 1), 0);  // opened for reading only
        EXPECT_THROW(F.WriteBuffer("x", 1), EWriteError);
    }
    {
        // This mode must keep the contents: appending "er" gives "newer", while a truncated file
        // would hold just "er".
        TFileStream F(P, fmOpenReadWrite);
        F.Seek(0, 2);
        F.WriteBuffer("er", 2);
    }
    EXPECT_EQ(ReadFile(P), "newer");
}

TEST(RtlFileStream, FailuresCarryTheirTexts) {
    TTempDir D("varkelo-rtl");
    const std::string Missing = D.File("missing");
    const std::string NoFolder = D.File("no/such/file");
    // Opening and creating raise different exception types, and Create tells which one a row
    // expects. On POSIX a plain open for reading succeeds on a folder, so the stream has to refuse
    // it itself.
    const struct {
        std::string Name;
        unsigned Mode;
        std::string Text;
        bool Create;
    } Cases[] = {
        {Missing, fmOpenRead, "Cannot open file " + Missing, false},
        {Missing, fmOpenReadWrite, "Cannot open file " + Missing, false},
        {D.Path(), fmOpenRead, "Cannot open file " + D.Path(), false},
        {NoFolder, fmCreate, "Cannot create file " + NoFolder, true},
        {D.Path(), fmCreate, "Cannot create file " + D.Path(), true},
    };
    for (const auto& C : Cases) {
        try {
            TFileStream F(C.Name, C.Mode);
            ADD_FAILURE() << "opened " << C.Name;
        } catch (const EFCreateError& E) {
            EXPECT_TRUE(C.Create);
            EXPECT_EQ(E.Message(), C.Text);
        } catch (const EFOpenError& E) {
            EXPECT_FALSE(C.Create);
            EXPECT_EQ(E.Message(), C.Text);
        }
    }
}

TEST(RtlFileStream, ExclusiveShareKeepsOtherSharersOut) {
    TTempDir D("varkelo-rtl");
    const std::string P = D.File("locked");
    WriteFile(P, "x");
    {
        // The exclusive holder must keep out even a reader that would allow other readers. The
        // inner scope closes it before the shared opens below.
        TFileStream First(P, fmOpenRead | fmShareExclusive);
        EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream(P, fmOpenRead | fmShareDenyWrite); }),
                  "Cannot open file " + P);
    }
    // Two readers that deny writing get along, but an exclusive open beside them fails. All the
    // openers are in one process, where POSIX record locks never conflict with each other, so such
    // locks could not pass this test.
    TFileStream A(P, fmOpenRead | fmShareDenyWrite);
    TFileStream B(P, fmOpenRead | fmShareDenyWrite);
    EXPECT_THROW(TFileStream(P, fmOpenRead | fmShareExclusive), EFOpenError);
}

// The one exclusive create under every fresh file.
TEST(RtlFreshFile, NamedCreateNeverOpensWhatIsAtTheName) {
    TTempDir D("varkelo-rtl");
    const std::string Victim = D.File("victim"), Nowhere = D.File("nowhere");
    WriteFile(Victim, "victim");
    fs::create_directory(D.File("folder"));
    std::vector<std::string> Taken = {"victim", "folder"};
#ifndef _WIN32
    // Windows makes symbolic links only with a privilege a test cannot count on.
    fs::create_symlink(Victim, D.File("link"));
    fs::create_symlink(Nowhere, D.File("dangling"));
    Taken.insert(Taken.end(), {"link", "dangling"});
#endif
    for (const std::string& Name : Taken) {
        for (bool Kept : {false, true}) {
            THandle H = NoFileHandle;
            EXPECT_FALSE(OpenFreshNamed(D.File(Name), Kept, H)) << Name << (Kept ? " kept" : "");
            EXPECT_EQ(H, NoFileHandle) << Name;
        }
    }
    EXPECT_EQ(ReadFile(Victim), "victim");
    EXPECT_FALSE(fs::exists(Nowhere));
    {
        THandle H = NoFileHandle;
        ASSERT_TRUE(OpenFreshNamed(D.File("new"), false, H));
        TFileStream F(H, D.File("new"));
#ifndef _WIN32
        EXPECT_TRUE(::fcntl(F.Handle(), F_GETFD) & FD_CLOEXEC);
#endif
        F.WriteBuffer("abc", 3);
        F.SetPosition(0);
        char Buf[3];
        F.ReadBuffer(Buf, 3);
        EXPECT_EQ(std::string(Buf, 3), "abc");
    }
    EXPECT_EQ(ReadFile(D.File("new")), "abc");
}

TEST(RtlReplacingFileStream, TakesThePlaceOfAPlainFileOnlyAtCommit) {
    TTempDir D("varkelo-rtl");
    const std::string P = D.File("target.exe");
    WriteFile(P, "old version");
    // A second name for the same file tells replacing from overwriting: writing into the old file
    // would change what this name shows too.
    fs::create_hard_link(P, D.File("other name"));
    {
        TReplacingFileStream F(P);
        EXPECT_EQ(F.FileName(), P);
        // The fresh file lies in the target's own folder, because a rename cannot cross from one
        // file system to another.
        EXPECT_EQ(fs::path(F.FreshName()).parent_path(), fs::path(P).parent_path());
        F.WriteBuffer("new version", 11);
        EXPECT_EQ(F.Size(), 11);
#ifdef _WIN32
        // Held open without sharing there, so nobody reads or changes it by name meanwhile.
        EXPECT_EQ(ReadFile(F.FreshName()), "");
#else
        EXPECT_EQ(ReadFile(F.FreshName()), "new version");
#endif
        EXPECT_EQ(ReadFile(P), "old version");  // untouched until the commit
        F.Commit();
        // The commit ends the stream's use, and a later write must fail instead of changing the
        // file now in place.
        EXPECT_THROW(F.WriteBuffer("x", 1), EStreamError);
    }
    EXPECT_EQ(ReadFile(P), "new version");
    EXPECT_EQ(ReadFile(D.File("other name")), "old version");  // replaced, not written through
    EXPECT_EQ(EntriesIn(D.Path()), (std::vector<std::string>{"other name", "target.exe"}));

    // Uncommitted: the fresh file goes, the old one stays as it was.
    {
        // With no Commit, leaving the scope has to remove the fresh file.
        TReplacingFileStream F(P);
        F.WriteBuffer("abandoned", 9);
    }
    EXPECT_EQ(ReadFile(P), "new version");
    EXPECT_EQ(EntriesIn(D.Path()), (std::vector<std::string>{"other name", "target.exe"}));
}

TEST(RtlReplacingFileStream, WhatAppearsWhereNothingWasFailsTheCommit) {
#ifdef _WIN32
    GTEST_SKIP() << "plants symbolic links, which Windows makes only with a privilege a test cannot count on";
#else
    TTempDir D("varkelo-rtl");
    const std::string P = D.File("target.exe"), Victim = D.File("victim");
    WriteFile(Victim, "victim");
    struct {
        const char* Name;
        std::function<void()> Plant;
    } Cases[] = {
        {"a file", [&] { WriteFile(P, "planted"); }},
        {"a link", [&] { fs::create_symlink(Victim, P); }},
        {"a folder", [&] { fs::create_directory(P); }},
    };
    for (auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        {
            TReplacingFileStream F(P);
            F.WriteBuffer("body", 4);
            // Planted after the stream was made, when nothing was at the name. The commit
            // therefore cannot rely on what it saw then and has to refuse whatever is there now.
            C.Plant();
            EXPECT_EQ(MessageOf<EFCreateError>([&] { F.Commit(); }), "Cannot create file " + P);
        }
        EXPECT_EQ(ReadFile(Victim), "victim");
        // The planted entry and the victim are all that is left, so the failed commit's fresh file
        // is gone as well.
        EXPECT_EQ(EntriesIn(D.Path()), (std::vector<std::string>{"target.exe", "victim"}));
        // symlink_status looks at the entry itself, and ReadFile runs only for a plain file, as a
        // folder has no contents to read.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(P)) && ReadFile(P) == "body");
        // Removes the planted file, link or empty folder, not the link's target, so the next case
        // again starts with nothing at the name.
        fs::remove(P);
    }
    // And into nothing, with nothing appearing, the file simply arrives.
    {
        TReplacingFileStream F(P);
        F.WriteBuffer("body", 4);
        F.Commit();
    }
    EXPECT_EQ(ReadFile(P), "body");
#endif
}

TEST(RtlFileStream, SizesBeyond32Bits) {
    TTempDir D("varkelo-rtl");
    TFileStream F(D.File("big"), fmCreate);
    // This is 4294967303. Cut to 32 bits it would become 7, so a narrowed size or position fails
    // the checks below.
    const int64_t Big = (int64_t(1) << 32) + 7;  // sparse
    F.SetSize(Big);
    EXPECT_EQ(F.Size(), Big);
    F.Seek(Big - 1, 0);
    EXPECT_EQ(F.Position(), Big - 1);
    // Starts as 1 so that the zero expected below must have come from the file.
    char C = 1;
    EXPECT_EQ(F.Read(&C, 1), 1);
    EXPECT_EQ(C, 0);
    // The position stood past the new end, so shrinking the file has to bring it back to 3.
    F.SetSize(3);
    EXPECT_EQ(F.Size(), 3);
    EXPECT_EQ(F.Position(), 3);
}

TEST(RtlFileStream, FullDeviceRaisesWriteError) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that is always full";
#endif
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device opens normally and refuses every write as if the disk were full. The error must
    // come from WriteBuffer itself and not wait until the stream is closed.
    TFileStream F("/dev/full", fmOpenWrite);
    EXPECT_EQ(MessageOf<EWriteError>([&] { F.WriteBuffer("abc", 3); }), "Stream write error");
}

// ---- text and file helpers --------------------------------------------------

TEST(RtlText, IntegerConversionsTable) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-42), "-42");
    // The smallest value has no positive counterpart in 64 bits, so a conversion that first
    // negates it would overflow.
    EXPECT_EQ(IntToStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    // Blanks are allowed before the number but not after it. Both "$" and "0x" introduce
    // hexadecimal: $1F is 1 * 16 + 15 = 31. One past either kind of limit is an error and never
    // wraps around; Value is not used in rows that fail.
    const struct {
        const char* In;
        bool Ok;
        int Value;
    } Cases[] = {
        {"80", true, 80},
        {"-17", true, -17},
        {"+5", true, 5},
        {"  8080", true, 8080},
        {"$1F", true, 31},
        {"0x50", true, 80},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<int>::min()},
        {"2147483648", false, 0},
        {"3000000000", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"8080 ", false, 0},
        {"80a", false, 0},
        {"0x", false, 0},
        {"1.5", false, 0},
    };
    for (const auto& C : Cases) {
        if (C.Ok) {
            EXPECT_EQ(StrToInt(C.In), C.Value) << C.In;
        } else {
            // The message quotes the input exactly as given, blanks included.
            EXPECT_EQ(MessageOf<EConvertError>([&] { StrToInt(C.In); }),
                      std::string("'") + C.In + "' is not a valid integer value")
                << C.In;
        }
    }
    EXPECT_EQ(StrToInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
}

TEST(RtlText, FixedNotationTable) {
    // The nearest double to 9.995 lies slightly below it, yet 10.00 is expected, so rounding works
    // on the decimal digits and not on the exact binary value. A result of all zeros loses its
    // minus sign, as with -0.001. A value too large for fixed notation, such as 1e20, comes out
    // with an exponent.
    const struct {
        double In;
        int Digits;
        const char* Out;
    } Cases[] = {
        {5, 2, "5.00"},
        {47.683716, 2, "47.68"},
        {0.4166, 2, "0.42"},
        {0, 2, "0.00"},
        {-0.0, 2, "0.00"},
        {-0.001, 2, "0.00"},
        {-1.5, 2, "-1.50"},
        {0.125, 2, "0.13"},  // decimal rounding, half away from zero
        {0.005, 2, "0.01"},
        {0.0049, 2, "0.00"},
        {9.995, 2, "10.00"},
        {999.999, 2, "1000.00"},
        {1234567.891, 2, "1234567.89"},
        {2.5, 0, "3"},
        {1.0 / 3, 4, "0.3333"},
        {123456789012345.0, 2, "123456789012345.00"},
        {1e20, 2, "1.00000000000000E+20"},
        {std::nan(""), 2, "NAN"},
        {std::numeric_limits<double>::infinity(), 2, "INF"},
        {-std::numeric_limits<double>::infinity(), 2, "-INF"},
    };
    for (const auto& C : Cases) EXPECT_EQ(FloatToStrF2(C.In, C.Digits), C.Out) << C.In;
    // Without a digit count, two decimals are used.
    EXPECT_EQ(FloatToStrF2(47.683716), "47.68");
}

TEST(RtlFiles, ExistsAndDelete) {
    TTempDir D("varkelo-rtl");
    const std::string F = D.File("file");
    WriteFile(F, "x");
    // A folder is not a file here, and an empty name is simply absent rather than an error.
    const struct {
        std::string Name;
        bool Exists;
    } Cases[] = {{F, true}, {D.Path(), false}, {D.File("missing"), false}, {"", false}};
    for (const auto& C : Cases) EXPECT_EQ(FileExists(C.Name), C.Exists) << C.Name;
    EXPECT_FALSE(DeleteFile(D.Path()));
    EXPECT_TRUE(fs::is_directory(PathOf(D.Path())));
    EXPECT_FALSE(DeleteFile(D.File("missing")));
    EXPECT_TRUE(DeleteFile(F));
    EXPECT_FALSE(FileExists(F));
    // Deleting what is already gone reports false and raises nothing.
    EXPECT_FALSE(DeleteFile(F));
}

TEST(RtlFiles, LinksAreTheirOwnEntries) {
#ifdef _WIN32
    GTEST_SKIP() << "making symbolic links on Windows needs a privilege a test cannot count on";
#else
    TTempDir D("varkelo-rtl");
    ::symlink(D.Path().c_str(), D.File("dirlink").c_str());
    ::symlink(D.File("gone").c_str(), D.File("dangling").c_str());
    // A link that leads to a folder does not count as a file, while one that leads nowhere does. A
    // check that followed links would miss the second.
    EXPECT_FALSE(FileExists(D.File("dirlink")));
    EXPECT_TRUE(FileExists(D.File("dangling")));
    // A dangling link is removed itself; what it names is not created.
    EXPECT_TRUE(DeleteFile(D.File("dangling")));
    // symlink_status looks at the link itself. Plain exists() follows it and would say false even
    // if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(D.File("dangling"))));
    EXPECT_FALSE(fs::exists(D.File("gone")));
#endif
}

// The names reach the system as the UTF-8 they are: the folder's entry carries exactly those
// letters (Windows: through the W calls, whatever the code page).
TEST(RtlFiles, NamesWithBlanksAndLettersBeyondAscii) {
    TTempDir D("varkelo-rtl");
    const std::string Folder = D.File("My Files \xe6\x96\xb0");              // 新
    const std::string Name = Folder + "/Varkelo \xc3\x84rger \xd0\x96.exe";  // Ärger Ж
    fs::create_directory(PathOf(Folder));
    {
        TFileStream F(Name, fmCreate);
        F.WriteBuffer("MZ", 2);
    }
    EXPECT_TRUE(FileExists(Name));
    std::vector<std::string> Entries;
    for (const auto& E : fs::directory_iterator(PathOf(Folder)))
        Entries.push_back(varkelo::test::Utf8Of(E.path().filename()));
    // Comparing the whole listing also shows that no second entry with a garbled name was made.
    EXPECT_EQ(Entries, (std::vector<std::string>{"Varkelo \xc3\x84rger \xd0\x96.exe"}));
    EXPECT_EQ(ReadFile(Name), "MZ");
    {
        TFileStream F(Name, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(F.Size(), 2);
    }
    EXPECT_FALSE(FileExists(Folder));
    EXPECT_TRUE(DeleteFile(Name));
    EXPECT_FALSE(FileExists(Name));
    EXPECT_TRUE(fs::is_empty(PathOf(Folder)));
    // Bytes that are not UTF-8 name no file on Windows; on Linux they are a name like any other.
    const std::string Latin1 = Folder + "/\xe9t\xe9";
#ifdef _WIN32
    EXPECT_THROW(TFileStream(Latin1, fmCreate), EFCreateError);
    EXPECT_FALSE(FileExists(Latin1));
#else
    { TFileStream F(Latin1, fmCreate); }
    EXPECT_TRUE(FileExists(Latin1));
    EXPECT_TRUE(DeleteFile(Latin1));
#endif
}

TEST(RtlText, FormatGrowsPastItsBuffer) {
    EXPECT_EQ(Format("%s=%d", "a", 5), "a=5");
    // With the two brackets the result is 1002 characters long, so the length must be measured and
    // not capped by a fixed buffer.
    const std::string Long(1000, 'x');
    EXPECT_EQ(Format("[%s]", Long.c_str()), "[" + Long + "]");
}

TEST(RtlCommandLine, OnePairOfOuterQuotesIsRemoved) {
    // Quotes go only when they are the first and last characters of at least two and no other
    // quote lies between them. A lone quote stays, and so do quotes with a blank outside them.
    struct Case {
        std::string Remainder, Path;
    } Cases[] = {
        {"", ""},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"C:\\My Files\\Varkelo\xe6\x96\xb0.exe\"", "C:\\My Files\\Varkelo\xe6\x96\xb0.exe"},
        {"C:\\x.exe", "C:\\x.exe"},
        {"\"C:\\x.exe", "\"C:\\x.exe"},
        {"C:\\x.exe\"", "C:\\x.exe\""},
        // Not one pair around the whole text: taken as it is.
        {"\"a\" \"b\"", "\"a\" \"b\""},
        {"\"C:\\x.exe\"  ", "\"C:\\x.exe\"  "},
        {" \"C:\\x.exe\"", " \"C:\\x.exe\""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Remainder);
        EXPECT_EQ(UnquotedRemainder(C.Remainder), C.Path);
    }
}

TEST(RtlCommandLine, PosixProcessRemainderIsTheJoinedArguments) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows takes the remainder from GetCommandLineW, not from the arguments";
#endif
    // The first entry, the program's name, is dropped and the rest are joined by one blank. The
    // quotes in the last argument stay, as the shell has already removed its own.
    const char* Argv[] = {"varkelo-updater", "/tmp/my files/new.exe", "\"x\""};
    EXPECT_EQ(ProcessCommandLineRemainder(3, Argv), "/tmp/my files/new.exe \"x\"");
}

#ifdef _WIN32
namespace {
// This program started again as a child: it writes its own remainder to the file that the
// environment names, and ends before the tests run.
const bool IsRemainderChild = [] {
    wchar_t Out[1024];
    const DWORD N = GetEnvironmentVariableW(L"VARKELO_RTL_REMAINDER_OUT", Out, 1024);
    // Zero means the variable is unset or empty, and 1024 or more that the path did not fit.
    // Either way the program goes on as an ordinary test run.
    if (N == 0 || N >= 1024) return false;
    const std::string Remainder = ProcessCommandLineRemainder(0, nullptr);
    HANDLE H = CreateFileW(Out, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD Written = 0;
    if (H != INVALID_HANDLE_VALUE) {
        // The five arguments select the Windows call and not the test kit's WriteFile, which is
        // visible under the same name.
        WriteFile(H, Remainder.data(), static_cast<DWORD>(Remainder.size()), &Written, nullptr);
        CloseHandle(H);
    }
    // A file that could not be made or was written short ends in 3, which the parent reports as a
    // failed child.
    ExitProcess(H != INVALID_HANDLE_VALUE && Written == Remainder.size() ? 0 : 3);
}();

// The remainder this program computes when started with the command line Exe + Tail.
std::string ChildRemainder(const std::wstring& Exe, const std::wstring& Tail, const std::string& OutFile) {
    std::wstring Out = Utf8ToWide(OutFile);
    SetEnvironmentVariableW(L"VARKELO_RTL_REMAINDER_OUT", Out.c_str());
    // CreateProcessW may write into the command line it is given, so it gets a modifiable string.
    // With no application name passed, the system takes the program from the start of this line.
    std::wstring Line = Exe + Tail;
    STARTUPINFOW Si{};
    Si.cb = sizeof Si;
    PROCESS_INFORMATION Pi{};
    const BOOL Started =
        CreateProcessW(nullptr, Line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi);
    // The child received its copy of the environment when it was created. Clearing the variable
    // before the first return keeps later processes from acting as this child.
    SetEnvironmentVariableW(L"VARKELO_RTL_REMAINDER_OUT", nullptr);
    if (!Started) return "(not started)";
    DWORD Code = 1;
    // The wait is limited to a minute so that a hung child fails one case and does not block the
    // whole run.
    const bool Ended = WaitForSingleObject(Pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!Ended) TerminateProcess(Pi.hProcess, 1);
    GetExitCodeProcess(Pi.hProcess, &Code);
    // The caller owns both handles, and they are closed on success and failure alike.
    CloseHandle(Pi.hThread);
    CloseHandle(Pi.hProcess);
    if (!Ended || Code != 0) return "(child failed)";
    return ReadFile(OutFile);
}
}  // namespace
#endif

// GetCommandLineW, cut after the program's name, UTF-8, one pair of outer quotes dropped.
TEST(RtlCommandLine, WindowsProcessRemainderComesFromTheWideCommandLine) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX has no command line of its own: the shell has split and unquoted it";
#else
    wchar_t Self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, Self, MAX_PATH), 0u);
    TTempDir D("varkelo-rtl");
    const std::string Out = D.File("remainder.txt");
    // A quoted program name ends at its closing quote, so the rest may follow without a blank, as
    // in the third row. Blanks before the remainder are dropped, and the outer quotes go by the
    // same rule as in the table above. U+65B0 has to arrive as the UTF-8 bytes e6 96 b0.
    const struct {
        std::wstring ExeForm;  // how the command line names the program
        std::wstring Tail;
        std::string Remainder;
    } Cases[] = {
        {L"\"" + std::wstring(Self) + L"\"", L" \"C:\\My Files\\Varkelo\u65b0.exe\"",
         "C:\\My Files\\Varkelo\xe6\x96\xb0.exe"},
        {L"\"" + std::wstring(Self) + L"\"", L"   C:\\x.exe", "C:\\x.exe"},
        {L"\"" + std::wstring(Self) + L"\"", L"\"C:\\a b.exe\"", "C:\\a b.exe"},
        {L"\"" + std::wstring(Self) + L"\"", L" \"a\" \"b\"", "\"a\" \"b\""},
        {std::wstring(Self), L"\t\"C:\\x y.exe\"", "C:\\x y.exe"},  // a tab ends an unquoted name
        {L"\"" + std::wstring(Self) + L"\"", L"", ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(WideToUtf8(C.Tail));
        // The same output file serves all rows, because the child creates it anew and so empties
        // it each time.
        EXPECT_EQ(ChildRemainder(C.ExeForm, C.Tail, Out), C.Remainder);
    }
#endif
}

/*
 * Runs TUUProcessor::Encode over memory, file and misbehaving streams and compares what it writes
 * with literal texts and with a second encoder that works bit by bit. EncodeAll makes one pass
 * through fresh streams, and Reference computes the text that pass should give. For the failure
 * tests, Harness ties seeded random data to a TTestStream at each end and counts the begin and end
 * events. The order under test is: rewind the input, raise OnBeginEncode, load the table, write
 * the lines, rewind the output, raise OnEndEncode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/http/UUEncoder.h"
#include "tests/support/TestKit.h"

namespace {

// Ends each encoded line, so a full MIME line takes 60 + 2 = 62 bytes and a full uuencoded one,
// with its length character, 63.
const std::string CRLF = "\r\n";

// WriteBuffer leaves the input at its end, so a result comes out only because Encode rewinds it
// first. The position check is not fatal: the text is still returned for the caller to compare.
std::string EncodeAll(const std::string& In, UUMethods Method) {
    TMemoryStream Input, Output;
    Input.WriteBuffer(In.data(), static_cast<int64_t>(In.size()));
    TUUProcessor P(nullptr);
    P.Method = Method;
    P.InputStream = &Input;
    P.OutputStream = &Output;
    P.Encode();
    EXPECT_EQ(Output.Position(), 0);
    return Output.DataString();
}

std::string Repeat(const std::string& S, int N) {
    std::string R;
    for (int I = 0; I < N; ++I) R += S;
    return R;
}

// An independent encoder: a bit accumulator, one output line per 45 bytes.
std::string Reference(const std::string& In, UUMethods Method) {
    const std::string B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Maps a six-bit value to its character. MIME indexes the alphabet; uuencoding adds 32, so 24
    // gives '8' (56), but writes 0 as a backquote where the sum would be a space.
    auto Char = [&](unsigned V) {
        return Method == uuMime ? B64[V] : static_cast<char>(V == 0 ? '`' : 32 + V);
    };
    std::string Out;
    for (size_t Start = 0; Start < In.size(); Start += 45) {
        const std::string Line = In.substr(Start, 45);
        // The length character counts input bytes, not characters: 45 becomes 77, 'M', and 1
        // becomes 33, '!'.
        if (Method == uuCode) Out += Char(static_cast<unsigned>(Line.size()));
        unsigned Acc = 0;
        int Bits = 0;
        for (const unsigned char C : Line) {
            // Acc is never cleared within a line. Used bits move up and fall off the unsigned
            // value, and the mask of 63 picks just the six bits wanted. Bits stays below 6 between
            // bytes.
            Acc = (Acc << 8) | C;
            Bits += 8;
            while (Bits >= 6) {
                Bits -= 6;
                Out += Char((Acc >> Bits) & 63);
            }
        }
        // A last group of one byte leaves 2 bits, shifted up by 4; one of two bytes leaves 4 bits,
        // shifted up by 2. For 'a' (97) the values are 24 and 16, hence "!80" when uuencoded.
        if (Bits > 0) Out += Char((Acc << (6 - Bits)) & 63);
        // One byte over a multiple of three gives two signs, two bytes give one. The outer
        // remainder turns the 3 of an exact multiple into 0. Uuencoded lines get no padding, as
        // the length character already tells where the data ends.
        if (Method == uuMime) Out += std::string((3 - Line.size() % 3) % 3, '=');
        Out += CRLF;
    }
    // The closing line stands for a length of zero and comes even for empty input, whereas empty
    // input in MIME gives no text at all.
    if (Method == uuCode) Out += "`" + CRLF;
    return Out;
}

TEST(UUProcessor, Rfc4648Vectors) {
    const std::pair<std::string, std::string> Cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // The vectors carry no line break, but the encoder ends even a single short line with one.
    // Empty input is the exception and writes nothing.
    for (const auto& [In, Out] : Cases) EXPECT_EQ(EncodeAll(In, uuMime), Out.empty() ? "" : Out + CRLF) << In;
}

TEST(UUProcessor, MimeLineStructure) {
    // Each "aaa" encodes to "YWFh", so 15 groups make one full line of 45 input bytes and 60
    // characters.
    const std::string Line45 = Repeat("YWFh", 15);
    ASSERT_EQ(Line45.size(), 60u);
    const struct {
        int Len;
        std::string Out;
    } Cases[] = {
        {0, ""},
        {1, "YQ==" + CRLF},
        {2, "YWE=" + CRLF},
        {45, Line45 + CRLF},
        {46, Line45 + CRLF + "YQ==" + CRLF},
        {90, Line45 + CRLF + Line45 + CRLF},
        {92, Line45 + CRLF + Line45 + CRLF + "YWE=" + CRLF},
    };
    // The lengths sit around the 45-byte limit: 46 starts a second line, while 90, an exact
    // multiple, must not leave an empty third one.
    for (const auto& C : Cases) EXPECT_EQ(EncodeAll(std::string(C.Len, 'a'), uuMime), C.Out) << C.Len;
}

TEST(UUProcessor, UuLines) {
    const std::string Closing = "`" + CRLF;
    // "abc" splits into 24, 22, 9 and 35, which plus 32 give "86)C", after '#' for the length 3. A
    // single zero byte gives two backquotes, one for each of its two six-bit values.
    const std::pair<std::string, std::string> Cases[] = {
        {"", Closing},
        {"abc", "#86)C" + CRLF + Closing},
        {"Cat", "#0V%T" + CRLF + Closing},
        {std::string(1, '\0'), "!``" + CRLF + Closing},
        {"a", "!80" + CRLF + Closing},
        {"ab", "\"86(" + CRLF + Closing},
        {std::string(45, 'a'), "M" + Repeat("86%A", 15) + CRLF + Closing},
        {std::string(46, 'a'), "M" + Repeat("86%A", 15) + CRLF + "!80" + CRLF + Closing},
    };
    for (const auto& [In, Out] : Cases) EXPECT_EQ(EncodeAll(In, uuCode), Out) << In.size();
    // One length character and 60 data characters come before the first line break.
    EXPECT_EQ(EncodeAll(std::string(45, 'a'), uuCode).find(CRLF), 61u);
}

TEST(UUProcessor, AgreesWithReferenceOnRandomData) {
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced from the
    // length and method printed with it.
    std::mt19937 Rng(4648);
    std::vector<size_t> Lengths;
    // The lengths up to 200 meet each remainder of 3 and of 45 several times, over as many as five
    // lines.
    for (size_t L = 0; L <= 200; ++L) Lengths.push_back(L);
    // Spans several internal read blocks, ending in a short line.
    Lengths.push_back(45 * 1456 * 2 + 7);
    // 22222 full lines take 999990 bytes and leave 13, so the last line is short and, in MIME,
    // padded with two signs.
    Lengths.push_back(1000003);
    for (const size_t L : Lengths) {
        std::string In(L, '\0');
        for (auto& C : In) C = static_cast<char>(Rng());
        for (const UUMethods M : {uuMime, uuCode})
            ASSERT_EQ(EncodeAll(In, M), Reference(In, M)) << L << " " << M;
    }
}

TEST(UUProcessor, EncodesFromTheStartAndRewindsOutput) {
    TMemoryStream Input, Output;
    Input.WriteBuffer("abc", 3);  // left positioned at its end
    Output.WriteBuffer("XYZW", 4);
    // The six bytes "YWJj\r\n" land on top of "YZW" and run past the old end, leaving the 'X' in
    // front: "XYWJj\r\n".
    Output.SetPosition(1);  // written from here on, not cleared
    TUUProcessor P(nullptr);
    EXPECT_EQ(P.Method, uuMime);
    P.InputStream = &Input;
    P.OutputStream = &Output;
    std::vector<std::string> Events;
    // The input stood at 3 before the call, so finding 0 here shows that the rewind comes before
    // the begin event.
    P.OnBeginEncode = [&](TObject* S) {
        EXPECT_EQ(S, &P);
        EXPECT_EQ(Input.Position(), 0);
        Events.push_back("begin");
    };
    P.OnEndEncode = [&](TObject* S) {
        EXPECT_EQ(S, &P);
        EXPECT_EQ(Output.Position(), 0);
        Events.push_back("end");
    };
    P.Encode();
    EXPECT_EQ(Output.DataString(), "XYWJj\r\n");
    EXPECT_EQ(Events, (std::vector<std::string>{"begin", "end"}));

    // Again, with the other table: each call reloads it and rewinds the input.
    P.Method = uuCode;
    Output.Clear();
    P.Encode();
    EXPECT_EQ(Output.DataString(), "#86)C\r\n`\r\n");
    P.Method = uuMime;
    // Needed because Encode does not clear the output: six MIME bytes written over the ten
    // uuencoded ones would leave the last four standing.
    Output.Clear();
    P.Encode();
    EXPECT_EQ(Output.DataString(), "YWJj\r\n");
}

// A memory stream whose reads can trickle, stall or fail and whose writes can fall short.
class TTestStream : public TMemoryStream {
public:
    int64_t MaxRead = INT64_MAX;
    int64_t StallAt = -1;      // reads at or past this position return nothing
    int64_t ThrowAt = -1;      // reads at or past this position throw
    int64_t ClaimedSize = -1;  // a size larger than the data
    bool ShortWrites = false;
    bool FailSeek = false;

    // The position before the read decides, so a read that starts below StallAt or ThrowAt may run
    // past it; the limit bites on the next call. Where both limits are reached, the throw wins.
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t Pos = Position();
        if (ThrowAt >= 0 && Pos >= ThrowAt) throw EReadError("Stream read error");
        if (StallAt >= 0 && Pos >= StallAt) return 0;
        return TMemoryStream::Read(Buffer, std::min(Count, MaxRead));
    }
    int64_t Write(const void* Buffer, int64_t Count) override {
        // Drops the last byte of a longer write and reports the smaller count. A single byte still
        // goes through whole.
        return TMemoryStream::Write(Buffer, ShortWrites && Count > 1 ? Count - 1 : Count);
    }
    int64_t Seek(int64_t Offset, int Origin) override {
        if (FailSeek) throw EStreamError("seek failed");
        return TMemoryStream::Seek(Offset, Origin);
    }
    int64_t Size() override { return ClaimedSize >= 0 ? ClaimedSize : TMemoryStream::Size(); }
};

// The processor holds pointers to the two streams and the handlers capture this, so a Harness must
// stay where it was built. The streams are declared before the processor and so outlive it.
struct Harness {
    TTestStream Input, Output;
    TUUProcessor P{nullptr};
    int Begins = 0, Ends = 0;
    std::string Data;

    explicit Harness(size_t Len) : Data(Len, '\0') {
        // Seeding with the length gives two harnesses of equal length the same data.
        std::mt19937 Rng(static_cast<unsigned>(Len));
        for (auto& C : Data) C = static_cast<char>(Rng());
        Input.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
        P.InputStream = &Input;
        P.OutputStream = &Output;
        P.OnBeginEncode = [this](TObject*) { ++Begins; };
        P.OnEndEncode = [this](TObject*) { ++Ends; };
    }
    // What was written is whole lines of the full encoding.
    void ExpectPrefixOfLines(UUMethods M) {
        const std::string Out = Output.DataString();
        // 62 is the size of a full MIME line, so this check fits uuMime only; uuencoded lines are
        // 63 long. Empty output passes too.
        EXPECT_EQ(Out.size() % 62, 0u);
        // The reference is cut to the length of the output. Output longer than the whole reference
        // still fails, as the cut piece is then shorter than it.
        EXPECT_EQ(Reference(Data, M).compare(0, Out.size(), Out), 0);
    }
};

TEST(UUProcessor, TricklingReadsGiveTheSameLines) {
    // The sizes lie below and above the 45 bytes of a line, so bytes must be carried from read to
    // read. Padding or breaking a line at the end of a read would show at once.
    for (const int64_t Max : {1, 2, 44, 46, 1000}) {
        Harness H(1000);
        H.Input.MaxRead = Max;
        H.P.Encode();
        EXPECT_EQ(H.Output.DataString(), Reference(H.Data, uuMime)) << Max;
    }
}

TEST(UUProcessor, StalledReadEndsWithAnError) {
    for (const UUMethods M : {uuMime, uuCode}) {
        // Data that stops before its size, and a size that promises more than there is.
        Harness Stall(200000);
        Stall.P.Method = M;
        Stall.Input.StallAt = 150000;
        EXPECT_THROW(Stall.P.Encode(), EReadError);
        // The end event still comes when encoding fails after it has begun.
        EXPECT_EQ(Stall.Ends, 1);
        EXPECT_EQ(Stall.Output.Position(), 0);
        if (M == uuMime) Stall.ExpectPrefixOfLines(M);

        Harness Short(100);
        Short.P.Method = M;
        // One byte more than the data is enough: all 100 bytes can be read, and the read for the
        // last one returns nothing.
        Short.Input.ClaimedSize = 101;
        EXPECT_THROW(Short.P.Encode(), EReadError);
        EXPECT_EQ(Short.Ends, 1);
    }
}

TEST(UUProcessor, FailingReadStillRewindsAndEnds) {
    Harness H(200000);
    // Half of the data lies below the limit, so the failure comes after encoding has begun, and
    // what was written must still be whole lines.
    H.Input.ThrowAt = 100000;
    EXPECT_THROW(H.P.Encode(), EReadError);
    EXPECT_EQ(H.Begins, 1);
    EXPECT_EQ(H.Ends, 1);
    EXPECT_EQ(H.Output.Position(), 0);
    H.ExpectPrefixOfLines(uuMime);
}

TEST(UUProcessor, ShortWriteIsAnError) {
    Harness H(10);
    H.Output.ShortWrites = true;
    // Written out because the text of the exception is checked as well as its type.
    try {
        H.P.Encode();
        FAIL() << "no error";
    } catch (const EWriteError& E) {
        EXPECT_EQ(E.Message(), "Stream write error");
    }
    EXPECT_EQ(H.Ends, 1);
}

TEST(UUProcessor, FailureBeforeEncodingWritesNothingAndSkipsEnd) {
    Harness Rewind(10);
    // The input's rewind fails before the begin event is raised, so neither counter moves.
    Rewind.Input.FailSeek = true;
    EXPECT_THROW(Rewind.P.Encode(), EStreamError);
    EXPECT_EQ(Rewind.Begins, 0);
    EXPECT_EQ(Rewind.Ends, 0);

    Harness Begin(10);
    // Replaces the counting handler, so Begins stays 0 here and is not checked.
    Begin.P.OnBeginEncode = [](TObject*) { throw Exception("stop"); };
    EXPECT_THROW(Begin.P.Encode(), Exception);
    EXPECT_EQ(Begin.Ends, 0);
    EXPECT_EQ(Begin.Output.Size(), 0);
}

TEST(UUProcessor, EndHandlerRunsAfterOutputIsRewound) {
    Harness H(50);
    H.P.OnEndEncode = [&](TObject*) {
        EXPECT_EQ(H.Output.Position(), 0);
        // The exception reaches the caller, yet both lines (45 and 5 bytes) are already written in
        // full.
        throw Exception("end");
    };
    EXPECT_THROW(H.P.Encode(), Exception);
    EXPECT_EQ(H.Output.DataString(), Reference(H.Data, uuMime));
}

TEST(UUProcessor, MissingOrSharedStreamsAreRefused) {
    TMemoryStream S;
    S.WriteBuffer("abc", 3);
    TUUProcessor P(nullptr);
    int Events = 0;
    // Both events share one counter, so a zero at the end rules out either of them across the
    // three refused calls.
    P.OnBeginEncode = P.OnEndEncode = [&](TObject*) { ++Events; };
    EXPECT_THROW(P.Encode(), Exception);
    P.InputStream = &S;
    EXPECT_THROW(P.Encode(), Exception);
    // One stream at both ends would have its input overwritten while it is read; the refusal must
    // come before a byte of it changes.
    P.OutputStream = &S;
    EXPECT_THROW(P.Encode(), Exception);
    EXPECT_EQ(S.DataString(), "abc");
    EXPECT_EQ(Events, 0);
}

}  // namespace

namespace {

TEST(UUProcessor, TableIsLoadedAfterBeginEncode) {
    TMemoryStream Input, Output;
    Input.WriteBuffer("abc", 3);
    TUUProcessor P(nullptr);
    P.InputStream = &Input;
    P.OutputStream = &Output;
    // The method is still uuMime when Encode is called. The uuencoded result shows that the table
    // is chosen after this handler returns.
    P.OnBeginEncode = [&](TObject*) { P.Method = uuCode; };
    P.Encode();
    EXPECT_EQ(Output.DataString(), "#86)C\r\n`\r\n");
}

TEST(UUProcessor, FileToFile) {
    varkelo::test::TTempDir Dir("uu_encoder_test");
    const std::string In = Dir.File("in.bin"), Out = Dir.File("out.txt");
    std::string Data(100000, '\0');
    // I * 7 alone would repeat every 256 bytes. Adding I / 251 shifts the pattern as it goes on,
    // so a block written twice or out of place shows.
    for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<char>(I * 7 + I / 251);
    {
        TFileStream F(In, fmCreate);
        F.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    }
    {
        TFileStream Input(In, fmOpenRead);
        TFileStream Output(Out, fmCreate);
        TUUProcessor P(nullptr);
        P.InputStream = &Input;
        P.OutputStream = &Output;
        P.Encode();
        EXPECT_EQ(Output.Position(), 0);
    }
    {
        TFileStream Check(Out, fmOpenRead);
        // Sized from the file itself, so bytes missing or left over at the end make the comparison
        // fail.
        std::string Got(static_cast<size_t>(Check.Size()), '\0');
        Check.ReadBuffer(Got.data(), static_cast<int64_t>(Got.size()));
        EXPECT_EQ(Got, Reference(Data, uuMime));
    }
    // Closed first: Windows deletes no file that is open without delete sharing.
    EXPECT_TRUE(DeleteFile(In));
    EXPECT_TRUE(DeleteFile(Out));
}

}  // namespace

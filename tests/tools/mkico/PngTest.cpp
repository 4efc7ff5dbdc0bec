// The icon maker's PNG writer read back by other programs' decoders: gzip for the deflate stream
// and CRC-32, pngcheck and ImageMagick for the zlib stream, Adler-32 and the PNG; then the icon
// maker itself on the updater's icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestKit.h"
#include "tools/mkico/Png.h"

namespace {

using namespace std::chrono_literals;
using varkelo::test::ReadFile;
using varkelo::test::TTempDir;
using varkelo::test::WriteFile;

// Bytes from a fixed linear congruential sequence: the same in every run.
std::string Noise(size_t N, uint32_t Seed) {
    std::string S(N, '\0');
    for (char& C : S) {
        Seed = Seed * 1664525u + 1013904223u;
        C = char(Seed >> 24);
    }
    return S;
}

// Runs a program; its exit code, its output (standard output and error) in Output.
int RunIn(const TTempDir& Dir, const std::vector<std::string>& Args, std::string& Output) {
    varkelo::test::TChildProcess Child;
    const std::string Log = Dir.File("run.log");
    if (!Child.Spawn(Args, varkelo::test::ChildEnvironment({}, {}), Dir.Path(), Log)) return -100;
    const int Code = Child.Wait(60s);
    Output = ReadFile(Log);
    return Code;
}

void Put32Little(std::string& B, uint32_t V) {
    for (int I = 0; I < 4; ++I) B += char((V >> (8 * I)) & 0xFF);
}
void Put32Big(std::string& B, uint32_t V) {
    for (int I = 3; I >= 0; --I) B += char((V >> (8 * I)) & 0xFF);
}
uint32_t Get32Big(const std::string& B, size_t At) {
    uint32_t V = 0;
    for (size_t I = 0; I < 4; ++I) V = (V << 8) | static_cast<unsigned char>(B.at(At + I));
    return V;
}

TEST(MkicoChecksums, KnownValuesAndAnyCutGiveTheSameSum) {
    struct Row {
        std::string Data;
        uint32_t Crc, Adler;
    } Rows[] = {
        {"", 0x00000000u, 0x00000001u},
        {"a", 0xE8B7BE43u, 0x00620062u},
        {"123456789", 0xCBF43926u, 0x091E01DEu},
        {"Wikipedia", 0xADAAC02Eu, 0x11E60398u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u, 0x5BDC0FDAu},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Data);
        EXPECT_EQ(mkico::Crc32(R.Data), R.Crc);
        EXPECT_EQ(mkico::Adler32(R.Data), R.Adler);
        for (size_t Cut = 0; Cut <= R.Data.size(); ++Cut) {
            const std::string_view D = R.Data, Head = D.substr(0, Cut), Tail = D.substr(Cut);
            EXPECT_EQ(mkico::Crc32(Tail, mkico::Crc32(Head)), R.Crc);
            EXPECT_EQ(mkico::Adler32(Tail, mkico::Adler32(Head)), R.Adler);
        }
    }
}

// Code lengths as deflate needs them: a complete code (the Kraft sum exactly 1), none longer than
// the limit even where the counts would make a tree deeper (Fibonacci counts), optimal where
// the limit does not bind, and two codes where the counts give fewer.
TEST(MkicoHuffman, LengthsMakeACompleteCodeWithinTheLimit) {
    std::vector<uint64_t> Fib30, Fib19;
    for (uint64_t A = 1, B = 1; Fib30.size() < 30; B = A + B, A = B - A) Fib30.push_back(A);
    Fib19.assign(Fib30.begin(), Fib30.begin() + 19);
    struct Row {
        const char* Name;
        std::vector<uint64_t> Counts;
        unsigned Limit;
        std::vector<uint8_t> Want;  // empty: any lengths within the limit
    } Rows[] = {
        {"powers of two", {1, 1, 2, 4, 8}, 15, {4, 4, 3, 2, 1}},
        {"equal counts", {3, 3, 3, 3}, 15, {2, 2, 2, 2}},
        {"one symbol counted", {0, 5, 0}, 15, {1, 1, 0}},
        {"none counted", {0, 0, 0}, 15, {1, 1, 0}},
        {"Fibonacci, 30 symbols", Fib30, 15, {}},
        {"Fibonacci, 19 symbols", Fib19, 7, {}},
        {"286 equal counts", std::vector<uint64_t>(286, 1), 15, {}},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        const std::vector<uint8_t> L = mkico::HuffmanLengths(R.Counts, R.Limit);
        ASSERT_EQ(L.size(), R.Counts.size());
        if (!R.Want.empty()) {
            EXPECT_EQ(L, R.Want);
        }
        uint64_t Kraft = 0;
        for (uint8_t Bits : L) {
            EXPECT_LE(Bits, R.Limit);
            if (Bits) Kraft += uint64_t(1) << (R.Limit - Bits);
        }
        EXPECT_EQ(Kraft, uint64_t(1) << R.Limit);
    }
    // Without the limit the Fibonacci counts would need 29 bits.
    const std::vector<uint8_t> Free = mkico::HuffmanLengths(Fib30, 64);
    EXPECT_EQ(*std::max_element(Free.begin(), Free.end()), 29);
}

// The streams whose shapes the encoder must get right: none, one byte, long runs (the longest
// match, distance 1), short cycles, repeats at exactly the window's reach and one byte beyond it,
// matches of every length, skewed counts that make a Huffman tree deeper than 15 bits, and bytes
// that do not compress.
struct TStream {
    const char* Name;
    std::string Data;
};

std::vector<TStream> Streams() {
    std::vector<TStream> S;
    S.push_back({"empty", ""});
    S.push_back({"one byte", "a"});
    std::string Text;
    for (int I = 0; I < 400; ++I)
        Text += "line " + std::to_string(I * 7919 % 1000) + ": the quick brown fox jumps over the lazy dog\n";
    S.push_back({"text", Text});
    S.push_back({"zeros", std::string(100000, '\0')});
    std::string Cycle;
    for (int I = 0; I < 70000; ++I) Cycle += char(I % 251);
    S.push_back({"cycle of 251", Cycle});
    const std::string Window = Noise(32768, 1);
    S.push_back({"repeat at the window's reach", Window + Window});
    const std::string Beyond = Noise(32769, 2);
    S.push_back({"repeat one byte beyond it", Beyond + Beyond});
    std::string Lengths;
    const std::string Source = Noise(300, 3);
    for (size_t L = 3; L <= 258; ++L) Lengths += Source.substr(0, L) + Noise(4, static_cast<uint32_t>(L));
    S.push_back({"every match length", Lengths});
    // Symbol K appears Fibonacci(K) times, in a fixed shuffled order.
    std::string Skewed;
    uint64_t A = 1, B = 1;
    for (int K = 0; K < 26; ++K, B = A + B, A = B - A) Skewed += std::string(A, char('A' + K));
    uint32_t Seed = 4;
    for (size_t I = Skewed.size() - 1; I > 0; --I) {
        Seed = Seed * 1664525u + 1013904223u;
        std::swap(Skewed[I], Skewed[Seed % (I + 1)]);
    }
    S.push_back({"skewed counts", Skewed});
    S.push_back({"noise", Noise(200000, 5)});
    return S;
}

// gzip checks the deflate stream and CRC-32 of what it gives.
TEST(MkicoDeflate, GzipInflatesEveryStreamToItsBytes) {
    TTempDir Dir("mkico-deflate");
    for (const TStream& T : Streams()) {
        SCOPED_TRACE(T.Name);
        const std::string Deflated = mkico::Deflate(T.Data);
        std::string Gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
        Gz += Deflated;
        Put32Little(Gz, mkico::Crc32(T.Data));
        Put32Little(Gz, static_cast<uint32_t>(T.Data.size()));
        WriteFile(Dir.File("s.gz"), Gz);
        std::string Output;
        ASSERT_EQ(RunIn(Dir, {VARKELO_GZIP, "-dc", Dir.File("s.gz")}, Output), 0) << Output.substr(0, 200);
        EXPECT_TRUE(Output == T.Data) << Output.size() << " bytes, want " << T.Data.size();
        EXPECT_EQ(mkico::Deflate(T.Data), Deflated) << "not the same bytes twice";
    }
}

TEST(MkicoDeflate, ShortStreamsTakeTheFixedCodesLongOnesTheirOwn) {
    // The first byte: the final-block bit, then two bits of the block's kind.
    EXPECT_EQ(mkico::Deflate("a")[0] & 7, 1 | (1 << 1));
    EXPECT_EQ(mkico::Deflate("")[0] & 7, 1 | (1 << 1));
    for (const TStream& T : Streams()) {
        if (T.Data.size() > 10000) {
            EXPECT_EQ(mkico::Deflate(T.Data)[0] & 7, 1 | (2 << 1)) << T.Name;
        }
    }
    // And the long ones shrink as they can.
    EXPECT_LT(mkico::Deflate(std::string(100000, '\0')).size(), 200u);
    EXPECT_LT(mkico::Deflate(Noise(200000, 5)).size(), 200000u * 101 / 100);
}

// A PNG of the given rows, each with filter 0, around any zlib stream.
std::string PngAround(uint32_t W, uint32_t H, const std::string& Zlib) {
    auto Chunk = [](std::string& F, const std::string& Type, const std::string& Data) {
        Put32Big(F, static_cast<uint32_t>(Data.size()));
        F += Type + Data;
        Put32Big(F, mkico::Crc32(Type + Data));
    };
    std::string F("\x89PNG\r\n\x1a\n", 8), Head;
    Put32Big(Head, W);
    Put32Big(Head, H);
    Head += std::string("\x08\x06\x00\x00\x00", 5);
    Chunk(F, "IHDR", Head);
    Chunk(F, "IDAT", Zlib);
    Chunk(F, "IEND", "");
    return F;
}

// pngcheck inflates the image data and checks the zlib trailer: the stream passes, and a wrong
// Adler-32 in it does not.
TEST(MkicoZlib, PngcheckTakesTheStreamAndRefusesAWrongAdler32) {
    TTempDir Dir("mkico-zlib");
    const uint32_t W = 40, H = 30;
    std::string Rows;
    for (uint32_t Y = 0; Y < H; ++Y) Rows += '\0' + Noise(W * 2, Y) + std::string(W * 2, char(Y));
    std::string Zlib = mkico::Zlib(Rows);
    ASSERT_EQ((static_cast<unsigned char>(Zlib[0]) * 256 + static_cast<unsigned char>(Zlib[1])) % 31, 0);
    EXPECT_EQ(Get32Big(Zlib, Zlib.size() - 4), mkico::Adler32(Rows));
    std::string Output;
    WriteFile(Dir.File("good.png"), PngAround(W, H, Zlib));
    EXPECT_EQ(RunIn(Dir, {VARKELO_PNGCHECK, "-v", Dir.File("good.png")}, Output), 0) << Output;
    Zlib.back() = char(Zlib.back() ^ 1);
    WriteFile(Dir.File("bad.png"), PngAround(W, H, Zlib));
    EXPECT_NE(RunIn(Dir, {VARKELO_PNGCHECK, "-v", Dir.File("bad.png")}, Output), 0) << Output;
}

// Images in which every filter wins somewhere: one pixel, odd sizes, gradients with an alpha ramp,
// flat colour, noise. ImageMagick gives back every byte, and pngcheck finds nothing wrong.
TEST(MkicoPng, ImageMagickReadsBackEveryPixelOfRgbaImages) {
    struct Case {
        const char* Name;
        uint32_t W, H;
        std::string Rgba;
    };
    std::vector<Case> Cases;
    Cases.push_back({"one pixel", 1, 1, std::string("\x10\x20\x30\x40", 4)});
    Cases.push_back({"odd sizes", 5, 3, Noise(5 * 3 * 4, 6)});
    std::string Gradient;
    for (uint32_t Y = 0; Y < 256; ++Y)
        for (uint32_t X = 0; X < 256; ++X)
            Gradient += {char(X), char(Y), char((X + Y) / 2), char(255 - (X ^ Y))};
    Cases.push_back({"gradients", 256, 256, Gradient});
    std::string Flat;
    for (int I = 0; I < 64 * 64; ++I) Flat += "\x1f\x6f\xd1\xff";
    Cases.push_back({"flat", 64, 64, Flat});
    Cases.push_back({"noise", 300, 40, Noise(300 * 40 * 4, 7)});
    TTempDir Dir("mkico-png");
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Png = mkico::Png(C.Rgba, C.W, C.H);
        ASSERT_GT(Png.size(), 33u);
        EXPECT_EQ(Png.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
        EXPECT_EQ(Get32Big(Png, 16), C.W);
        EXPECT_EQ(Get32Big(Png, 20), C.H);
        EXPECT_EQ(Png.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));
        WriteFile(Dir.File("i.png"), Png);
        std::string Output;
        EXPECT_EQ(RunIn(Dir, {VARKELO_PNGCHECK, "-v", Dir.File("i.png")}, Output), 0) << Output;
        ASSERT_EQ(
            RunIn(Dir,
                  {VARKELO_CONVERT, "png:" + Dir.File("i.png"), "-depth", "8", "rgba:" + Dir.File("i.rgba")},
                  Output),
            0)
            << Output;
        EXPECT_TRUE(ReadFile(Dir.File("i.rgba")) == C.Rgba);
        EXPECT_EQ(mkico::Png(C.Rgba, C.W, C.H), Png) << "not the same bytes twice";
    }
}

uint16_t Get16(const std::string& B, size_t At) {
    return static_cast<uint16_t>(static_cast<unsigned char>(B.at(At)) |
                                 static_cast<unsigned char>(B.at(At + 1)) << 8);
}
uint32_t Get32(const std::string& B, size_t At) {
    return Get16(B, At) | uint32_t(Get16(B, At + 2)) << 16;
}

// The updater's icon as the build draws it: bitmaps up to 64 pixels as before, the 256-pixel
// image as a PNG a tenth of the bitmap's size or less, and the same file from every run.
TEST(MkicoIcon, TheUpdatersIconCarriesTheLargeImageAsPng) {
    TTempDir Dir("mkico-icon");
    std::string Output;
    ASSERT_EQ(RunIn(Dir, {VARKELO_MKICO, VARKELO_ICON_TXT, Dir.File("a.ico")}, Output), 0) << Output;
    ASSERT_EQ(RunIn(Dir, {VARKELO_MKICO, VARKELO_ICON_TXT, Dir.File("b.ico")}, Output), 0) << Output;
    const std::string Ico = ReadFile(Dir.File("a.ico"));
    EXPECT_TRUE(Ico == ReadFile(Dir.File("b.ico")));
    ASSERT_GE(Ico.size(), 6u);
    ASSERT_EQ(Get16(Ico, 2), 1);
    const unsigned Count = Get16(Ico, 4);
    const std::vector<unsigned> Want = {16, 20, 24, 32, 40, 48, 64, 256};
    ASSERT_EQ(Count, Want.size());
    for (unsigned I = 0; I < Count; ++I) {
        const size_t Entry = 6 + 16 * I;
        const unsigned Size = Want[I];
        SCOPED_TRACE(Size);
        EXPECT_EQ(static_cast<unsigned char>(Ico.at(Entry)), Size % 256);
        EXPECT_EQ(static_cast<unsigned char>(Ico.at(Entry + 1)), Size % 256);
        EXPECT_EQ(Get16(Ico, Entry + 6), 32);
        const uint32_t Bytes = Get32(Ico, Entry + 8), Offset = Get32(Ico, Entry + 12);
        ASSERT_LE(uint64_t(Offset) + Bytes, Ico.size());
        const std::string Image = Ico.substr(Offset, Bytes);
        if (Size == 256) {
            EXPECT_EQ(Image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            EXPECT_LE(Image.size(), 256u * 256 * 4 / 10);
            WriteFile(Dir.File("256.png"), Image);
            EXPECT_EQ(RunIn(Dir, {VARKELO_PNGCHECK, "-v", Dir.File("256.png")}, Output), 0) << Output;
        } else {
            EXPECT_EQ(Get32(Image, 0), 40u);
            EXPECT_EQ(Get32(Image, 4), Size);
            EXPECT_EQ(Get32(Image, 8), 2 * Size);
        }
    }
    // ImageMagick reads every image of the file at its size, the last as a PNG.
    ASSERT_EQ(RunIn(Dir, {VARKELO_IDENTIFY, "-format", "%m %wx%h\\n", "ico:" + Dir.File("a.ico")}, Output), 0)
        << Output;
    EXPECT_EQ(Output,
              "ICO 16x16\nICO 20x20\nICO 24x24\nICO 32x32\nICO 40x40\nICO 48x48\nICO 64x64\nPNG 256x256\n");
    // What it draws: a clear corner, the blue square, the white arrow and tray.
    ASSERT_EQ(
        RunIn(Dir,
              {VARKELO_CONVERT, "png:" + Dir.File("256.png"), "-depth", "8", "rgba:" + Dir.File("256.rgba")},
              Output),
        0)
        << Output;
    const std::string Px = ReadFile(Dir.File("256.rgba"));
    ASSERT_EQ(Px.size(), 256u * 256 * 4);
    auto At = [&](int X, int Y) { return Px.substr((static_cast<size_t>(Y) * 256 + X) * 4, 4); };
    EXPECT_EQ(At(0, 0)[3], '\0');
    EXPECT_EQ(At(25, 128), std::string("\x1f\x6f\xd1\xff", 4));
    EXPECT_EQ(At(128, 77), std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(At(128, 210), std::string("\xff\xff\xff\xff", 4));
}

}  // namespace

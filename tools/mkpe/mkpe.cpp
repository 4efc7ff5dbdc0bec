// varkelo-mkpe OUT SIZE_BYTES [pe32]
// Writes a minimal, valid PE32+ (x64) GUI executable, or with "pe32" a PE32 (x86) one, of about SIZE_BYTES
// (rounded up to the file alignment, at least 2 KiB): headers, then .text, .rdata and .data filled with
// deterministic bytes, with a correct checksum. The same arguments always give the same file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lays out and writes a small executable whose section contents come from a fixed pseudo-random
// sequence. The section sizes are settled first, because the headers, built whole in memory, need
// the final offsets and addresses. Headers and then section data pass through the running checksum
// on their way to the file, so a large body needs just one reused buffer. The checksum is known
// only at the end and is written back over its still-zero header field. A failed write stops the
// work and removes the output.
constexpr uint32_t FileAlignment = 0x200;
constexpr uint32_t SectionAlignment = 0x1000;
constexpr uint32_t HeadersSize = 0x400;
constexpr uint32_t PeOffset = 0x80;
constexpr uint64_t MaxSize = 0xF0000000ull;  // sizes in a PE are 32-bit

// Stores the low byte first whatever the host's byte order. Off is not checked: the whole value
// must fit in B.
void Put16(std::vector<uint8_t>& B, size_t Off, uint16_t V) {
    B[Off] = uint8_t(V);
    B[Off + 1] = uint8_t(V >> 8);
}
void Put32(std::vector<uint8_t>& B, size_t Off, uint32_t V) {
    for (int I = 0; I < 4; ++I) B[Off + I] = uint8_t(V >> (8 * I));
}
void Put64(std::vector<uint8_t>& B, size_t Off, uint64_t V) {
    for (int I = 0; I < 8; ++I) B[Off + I] = uint8_t(V >> (8 * I));
}
// Rounds up to a multiple of A, which must not be zero: 0x201 with A = 0x200 gives 0x400, while 0
// stays 0. The sum is done in 64 bits and then narrowed, so the result must fit in 32.
uint32_t AlignUp(uint64_t V, uint32_t A) {
    return uint32_t((V + A - 1) / A * A);
}

// A section has two positions: RawOffset in the file, stepping by FileAlignment, and Rva in
// memory, stepping by SectionAlignment. Both are filled in by the layout loop in main.
struct TSection {
    const char* Name;
    uint32_t Characteristics;
    uint32_t RawSize = 0;
    uint32_t RawOffset = 0;
    uint32_t Rva = 0;
};

// The PE checksum: 16-bit one's-complement-style sum with carries folded, plus the length.
struct TChecksum {
    uint64_t Sum = 0;
    void Add(const uint8_t* P, size_t N) {  // N even, chunks start at even offsets
        for (size_t I = 0; I + 1 < N; I += 2) {
            Sum += uint32_t(P[I]) | (uint32_t(P[I + 1]) << 8);
            // Folding after every word keeps Sum within 16 bits: 0xFFFF plus 2 is 0x10001, which
            // folds to 2.
            Sum = (Sum & 0xFFFF) + (Sum >> 16);
        }
    }
    uint32_t Finish(uint64_t Length) const {
        uint64_t S = (Sum & 0xFFFF) + (Sum >> 16);
        S = (S & 0xFFFF) + (S >> 16);
        return uint32_t((S & 0xFFFF) + Length);
    }
};

bool WriteAll(FILE* F, const uint8_t* P, size_t N) {
    return fwrite(P, 1, N, F) == N;
}

}  // namespace

int main(int argc, char** argv) {
    const bool Pe32 = argc == 4 && strcmp(argv[3], "pe32") == 0;
    if (argc != 3 && !Pe32) {
        fprintf(stderr, "usage: varkelo-mkpe OUT SIZE_BYTES [pe32]\n");
        return 2;
    }
    char* End = nullptr;
    errno = 0;
    unsigned long long Want = strtoull(argv[2], &End, 10);
    // Refuses text without digits, trailing characters such as "10k", and values that overflow or
    // exceed MaxSize. The limit leaves room below 4 GiB for the rounding that follows.
    if (errno != 0 || End == argv[2] || *End != '\0' || Want > MaxSize) {
        fprintf(stderr, "varkelo-mkpe: bad size '%s'\n", argv[2]);
        return 2;
    }

    TSection Sections[3] = {{".text", 0x60000020}, {".rdata", 0x40000040}, {".data", 0xC0000040}};
    uint64_t Body = Want > HeadersSize ? Want - HeadersSize : 0;
    // Half the body goes to .text, a quarter to .rdata and what remains to .data. For 10000 bytes,
    // Body is 8976, the parts become 4608, 2560 and 2048, and with the headers the file has 10240.
    uint32_t Text = AlignUp(Body / 2, FileAlignment);
    uint32_t Rdata = AlignUp(Body / 4, FileAlignment);
    // Rounding can already use up more than Body: 600 gives 512 + 512. The test keeps the unsigned
    // subtraction from wrapping.
    uint64_t Rest = Body > uint64_t(Text) + Rdata ? Body - Text - Rdata : 0;
    uint32_t Data = AlignUp(Rest, FileAlignment);
    // An empty share still gets one block, so the smallest file is 0x400 + 3 * 0x200 = 2560 bytes.
    Sections[0].RawSize = Text ? Text : FileAlignment;
    Sections[1].RawSize = Rdata ? Rdata : FileAlignment;
    Sections[2].RawSize = Data ? Data : FileAlignment;
    uint32_t Raw = HeadersSize, Rva = SectionAlignment;
    for (TSection& S : Sections) {
        S.RawOffset = Raw;
        S.Rva = Rva;
        Raw += S.RawSize;
        Rva += AlignUp(S.RawSize, SectionAlignment);
    }
    const uint64_t FileSize = Raw;

    std::vector<uint8_t> H(HeadersSize, 0);
    H[0] = 'M';
    H[1] = 'Z';
    Put16(H, 0x02, 0x90);
    Put16(H, 0x04, 3);
    Put16(H, 0x08, 4);
    Put16(H, 0x0C, 0xFFFF);
    Put16(H, 0x10, 0xB8);
    Put16(H, 0x18, 0x40);
    Put32(H, 0x3C, PeOffset);
    memcpy(&H[PeOffset], "PE\0\0", 4);
    size_t C = PeOffset + 4;  // COFF file header
    // The fixed fields, 96 or 112 bytes, plus 16 directory entries of 8 bytes. The section table
    // starts right after, so this size also places it.
    const uint16_t OptionalHeaderSize = Pe32 ? 224 : 240;
    Put16(H, C + 0, Pe32 ? 0x014C : 0x8664);  // x86 or x64
    Put16(H, C + 2, 3);
    Put16(H, C + 16, OptionalHeaderSize);
    Put16(H, C + 18, Pe32 ? 0x0102 : 0x0022);  // executable, 32-bit machine or large address aware
    size_t O = C + 20;                         // optional header
    Put16(H, O + 0, Pe32 ? 0x10B : 0x20B);
    H[O + 2] = 14;
    Put32(H, O + 4, Sections[0].RawSize);
    Put32(H, O + 8, Sections[1].RawSize + Sections[2].RawSize);
    Put32(H, O + 16, Sections[0].Rva);  // entry point
    Put32(H, O + 20, Sections[0].Rva);
    // PE32 fits a base of data and a 4-byte image base into the 8 bytes that PE32+ uses for its
    // image base, so both layouts agree again from offset 32.
    if (Pe32) {
        Put32(H, O + 24, Sections[1].Rva);  // base of data
        Put32(H, O + 28, 0x400000);
    } else {
        Put64(H, O + 24, 0x140000000ull);
    }
    Put32(H, O + 32, SectionAlignment);
    Put32(H, O + 36, FileAlignment);
    Put16(H, O + 40, 6);
    Put16(H, O + 48, 6);
    // After the layout loop Rva is the aligned end of the last section.
    Put32(H, O + 56, Rva);  // size of image
    Put32(H, O + 60, HeadersSize);
    Put16(H, O + 68, 2);                       // Windows GUI
    Put16(H, O + 70, Pe32 ? 0x8140 : 0x8160);  // (high-entropy VA,) dynamic base, NX, terminal-server aware
    // The stack and heap sizes are 4 bytes wide here and 8 in PE32+, which moves the directory
    // count from offset 92 to 108.
    if (Pe32) {
        Put32(H, O + 72, 0x100000);
        Put32(H, O + 76, 0x1000);
        Put32(H, O + 80, 0x100000);
        Put32(H, O + 84, 0x1000);
        Put32(H, O + 92, 16);  // data directories, all empty
    } else {
        Put64(H, O + 72, 0x100000);
        Put64(H, O + 80, 0x1000);
        Put64(H, O + 88, 0x100000);
        Put64(H, O + 96, 0x1000);
        Put32(H, O + 108, 16);
    }
    size_t S = O + OptionalHeaderSize;
    for (const TSection& Sec : Sections) {
        // The name field has 8 bytes and is already zeroed, so shorter names need no terminator
        // copied.
        memcpy(&H[S], Sec.Name, strlen(Sec.Name));
        Put32(H, S + 8, Sec.RawSize);
        Put32(H, S + 12, Sec.Rva);
        Put32(H, S + 16, Sec.RawSize);
        Put32(H, S + 20, Sec.RawOffset);
        Put32(H, S + 36, Sec.Characteristics);
        S += 40;
    }

    FILE* F = fopen(argv[1], "wb");
    if (!F) {
        fprintf(stderr, "varkelo-mkpe: cannot create %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    TChecksum Sum;
    // The checksum field must still be zero when the headers are summed.
    Sum.Add(H.data(), H.size());
    bool Ok = WriteAll(F, H.data(), H.size());
    std::vector<uint8_t> Buf(1 << 20);
    // Must not be zero, or xorshift would yield nothing but zeros.
    uint64_t State = 0x9E3779B97F4A7C15ull;
    for (int Index = 0; Index < 3 && Ok; ++Index) {
        uint64_t Left = Sections[Index].RawSize;
        bool First = true;
        while (Left > 0 && Ok) {
            // Section sizes and the buffer size are multiples of 512, so N is too: the 8-byte
            // steps never run past N, and the checksum gets even chunks.
            size_t N = Left < Buf.size() ? size_t(Left) : Buf.size();
            for (size_t I = 0; I < N; I += 8) {  // xorshift64: cheap, fixed sequence
                State ^= State << 13;
                State ^= State >> 7;
                State ^= State << 17;
                memcpy(&Buf[I], &State, 8);
            }
            // The entry point is the start of .text, so real code goes there. It has to be in
            // place before the chunk is summed and written.
            if (Index == 0 && First) {
                static const uint8_t Entry[] = {0x31, 0xC0, 0xC3};  // xor eax,eax; ret
                memcpy(Buf.data(), Entry, sizeof Entry);
            }
            First = false;
            Sum.Add(Buf.data(), N);
            Ok = WriteAll(F, Buf.data(), N);
            Left -= N;
        }
    }
    uint8_t Check[4];
    uint32_t CheckSum = Sum.Finish(FileSize);
    for (int I = 0; I < 4; ++I) Check[I] = uint8_t(CheckSum >> (8 * I));
    Ok = Ok && fseek(F, long(O + 64), SEEK_SET) == 0 && WriteAll(F, Check, 4);
    // Closing comes first in the expression so that it happens even after a failure; buffered data
    // may fail to reach the disk only at this point.
    Ok = (fclose(F) == 0) && Ok;
    if (!Ok) {
        fprintf(stderr, "varkelo-mkpe: cannot write %s\n", argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}

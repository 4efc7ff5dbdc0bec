// varkelo-mkpe OUT SIZE_BYTES [pe32] [version=A.B.C.D | badversion=KIND]
// Writes a minimal, valid PE32+ (x64) GUI executable, or with "pe32" a PE32 (x86) one, of about SIZE_BYTES
// (rounded up to the file alignment, at least 2 KiB): headers, then .text, .rdata and .data filled with
// deterministic bytes, with a correct checksum. The same arguments always give the same file.
// version=A.B.C.D adds a .rsrc section with one version resource (RT_VERSION, VS_VERSION_INFO, one
// language) whose VS_FIXEDFILEINFO gives that file version. badversion=KIND adds one that is
// broken, file version 9.9.9.9 aside: "signature" (VS_FIXEDFILEINFO's), "key" (not
// VS_VERSION_INFO), "outside" (its data lies past the section), "twice" (two languages), "loop"
// (a directory entry that leads back to its own directory), "short" (its length too small).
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

bool ParseVersion(const char* Text, uint32_t& Ms, uint32_t& Ls) {
    unsigned long Part[4];
    const char* P = Text;
    for (int I = 0; I < 4; ++I) {
        char* End = nullptr;
        errno = 0;
        Part[I] = strtoul(P, &End, 10);
        if (errno != 0 || End == P || Part[I] > 0xFFFF || *End != (I < 3 ? '.' : '\0')) return false;
        P = End + 1;
    }
    Ms = uint32_t(Part[0] << 16 | Part[1]);
    Ls = uint32_t(Part[2] << 16 | Part[3]);
    return true;
}

// The .rsrc section's bytes, at Rva: three directory levels, the data entry, VS_VERSIONINFO.
std::vector<uint8_t> VersionResource(uint32_t Rva, uint32_t Ms, uint32_t Ls, const std::string& Bad) {
    constexpr uint32_t Names = 0x18, Languages = 0x30, DataEntry = 0x58, Data = 0x70, Subdir = 0x80000000u;
    constexpr uint16_t InfoSize = 92;
    std::vector<uint8_t> R(FileAlignment, 0);
    auto Directory = [&](uint32_t At, uint16_t Ids) { Put16(R, At + 14, Ids); };
    auto Entry = [&](uint32_t At, uint32_t Id, uint32_t Target) {
        Put32(R, At, Id);
        Put32(R, At + 4, Target);
    };
    Directory(0, 1);
    Entry(16, 16, Subdir | Names);  // RT_VERSION
    Directory(Names, 1);
    Entry(Names + 16, 1, Subdir | (Bad == "loop" ? Names : Languages));  // VS_VERSION_INFO
    Directory(Languages, Bad == "twice" ? 2 : 1);
    Entry(Languages + 16, 0x409, DataEntry);
    if (Bad == "twice") Entry(Languages + 24, 0x809, DataEntry);
    Put32(R, DataEntry, Bad == "outside" ? Rva + 0x10000 : Rva + Data);
    Put32(R, DataEntry + 4, Bad == "short" ? InfoSize - 4 : InfoSize);
    Put16(R, Data, Bad == "short" ? InfoSize - 4 : InfoSize);
    Put16(R, Data + 2, 52);  // the value: VS_FIXEDFILEINFO
    const char* Key = Bad == "key" ? "VS_VERSION_INFX" : "VS_VERSION_INFO";
    for (size_t I = 0; Key[I]; ++I) Put16(R, Data + 6 + 2 * I, uint16_t(Key[I]));
    const uint32_t Fixed = Data + 40;
    Put32(R, Fixed, Bad == "signature" ? 0xFEEF04BCu : 0xFEEF04BDu);
    Put32(R, Fixed + 4, 0x00010000);  // structure version 1.0
    Put32(R, Fixed + 8, Ms);
    Put32(R, Fixed + 12, Ls);
    Put32(R, Fixed + 16, Ms);  // product version: the same
    Put32(R, Fixed + 20, Ls);
    Put32(R, Fixed + 24, 0x3F);     // flags mask
    Put32(R, Fixed + 32, 0x40004);  // VOS_NT_WINDOWS32
    Put32(R, Fixed + 36, 1);        // VFT_APP
    return R;
}

}  // namespace

int main(int argc, char** argv) {
    bool Pe32 = false, Resource = false;
    uint32_t VersionMs = 0, VersionLs = 0;
    std::string Bad;
    bool Usage = argc < 3;
    for (int I = 3; I < argc && !Usage; ++I) {
        const std::string A = argv[I];
        if (A == "pe32" && !Pe32) {
            Pe32 = true;
        } else if (A.rfind("version=", 0) == 0 && !Resource) {
            Resource = ParseVersion(A.c_str() + 8, VersionMs, VersionLs);
            Usage = !Resource;
        } else if (A.rfind("badversion=", 0) == 0 && !Resource) {
            Bad = A.substr(11);
            Resource = Bad == "signature" || Bad == "key" || Bad == "outside" || Bad == "twice" ||
                       Bad == "loop" || Bad == "short";
            Usage = !Resource;
            VersionMs = VersionLs = 0x00090009;
        } else {
            Usage = true;
        }
    }
    if (Usage) {
        fprintf(stderr, "usage: varkelo-mkpe OUT SIZE_BYTES [pe32] [version=A.B.C.D | badversion=KIND]\n");
        return 2;
    }
    char* End = nullptr;
    errno = 0;
    unsigned long long Want = strtoull(argv[2], &End, 10);
    if (errno != 0 || End == argv[2] || *End != '\0' || Want > MaxSize) {
        fprintf(stderr, "varkelo-mkpe: bad size '%s'\n", argv[2]);
        return 2;
    }

    TSection Sections[4] = {
        {".text", 0x60000020}, {".rdata", 0x40000040}, {".data", 0xC0000040}, {".rsrc", 0x40000040}};
    const int SectionCount = Resource ? 4 : 3;
    uint64_t Body = Want > HeadersSize ? Want - HeadersSize : 0;
    uint32_t Text = AlignUp(Body / 2, FileAlignment);
    uint32_t Rdata = AlignUp(Body / 4, FileAlignment);
    uint64_t Rest = Body > uint64_t(Text) + Rdata ? Body - Text - Rdata : 0;
    uint32_t Data = AlignUp(Rest, FileAlignment);
    Sections[0].RawSize = Text ? Text : FileAlignment;
    Sections[1].RawSize = Rdata ? Rdata : FileAlignment;
    Sections[2].RawSize = Data ? Data : FileAlignment;
    Sections[3].RawSize = FileAlignment;
    uint32_t Raw = HeadersSize, Rva = SectionAlignment;
    for (int Index = 0; Index < SectionCount; ++Index) {
        TSection& S = Sections[Index];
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
    const uint16_t OptionalHeaderSize = Pe32 ? 224 : 240;
    Put16(H, C + 0, Pe32 ? 0x014C : 0x8664);  // x86 or x64
    Put16(H, C + 2, uint16_t(SectionCount));
    Put16(H, C + 16, OptionalHeaderSize);
    Put16(H, C + 18, Pe32 ? 0x0102 : 0x0022);  // executable, 32-bit machine or large address aware
    size_t O = C + 20;                         // optional header
    Put16(H, O + 0, Pe32 ? 0x10B : 0x20B);
    H[O + 2] = 14;
    Put32(H, O + 4, Sections[0].RawSize);
    Put32(H, O + 8, Sections[1].RawSize + Sections[2].RawSize);
    Put32(H, O + 16, Sections[0].Rva);  // entry point
    Put32(H, O + 20, Sections[0].Rva);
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
    Put32(H, O + 56, Rva);  // size of image
    Put32(H, O + 60, HeadersSize);
    Put16(H, O + 68, 2);                       // Windows GUI
    Put16(H, O + 70, Pe32 ? 0x8140 : 0x8160);  // (high-entropy VA,) dynamic base, NX, terminal-server aware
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
    std::vector<uint8_t> Rsrc;
    if (Resource) {
        Rsrc = VersionResource(Sections[3].Rva, VersionMs, VersionLs, Bad);
        const size_t Directories = O + (Pe32 ? 96 : 112);
        Put32(H, Directories + 2 * 8, Sections[3].Rva);  // the resource table
        Put32(H, Directories + 2 * 8 + 4, 0x70 + 92);
    }
    size_t S = O + OptionalHeaderSize;
    for (int Index = 0; Index < SectionCount; ++Index) {
        const TSection& Sec = Sections[Index];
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
    Sum.Add(H.data(), H.size());
    bool Ok = WriteAll(F, H.data(), H.size());
    std::vector<uint8_t> Buf(1 << 20);
    uint64_t State = 0x9E3779B97F4A7C15ull;
    for (int Index = 0; Index < 3 && Ok; ++Index) {  // the resource section, if any, after them
        uint64_t Left = Sections[Index].RawSize;
        bool First = true;
        while (Left > 0 && Ok) {
            size_t N = Left < Buf.size() ? size_t(Left) : Buf.size();
            for (size_t I = 0; I < N; I += 8) {  // xorshift64: cheap, fixed sequence
                State ^= State << 13;
                State ^= State >> 7;
                State ^= State << 17;
                memcpy(&Buf[I], &State, 8);
            }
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
    if (Resource && Ok) {
        Sum.Add(Rsrc.data(), Rsrc.size());
        Ok = WriteAll(F, Rsrc.data(), Rsrc.size());
    }
    uint8_t Check[4];
    uint32_t CheckSum = Sum.Finish(FileSize);
    for (int I = 0; I < 4; ++I) Check[I] = uint8_t(CheckSum >> (8 * I));
    Ok = Ok && fseek(F, long(O + 64), SEEK_SET) == 0 && WriteAll(F, Check, 4);
    Ok = (fclose(F) == 0) && Ok;
    if (!Ok) {
        fprintf(stderr, "varkelo-mkpe: cannot write %s\n", argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}

// The installer's file version, read from its resource directory: type RT_VERSION, then the one
// name VS_VERSION_INFO, then its one language, whose data is the VS_VERSIONINFO block.
#include "platform/trust/internal/VersionResource.h"

#include <cstring>
#include <vector>

#include "platform/trust/Trust.h"
#include "platform/trust/internal/PeImage.h"

namespace trust {

namespace {

// Sizes and offsets are in bytes. Most are 64-bit so that adding them to 32-bit fields taken from
// the file cannot wrap before a bounds check.
constexpr uint64_t DosHeaderSize = 64;
constexpr uint64_t LfanewOffset = 0x3C;
constexpr uint64_t CoffHeaderSize = 20;
constexpr uint16_t Pe32Magic = 0x10B;
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr uint32_t ResourceTableIndex = 2;
constexpr uint64_t SectionHeaderSize = 40;
constexpr uint32_t MaxSections = 96;  // what the loader takes
constexpr uint64_t DirectoryHeaderSize = 16;
constexpr uint64_t DirectoryEntrySize = 8;
constexpr uint64_t DataEntrySize = 16;
// The same top bit has two meanings: in an entry's second field it marks a subdirectory offset, in
// its first field it marks a string name instead of a numeric id.
constexpr uint32_t SubdirectoryBit = 0x80000000u;
constexpr uint32_t NameIsStringBit = 0x80000000u;
constexpr uint32_t RtVersion = 16;
constexpr uint32_t VsVersionInfoId = 1;
// VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO" with its NUL, padding to 32
// bits, then VS_FIXEDFILEINFO.
constexpr uint64_t VersionKeyOffset = 6;
constexpr char16_t VersionKey[] = u"VS_VERSION_INFO";
// The key starts at 6 and takes 16 UTF-16 units with its NUL, 32 bytes, so it ends at 38; rounding
// up to a multiple of 4 gives 40.
constexpr uint64_t FixedInfoOffset = 40;
constexpr uint64_t FixedInfoSize = 52;
constexpr uint64_t VersionHeadSize = FixedInfoOffset + FixedInfoSize;
constexpr uint32_t FixedInfoSignature = 0xFEEF04BDu;

// One section as FileOffset needs it, to turn an address in the loaded image into a position in
// the file. Sections with no bytes in the file are never stored.
struct TSection {
    uint32_t Rva, Extent;  // the bytes the file supplies: no more than its raw data holds
    uint32_t RawOffset;
};

// Thrown when the structure breaks a rule of the reader; ReadFileVersion turns it into the
// Malformed outcome.
struct TMalformed {
    std::string Why;
};
// Thrown when there is no version to read, as opposed to a damaged one. Keep it distinct from
// TMalformed, because ReadFileVersion reports the two as different outcomes.
struct TAbsent {
    std::string Why;
};

// Walks from the PE headers to the fixed version block, and throws at the first thing that does
// not fit instead of returning a partial result. ReadHeaders must run first, since it fills the
// section list that FileOffset searches; the directory's offset and size must be set before
// FindOnly or DirBytes is used. An object serves one Read, as the section list is only ever
// appended to.
class TReader {
public:
    // The smaller of the caller's End and the source's size becomes the limit, so an End beyond
    // the file does no harm.
    TReader(TImageSource& Source, uint64_t End)
        : FSource(Source), FSize(End < Source.Size() ? End : Source.Size()) {}

    uint64_t Read() {
        uint32_t DirRva = 0, DirSize = 0;
        ReadHeaders(DirRva, DirSize);
        // Only both fields being zero counts as absence. If just one is zero, the walk goes on and
        // ends in TMalformed.
        if (DirRva == 0 && DirSize == 0) throw TAbsent{"no resource directory"};
        FDirOffset = FileOffset(DirRva, DirSize, "resource directory");
        FDirSize = DirSize;

        // Each FindOnly result is an offset from the start of the resource directory, with the top
        // bit as a flag. Subdirectory demands that flag and strips it; the last level must not
        // have it, hence the opposite test on Data.
        const uint64_t Names = Subdirectory(FindOnly(0, RtVersion, "version resource"));
        const uint64_t Languages = Subdirectory(FindOnly(Names, VsVersionInfoId, "VS_VERSION_INFO"));
        const uint32_t Data = FindOnly(Languages, AnyId, "version language");
        if (Data & SubdirectoryBit) throw TMalformed{"the version resource is a directory, not data"};
        return FixedFileVersion(Data);
    }

private:
    // Wider than any 32-bit id in a file, so it cannot collide with a real one.
    static constexpr uint64_t AnyId = ~uint64_t(0);
    TImageSource& FSource;
    uint64_t FSize;  // nothing at or after it is read
    std::vector<TSection> FSections;
    uint64_t FDirOffset = 0, FDirSize = 0;

    // All file reads go through here, so the FSize limit holds for headers, directory and version
    // data alike. A failed read is reported in the same way as an out-of-range one.
    void Bytes(uint64_t Offset, unsigned char* P, size_t Length, const char* What) {
        if (!Within(Offset, Length, FSize) || !FSource.ReadAt(Offset, P, Length))
            throw TMalformed{std::string(What) + " runs past the end of the file"};
    }

    void ReadHeaders(uint32_t& DirRva, uint32_t& DirSize) {
        unsigned char Dos[DosHeaderSize];
        Bytes(0, Dos, sizeof Dos, "the DOS header");
        if (Dos[0] != 'M' || Dos[1] != 'Z') throw TMalformed{"no MZ signature"};
        const uint64_t PeOffset = Get32(Dos + LfanewOffset);
        unsigned char Nt[4 + CoffHeaderSize];
        Bytes(PeOffset, Nt, sizeof Nt, "the PE header");
        if (memcmp(Nt, "PE\0\0", 4) != 0) throw TMalformed{"no PE signature"};
        const uint32_t SectionCount = Get16(Nt + 4 + 2);
        // The section table is located by this stated size, not by the size the magic implies, so
        // it must be kept even when the directories are not used.
        const uint64_t OptSize = Get16(Nt + 4 + 16);
        const uint64_t OptOffset = PeOffset + sizeof Nt;
        if (SectionCount > MaxSections) throw TMalformed{"too many sections"};

        unsigned char Magic[2];
        if (OptSize < sizeof Magic) throw TMalformed{"optional header too small"};
        Bytes(OptOffset, Magic, sizeof Magic, "the optional header");
        uint64_t CountField, Directories;
        switch (Get16(Magic)) {
            case Pe32Magic:
                CountField = 92;
                Directories = 96;
                break;
            case Pe32PlusMagic:
                CountField = 108;
                Directories = 112;
                break;
            default:
                throw TMalformed{"unknown optional header magic"};
        }
        // This also covers the count field read next: 92 + 4 = 96 for PE32, 108 + 4 = 112 for
        // PE32+.
        if (OptSize < Directories) throw TMalformed{"optional header too small for its magic"};
        unsigned char Count[4];
        Bytes(OptOffset + CountField, Count, sizeof Count, "the optional header");
        const uint64_t Entry = Directories + ResourceTableIndex * 8;
        // The entry must be both counted and inside the optional header. For PE32 it starts at 96
        // + 2 * 8 = 112, so it needs a count of at least 3 and a header of at least 120 bytes.
        if (Get32(Count) <= ResourceTableIndex || Entry + 8 > OptSize) {
            DirRva = DirSize = 0;  // no entry for resources
        } else {
            unsigned char Dir[8];
            Bytes(OptOffset + Entry, Dir, sizeof Dir, "the optional header");
            DirRva = Get32(Dir);
            DirSize = Get32(Dir + 4);
        }

        std::vector<unsigned char> Table(size_t(SectionCount * SectionHeaderSize));
        Bytes(OptOffset + OptSize, Table.data(), Table.size(), "the section table");
        for (uint32_t I = 0; I < SectionCount; ++I) {
            const unsigned char* S = &Table[size_t(I * SectionHeaderSize)];
            const uint32_t VirtualSize = Get32(S + 8), Rva = Get32(S + 12), RawSize = Get32(S + 16),
                           RawOffset = Get32(S + 20);
            // With a virtual size of 0x1234 and raw size of 0x1400 the extent is 0x1234, leaving
            // out file padding. With 0x3000 and 0x1400 it is 0x1400, since the rest exists only in
            // memory. A virtual size of 0 falls back to the raw size.
            const uint32_t Extent = VirtualSize != 0 && VirtualSize < RawSize ? VirtualSize : RawSize;
            if (Extent != 0) FSections.push_back({Rva, Extent, RawOffset});
        }
    }

    // Where the Length bytes at Rva are in the file: wholly inside the raw data of exactly one
    // section, or the file is refused.
    uint64_t FileOffset(uint64_t Rva, uint64_t Length, const char* What) {
        const TSection* Found = nullptr;
        for (const TSection& S : FSections) {
            // The first comparison keeps the unsigned subtraction in the second from wrapping.
            if (Rva < S.Rva || Rva - S.Rva >= S.Extent) continue;
            if (Found) throw TMalformed{std::string(What) + " lies in two sections"};
            Found = &S;
        }
        // Only the start was matched to a section; this makes the whole range fit in what remains
        // of it. For a section at 0x5000 with extent 0x400, an Rva of 0x5100 leaves 0x300 bytes.
        if (!Found || Length > uint64_t(Found->Extent) - (Rva - Found->Rva))
            throw TMalformed{std::string(What) + " lies outside the file's sections"};
        const uint64_t Offset = uint64_t(Found->RawOffset) + (Rva - Found->Rva);
        if (!Within(Offset, Length, FSize))
            throw TMalformed{std::string(What) + " runs past the end of the file"};
        return Offset;
    }

    // Length bytes at Offset within the resource directory.
    void DirBytes(uint64_t Offset, unsigned char* P, size_t Length, const char* What) {
        // Checked against the directory's own size, which is tighter than the file limit in Bytes:
        // an offset inside the directory may not reach neighbouring data.
        if (!Within(Offset, Length, FDirSize))
            throw TMalformed{std::string(What) + " runs past the resource directory"};
        Bytes(FDirOffset + Offset, P, Length, What);
    }

    // The target of the one entry with the numeric Id (any Id: AnyId) in the directory at Offset.
    uint32_t FindOnly(uint64_t Offset, uint64_t Id, const char* What) {
        unsigned char Head[DirectoryHeaderSize];
        DirBytes(Offset, Head, sizeof Head, "a resource directory");
        const uint64_t Named = Get16(Head + 12), Numbered = Get16(Head + 14);
        // At most 131070 entries of 8 bytes, and all of them inside the directory.
        const uint64_t EntriesSize = (Named + Numbered) * DirectoryEntrySize;
        if (!Within(Offset + DirectoryHeaderSize, EntriesSize, FDirSize))
            throw TMalformed{"a resource directory's entries run past the resource directory"};
        std::vector<unsigned char> Entries(static_cast<size_t>(EntriesSize));
        DirBytes(Offset + DirectoryHeaderSize, Entries.data(), Entries.size(),
                 "a resource directory's entries");
        uint32_t Target = 0;
        uint64_t Seen = 0;
        for (uint64_t I = 0; I < Named + Numbered; ++I) {
            const unsigned char* E = &Entries[size_t(I * DirectoryEntrySize)];
            const uint32_t Name = Get32(E);
            const bool IsString = (Name & NameIsStringBit) != 0;
            // Named entries come first, then numbered ones, as the two counts in the header say;
            // the string bit of each entry has to agree with its position.
            if (IsString != (I < Named))
                throw TMalformed{"a resource directory mixes up its named and numbered entries"};
            if (Id != AnyId && (IsString || Name != Id)) continue;
            if (++Seen > 1) throw TMalformed{std::string("more than one ") + What};
            Target = Get32(E + 4);
        }
        if (Seen == 0) {
            // Offset 0 is the root, where a missing type means the file simply has no version
            // resource. Below it, a missing entry means a version resource that is broken.
            if (Offset == 0) throw TAbsent{std::string("no ") + What};
            throw TMalformed{std::string("no ") + What};
        }
        return Target;
    }

    // The walk has three levels and no more: a directory entry is followed once, never again.
    uint64_t Subdirectory(uint32_t Target) {
        if (!(Target & SubdirectoryBit))
            throw TMalformed{"a resource directory entry is data, not a directory"};
        return Target & ~SubdirectoryBit;
    }

    // The data entry sits at an offset within the directory, but the address it holds is relative
    // to the image. That is why the entry is read with DirBytes and the block itself through
    // FileOffset.
    uint64_t FixedFileVersion(uint32_t DataEntry) {
        unsigned char Entry[DataEntrySize];
        DirBytes(DataEntry, Entry, sizeof Entry, "the version resource's data entry");
        const uint32_t Rva = Get32(Entry), Size = Get32(Entry + 4);
        if (Size < VersionHeadSize) throw TMalformed{"the version resource is too small"};
        unsigned char V[VersionHeadSize];
        Bytes(FileOffset(Rva, Size, "the version resource"), V, sizeof V, "the version resource");
        const uint32_t Length = Get16(V), ValueLength = Get16(V + 2), Type = Get16(V + 4);
        // The block states its own length, which must cover the 92 bytes read here and not exceed
        // the size in the data entry.
        if (Length < VersionHeadSize || Length > Size) throw TMalformed{"VS_VERSIONINFO has a wrong length"};
        if (Type != 0 || ValueLength != FixedInfoSize)
            throw TMalformed{"VS_VERSIONINFO holds no VS_FIXEDFILEINFO"};
        // The array's terminating NUL is compared too, so a longer key that merely begins the same
        // way is refused.
        for (size_t I = 0; I < sizeof VersionKey / sizeof VersionKey[0]; ++I)
            if (Get16(V + VersionKeyOffset + 2 * I) != VersionKey[I])
                throw TMalformed{"VS_VERSIONINFO has a wrong key"};
        const unsigned char* Fixed = V + FixedInfoOffset;
        if (Get32(Fixed) != FixedInfoSignature) throw TMalformed{"VS_FIXEDFILEINFO has a wrong signature"};
        return (uint64_t(Get32(Fixed + 8)) << 32) | Get32(Fixed + 12);
    }
};

}  // namespace

// Turns the reader's two exception types into outcomes, with the text in Why. Version is assigned
// only when the whole walk succeeds; other exceptions, such as a failed allocation, pass to the
// caller.
TVersionRead ReadFileVersion(TImageSource& Source, uint64_t End) {
    TVersionRead R;
    try {
        R.Version = TReader(Source, End).Read();
        R.Outcome = TVersionRead::Found;
    } catch (const TAbsent& E) {
        R.Outcome = TVersionRead::Absent;
        R.Why = E.Why;
    } catch (const TMalformed& E) {
        R.Outcome = TVersionRead::Malformed;
        R.Why = E.Why;
    }
    return R;
}

}  // namespace trust

// Version is written only on success, so a caller's value survives a false return.
bool ParseVersion(const std::string& Text, uint64_t& Version) {
    uint64_t Parts[4] = {0, 0, 0, 0};
    size_t Part = 0, Digits = 0;
    // The loop runs one step past the last character so that the end closes a number just as a dot
    // does. Empty text, "2." and "2..1" therefore all fail on the digit count.
    for (size_t I = 0; I <= Text.size(); ++I) {
        if (I == Text.size() || Text[I] == '.') {
            if (Digits == 0) return false;
            // Only a dot moves to the next part, so a fourth dot is refused before Parts could be
            // indexed at 4.
            if (I < Text.size() && ++Part == 4) return false;
            Digits = 0;
            continue;
        }
        const char C = Text[I];
        // A lone "0" passes, but a second digit after it does not: "0.1" is accepted, "01" and
        // "00" are not.
        if (C < '0' || C > '9' || (Digits == 1 && Parts[Part] == 0)) return false;  // no leading zeros
        Parts[Part] = Parts[Part] * 10 + uint64_t(C - '0');
        if (++Digits > 5 || Parts[Part] > 0xFFFF) return false;
    }
    Version = (Parts[0] << 48) | (Parts[1] << 32) | (Parts[2] << 16) | Parts[3];
    return true;
}

std::string VersionText(uint64_t Version) {
    return std::to_string(Version >> 48) + "." + std::to_string((Version >> 32) & 0xFFFF) + "." +
           std::to_string((Version >> 16) & 0xFFFF) + "." + std::to_string(Version & 0xFFFF);
}

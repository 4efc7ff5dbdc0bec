/*
 * Finds the places in a PE file that the signature check needs: the checksum field, the
 * certificate table's directory entry and the table itself. Header values are bounds-checked
 * before they serve as offsets, and the first failed test puts its reason in Why. The header
 * reading stands apart from the test that the table ends the file, so it also works on a source
 * whose size is not settled. The resulting layout then yields the byte ranges to hash.
 */
#include "platform/trust/internal/PeImage.h"

#include <cstring>

namespace trust {

namespace {

constexpr uint64_t DosHeaderSize = 64;
constexpr uint64_t LfanewOffset = 0x3C;
constexpr uint64_t CoffHeaderSize = 20;
constexpr uint64_t OptionalHeaderSizeField = 16;  // within the COFF header
constexpr uint16_t Pe32Magic = 0x10B;
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr uint64_t ChecksumField = 64;  // within the optional header, both forms
constexpr uint64_t DataDirectoryEntrySize = 8;
constexpr uint32_t CertTableIndex = 4;
constexpr uint32_t MinDataDirectories = CertTableIndex + 1;

bool Fail(std::string& Why, const char* Text) {
    Why = Text;
    return false;
}

}  // namespace

// Leaves the table's end unchecked against Size. On failure L may be partly filled, so use it only
// after true.
bool ReadPeHeaders(TImageSource& Source, TPeLayout& L, std::string& Why) {
    const uint64_t Size = Source.Size();
    L.FileSize = Size;
    unsigned char Dos[DosHeaderSize];
    if (Size < DosHeaderSize || !Source.ReadAt(0, Dos, sizeof Dos))
        return Fail(Why, "too small for a DOS header");
    if (Dos[0] != 'M' || Dos[1] != 'Z') return Fail(Why, "no MZ signature");
    const uint64_t PeOffset = Get32(Dos + LfanewOffset);

    unsigned char Nt[4 + CoffHeaderSize];
    if (!Within(PeOffset, sizeof Nt, Size) || !Source.ReadAt(PeOffset, Nt, sizeof Nt))
        return Fail(Why, "e_lfanew points outside the file");
    if (memcmp(Nt, "PE\0\0", 4) != 0) return Fail(Why, "no PE signature");
    const uint64_t OptSize = Get16(Nt + 4 + OptionalHeaderSizeField);
    const uint64_t OptOffset = PeOffset + sizeof Nt;
    if (!Within(OptOffset, OptSize, Size)) return Fail(Why, "optional header runs past the end of the file");

    std::vector<unsigned char> Opt(static_cast<size_t>(OptSize));
    // The magic takes two bytes, so a shorter header is refused before Get16 looks at it.
    if (OptSize < 2 || !Source.ReadAt(OptOffset, Opt.data(), Opt.size()))
        return Fail(Why, "optional header too small");
    uint64_t CountField, Directories;
    switch (Get16(Opt.data())) {
        case Pe32Magic:
            CountField = 92;
            Directories = 96;
            break;
        case Pe32PlusMagic:
            CountField = 108;
            Directories = 112;
            break;
        default:
            return Fail(Why, "unknown optional header magic");
    }
    if (OptSize < Directories) return Fail(Why, "optional header too small for its magic");
    const uint64_t Count = Get32(&Opt[CountField]);
    if (Count < MinDataDirectories) return Fail(Why, "fewer than five data directories");
    // Every announced directory must lie inside the optional header.
    if (Count > (OptSize - Directories) / DataDirectoryEntrySize)
        return Fail(Why, "data directories run past the optional header");

    // For PE32 the entry is at 96 + 4 * 8 = 128, for PE32+ at 112 + 32 = 144.
    const uint64_t Entry = Directories + CertTableIndex * DataDirectoryEntrySize;
    L.ChecksumOffset = OptOffset + ChecksumField;
    L.CertEntryOffset = OptOffset + Entry;
    L.CertTableOffset = Get32(&Opt[Entry]);
    L.CertTableSize = Get32(&Opt[Entry + 4]);
    if (L.CertTableSize == 0) return Fail(Why, "no certificate table");
    // Without this the last length in ImageHashRanges would wrap below zero.
    if (L.CertTableOffset < L.CertEntryOffset + DataDirectoryEntrySize)
        return Fail(Why, "certificate table overlaps the headers");
    return true;
}

bool ReadPeLayout(TImageSource& Source, TPeLayout& L, std::string& Why) {
    if (!ReadPeHeaders(Source, L, Why)) return false;
    const uint64_t Size = L.FileSize;
    // Nothing may follow the table: unsigned bytes after a signature are not allowed.
    if (!Within(L.CertTableOffset, L.CertTableSize, Size) || L.CertTableOffset + L.CertTableSize != Size)
        return Fail(Why, "certificate table does not end the file");
    return true;
}

// Leaves out the checksum, the certificate entry and the table, which change when a file is
// signed. With a PE32 optional header at 152 the ranges are 0 to 216, 220 to 280, and 288 up to
// the table.
std::vector<TByteRange> ImageHashRanges(const TPeLayout& L) {
    return {{0, L.ChecksumOffset},
            {L.ChecksumOffset + 4, L.CertEntryOffset - (L.ChecksumOffset + 4)},
            {L.CertEntryOffset + DataDirectoryEntrySize,
             L.CertTableOffset - (L.CertEntryOffset + DataDirectoryEntrySize)}};
}

}  // namespace trust

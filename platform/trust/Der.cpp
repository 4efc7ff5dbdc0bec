/*
 * Decodes DER tag and length headers in place, with no copying, and checks that a whole encoding
 * is strict. Headers are bounds-checked in one helper, which the cursor, the size query and the
 * recursive check share. The cursor steps over siblings without looking into their contents; only
 * the recursive check applies the rules for nesting and primitive values.
 */
#include "platform/trust/internal/Der.h"

namespace trust {

namespace {

constexpr int MaxDepth = 32;
constexpr uint8_t ClassMask = 0xC0;
constexpr uint8_t ConstructedBit = 0x20;
constexpr uint8_t NumberMask = 0x1F;

// For 30 82 01 00, N is 2, Length 256 and HeadSize 4; 81 05 is refused because 5 fits the short
// form.
bool ReadHead(const uint8_t* P, size_t Left, uint8_t& Tag, size_t& HeadSize, size_t& Length) {
    if (Left < 2) return false;
    Tag = P[0];
    if ((Tag & NumberMask) == NumberMask) return false;  // multi-byte tags have no place here
    uint8_t L0 = P[1];
    if (L0 < 0x80) {
        HeadSize = 2;
        Length = L0;
    } else {
        size_t N = L0 & 0x7F;
        // Four length bytes at most keep V within 32 bits, and the check on Left makes P[2]
        // readable.
        if (N == 0 || N > 4 || Left - 2 < N) return false;  // indefinite or absurd
        if (P[2] == 0) return false;                        // not minimal
        size_t V = 0;
        for (size_t I = 0; I < N; ++I) V = (V << 8) | P[2 + I];
        if (V < 0x80) return false;  // should have been the short form
        HeadSize = 2 + N;
        Length = V;
    }
    // Subtracting avoids overflow, and success means Head + Length stays within Left.
    return Length <= Left - HeadSize;
}

// The rules DER adds for the universal primitive types that occur in signed content.
bool PrimitiveOk(uint8_t Tag, const uint8_t* C, size_t N) {
    // Outside the universal class the tag does not tell the content's type, so nothing more can be
    // checked.
    if ((Tag & ClassMask) != 0) return true;
    switch (Tag & NumberMask) {
        case 0x01:  // BOOLEAN
            return N == 1 && (C[0] == 0x00 || C[0] == 0xFF);
        case 0x02:  // INTEGER
        case 0x0A:  // ENUMERATED
            // No redundant sign byte: 00 7F is refused, 00 80 (128) passes.
            return N >= 1 &&
                   !(N >= 2 && ((C[0] == 0x00 && !(C[1] & 0x80)) || (C[0] == 0xFF && (C[1] & 0x80))));
        case 0x03:  // BIT STRING
            // C[0] counts the unused low bits of the last byte: with 3 the mask is 7, and those
            // bits must be zero.
            return N >= 1 && C[0] <= 7 && !(N == 1 && C[0] != 0) &&
                   (N == 1 || (C[N - 1] & ((1u << C[0]) - 1)) == 0);
        case 0x05:  // NULL
            return N == 0;
        case 0x06:  // OBJECT IDENTIFIER
            if (N == 0 || (C[N - 1] & 0x80)) return false;
            for (size_t I = 0; I < N; ++I)
                if (C[I] == 0x80 && (I == 0 || !(C[I - 1] & 0x80))) return false;  // padded sub-identifier
            return true;
        case 0x10:  // SEQUENCE and SET are constructed only
        case 0x11:
            return false;
        default:
            return true;
    }
}

bool WellFormed(const uint8_t* P, size_t Left, int Depth) {
    // Bounds the recursion, so hostile nesting cannot exhaust the stack.
    if (Depth > MaxDepth) return false;
    while (Left > 0) {
        uint8_t Tag;
        size_t Head, Length;
        if (!ReadHead(P, Left, Tag, Head, Length)) return false;
        const uint8_t* C = P + Head;
        if (Tag & ConstructedBit) {
            // Universal types other than SEQUENCE and SET are primitive in DER.
            uint8_t Number = Tag & NumberMask;
            if ((Tag & ClassMask) == 0 && Number != 0x10 && Number != 0x11) return false;
            if (!WellFormed(C, Length, Depth + 1)) return false;
        } else if (!PrimitiveOk(Tag, C, Length)) {
            return false;
        }
        P += Head + Length;
        Left -= Head + Length;
    }
    return true;
}

}  // namespace

// On failure the cursor stays put, though E.Tag may already be overwritten.
bool TDerReader::Next(TDerElement& E) {
    size_t Head, Length;
    if (!ReadHead(FNext, FLeft, E.Tag, Head, Length)) return false;
    E.Begin = FNext;
    E.Size = Head + Length;
    E.Content = FNext + Head;
    E.Length = Length;
    FNext += E.Size;
    FLeft -= E.Size;
    return true;
}

bool DerElementSize(const uint8_t* Data, size_t Size, size_t& ElementSize) {
    uint8_t Tag;
    size_t Head, Length;
    if (!ReadHead(Data, Size, Tag, Head, Length)) return false;
    ElementSize = Head + Length;
    return true;
}

// Empty input and several elements in a row pass too.
bool DerWellFormed(const uint8_t* Data, size_t Size) {
    return WellFormed(Data, Size, 0);
}

}  // namespace trust

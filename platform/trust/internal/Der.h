// A strict DER reader for the signed content: definite, minimal lengths, primitive strings,
// every length checked against what is left before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trust {

constexpr uint8_t DerSequence = 0x30;
constexpr uint8_t DerOid = 0x06;
constexpr uint8_t DerNull = 0x05;
constexpr uint8_t DerOctetString = 0x04;

struct TDerElement {
    uint8_t Tag = 0;
    const uint8_t* Begin = nullptr;    // the tag byte
    size_t Size = 0;                   // tag, length and content
    const uint8_t* Content = nullptr;  // the content octets
    size_t Length = 0;
};

class TDerReader {
public:
    TDerReader(const uint8_t* Data, size_t Size) : FNext(Data), FLeft(Size) {}
    explicit TDerReader(const TDerElement& Constructed)
        : TDerReader(Constructed.Content, Constructed.Length) {}
    // The next element, or false when what is left is not one well-formed DER element head.
    bool Next(TDerElement& E);
    bool AtEnd() const { return FLeft == 0; }

private:
    const uint8_t* FNext;
    size_t FLeft;
};

// Reads only the tag and length at Data: the size of the whole element, if they are DER.
bool DerElementSize(const uint8_t* Data, size_t Size, size_t& ElementSize);

// True when Data is a sequence of DER elements, every nested one well-formed too.
bool DerWellFormed(const uint8_t* Data, size_t Size);

}  // namespace trust

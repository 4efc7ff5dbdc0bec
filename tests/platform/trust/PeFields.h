// Little-endian fields of a signed file and where the ones the tests tamper with sit, for the
// forgery kit and the tests that edit signed files by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace forge {

inline uint32_t Get32(const std::string& B, size_t At) {
    uint32_t V = 0;
    for (int I = 3; I >= 0; --I) V = (V << 8) | uint8_t(B.at(At + I));
    return V;
}
inline void Put32(std::string& B, size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I) B.at(At + I) = char(V >> (8 * I));
}
inline void Put16(std::string& B, size_t At, uint16_t V) {
    B.at(At) = char(V);
    B.at(At + 1) = char(V >> 8);
}

// Where the fields an attacker changes sit in a well-formed signed file.
struct TPeFields {
    size_t Pe, Optional, Checksum, CertEntry, CertTable, NumberOfRva;
    explicit TPeFields(const std::string& B) {
        Pe = Get32(B, 0x3C);
        Optional = Pe + 24;
        bool Plus = uint8_t(B.at(Optional)) == 0x0B && uint8_t(B.at(Optional + 1)) == 0x02;
        Checksum = Optional + 64;
        NumberOfRva = Optional + (Plus ? 108 : 92);
        CertEntry = Optional + (Plus ? 112 : 96) + 4 * 8;
        CertTable = Get32(B, CertEntry);
    }
};

}  // namespace forge

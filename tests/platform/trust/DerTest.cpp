// The strict DER reader that the signed content goes through.
#include "platform/trust/Der.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const char* H) {
    std::string Out;
    for (const char* P = H; *P;) {
        if (*P == ' ') {
            ++P;
            continue;
        }
        Out += char(std::stoi(std::string(P, 2), nullptr, 16));
        P += 2;
    }
    return Out;
}

bool WellFormed(const std::string& B) {
    return trust::DerWellFormed(reinterpret_cast<const uint8_t*>(B.data()), B.size());
}

}  // namespace

TEST(Der, AcceptsOnlyDistinguishedEncodings) {
    struct TCase {
        const char* Bytes;
        bool Ok;
    } Cases[] = {
        {"", true},
        {"3000", true},
        {"3003 020100", true},
        {"3080 0000", false},         // indefinite length
        {"3081 03 020100", false},    // long form for a short length
        {"3082 0003 020100", false},  // long form with a leading zero
        {"3085 0000000003", false},   // more length octets than any real element
        {"3004 020100", false},       // content runs past the end
        {"30", false},                // no length
        {"3003 0201", false},         // inner element cut short
        {"0101 ff", true},
        {"0101 01", false},  // BOOLEAN true is FF
        {"0102 0000", false},
        {"0201 00", true},
        {"0202 0080", true},
        {"0202 007f", false},  // INTEGER with a needless leading zero
        {"0202 ff80", false},  // INTEGER with a needless leading FF
        {"0200", false},       // empty INTEGER
        {"0500", true},
        {"0501 00", false},  // NULL with content
        {"0603 2a0304", true},
        {"0602 8001", false},  // sub-identifier padded with 0x80
        {"0602 2a83", false},  // last sub-identifier unterminated
        {"0600", false},
        {"0301 00", true},
        {"0302 07 80", true},
        {"0302 07 81", false},      // unused bits not zero
        {"0301 01", false},         // unused bits without any content
        {"0302 08 00", false},      // more than 7 unused bits
        {"2403 040100", false},     // constructed OCTET STRING
        {"1000", false},            // primitive SEQUENCE
        {"1f22 00", false},         // multi-byte tag
        {"a003 0201 00", true},     // context-specific, constructed
        {"8003 616263", true},      // context-specific, primitive
        {"3003 020100 00", false},  // trailing byte that is not an element
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Bytes);
        EXPECT_EQ(WellFormed(Hex(C.Bytes)), C.Ok);
    }
}

TEST(Der, NestingIsBounded) {
    std::string Deep = "";
    for (int I = 0; I < 100; ++I) Deep = std::string("\x30", 1) + char(Deep.size()) + Deep;
    EXPECT_FALSE(WellFormed(Deep.substr(0, 2 + 40 * 2)));  // lengths no longer fit, and too deep anyway
    std::string Nested;
    for (int I = 0; I < 40; ++I) Nested = std::string("\x30", 1) + char(Nested.size()) + Nested;
    EXPECT_FALSE(WellFormed(Nested));  // 40 levels: past the bound
    std::string Shallow;
    for (int I = 0; I < 10; ++I) Shallow = std::string("\x30", 1) + char(Shallow.size()) + Shallow;
    EXPECT_TRUE(WellFormed(Shallow));
}

TEST(Der, ReaderWalksElementsAndSizes) {
    const std::string B = Hex("3006 0201 05 0401 aa 0500");
    trust::TDerReader R(reinterpret_cast<const uint8_t*>(B.data()), B.size());
    trust::TDerElement Seq, Int, Oct, Null;
    ASSERT_TRUE(R.Next(Seq));
    EXPECT_EQ(Seq.Tag, 0x30);
    EXPECT_EQ(Seq.Size, 8u);
    trust::TDerReader Inner(Seq);
    ASSERT_TRUE(Inner.Next(Int));
    EXPECT_EQ(Int.Length, 1u);
    EXPECT_EQ(Int.Content[0], 5);
    ASSERT_TRUE(Inner.Next(Oct));
    EXPECT_EQ(Oct.Tag, 0x04);
    EXPECT_TRUE(Inner.AtEnd());
    EXPECT_FALSE(Inner.Next(Oct));
    ASSERT_TRUE(R.Next(Null));
    EXPECT_TRUE(R.AtEnd());
    size_t Size = 0;
    EXPECT_TRUE(trust::DerElementSize(reinterpret_cast<const uint8_t*>(B.data()), B.size(), Size));
    EXPECT_EQ(Size, 8u);
    EXPECT_FALSE(trust::DerElementSize(reinterpret_cast<const uint8_t*>(B.data()), 5, Size));
}

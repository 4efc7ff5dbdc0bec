#include "net/http/UrlEncoder.h"

#include <array>
#include <cstddef>

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

constexpr bool IsKept(unsigned char C) {
    return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

// Output length of each byte: 1 for a letter, digit or blank, 3 for a percent escape.
constexpr std::array<unsigned char, 256> MakeWidths() {
    std::array<unsigned char, 256> W{};
    for (int C = 0; C < 256; ++C) W[C] = (C == ' ' || IsKept(static_cast<unsigned char>(C))) ? 1 : 3;
    return W;
}
constexpr std::array<unsigned char, 256> Widths = MakeWidths();

}  // namespace

TUrlEncoder::TUrlEncoder(TComponent* AOwner) : TComponent(AOwner) {}

std::string TUrlEncoder::Encode() {
    try {
        return DoEncode(InputString);
    } catch (const std::exception& E) {
        if (OnError) OnError(this, "Error during encode", E.what());
        throw;
    }
}

std::string TUrlEncoder::DoEncode(const std::string& S) const {
    // Size the result exactly first, so the text is built in one allocation.
    size_t Len = 0;
    for (const char Ch : S) Len += Widths[static_cast<unsigned char>(Ch)];
    std::string Result(Len, '\0');
    char* Out = Result.data();
    for (const char Ch : S) {
        const auto C = static_cast<unsigned char>(Ch);
        if (C == ' ') {
            *Out++ = '+';
        } else if (IsKept(C)) {
            *Out++ = Ch;
        } else {
            *Out++ = '%';
            *Out++ = HexDigits[C >> 4];
            *Out++ = HexDigits[C & 0x0F];
        }
    }
    return Result;
}

// Text helpers: the locale's comparison, integer conversions, fixed notation, Format.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/rtl/Rtl.h"
#include "platform/rtl/internal/Seam.h"

// ---- comparison -----------------------------------------------------------

namespace {
unsigned char FoldAscii(char C) {
    const auto U = static_cast<unsigned char>(C);
    return U >= 'A' && U <= 'Z' ? static_cast<unsigned char>(U - 'A' + 'a') : U;
}

int ByteCompareFolded(const std::string& A, const std::string& B) {
    const size_t N = std::min(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        const unsigned char X = FoldAscii(A[I]), Y = FoldAscii(B[I]);
        if (X != Y) return X < Y ? -1 : 1;
    }
    return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}
}  // namespace

std::string AsciiLowerCase(std::string S) {
    for (char& C : S) C = static_cast<char>(FoldAscii(C));
    return S;
}

std::string AsciiUpperCase(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return S;
}

bool SameTextAscii(const std::string& A, const std::string& B) {
    return A.size() == B.size() && ByteCompareFolded(A, B) == 0;
}

std::string TrimBlanks(const std::string& S, const char* Blanks) {
    const size_t First = S.find_first_not_of(Blanks);
    if (First == std::string::npos) return {};
    return S.substr(First, S.find_last_not_of(Blanks) - First + 1);
}

int SchemeDefaultPort(const std::string& Scheme) {
    if (Scheme == "https") return 443;
    if (Scheme == "ftp") return 21;
    if (Scheme == "gopher") return 70;
    return 80;
}

int AnsiCompareText(const std::string& A, const std::string& B) {
    int Order = 0;
    return CompareInLocale(A, B, Order) ? Order : ByteCompareFolded(A, B);
}

// ---- text helpers ---------------------------------------------------------

std::string IntToStr(int64_t Value) {
    return std::to_string(Value);
}

namespace {
// Leading blanks, an optional sign, then decimal digits or a hexadecimal number after "$" or
// "0x"; nothing may follow. False on anything else and on overflow.
bool ParseInt(const std::string& S, int64_t Min, int64_t Max, int64_t& Out) {
    size_t I = 0;
    const size_t N = S.size();
    while (I < N && S[I] == ' ') ++I;
    bool Negative = false;
    if (I < N && (S[I] == '+' || S[I] == '-')) Negative = S[I++] == '-';
    int Base = 10;
    if (I < N && S[I] == '$') {
        Base = 16;
        ++I;
    } else if (I + 1 < N && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
        Base = 16;
        I += 2;
    }
    if (I == N) return false;
    // Accumulate as a negative number so that the most negative value fits.
    int64_t V = 0;
    for (; I < N; ++I) {
        const unsigned char C = static_cast<unsigned char>(S[I]);
        int D;
        if (C >= '0' && C <= '9')
            D = C - '0';
        else if (Base == 16 && C >= 'a' && C <= 'f')
            D = C - 'a' + 10;
        else if (Base == 16 && C >= 'A' && C <= 'F')
            D = C - 'A' + 10;
        else
            return false;
        if (__builtin_mul_overflow(V, Base, &V) || __builtin_sub_overflow(V, D, &V)) return false;
    }
    if (!Negative) {
        if (V == std::numeric_limits<int64_t>::min()) return false;
        V = -V;
    }
    if (V < Min || V > Max) return false;
    Out = V;
    return true;
}
}  // namespace

int StrToInt(const std::string& S) {
    int64_t V = 0;
    if (!ParseInt(S, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), V))
        throw EConvertError(Format("'%s' is not a valid integer value", S.c_str()));
    return static_cast<int>(V);
}

int64_t StrToInt64(const std::string& S) {
    int64_t V = 0;
    if (!ParseInt(S, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), V))
        throw EConvertError(Format("'%s' is not a valid integer value", S.c_str()));
    return V;
}

std::string FloatToStrF2(double Value, int Digits) {
    constexpr int Precision = 15;
    Digits = std::clamp(Digits, 0, 18);
    if (std::isnan(Value)) return "NAN";
    if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";

    // First round to 15 significant digits, as the class library does, then round that
    // decimal text half away from zero to the wanted decimals. Rounding the binary value
    // directly would turn 0.125 into 0.12.
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%.*e", Precision - 1, std::fabs(Value));
    // Buf: d.dddddddddddddde[+-]xx
    std::string Mant;
    Mant += Buf[0];
    Mant.append(Buf + 2, Precision - 1);
    int Exp = std::atoi(std::strchr(Buf, 'e') + 1);
    const bool Negative = std::signbit(Value) && Value != 0.0;

    if (Exp >= Precision) {
        // Too many integer digits for fixed notation: scientific, as the class library does.
        std::string S = Negative ? "-" : "";
        S += Mant[0];
        S += '.';
        S += Mant.substr(1);
        S += Exp < 0 ? "E-" : "E+";
        S += std::to_string(std::abs(Exp));
        return S;
    }
    // Digits of the value as an integer scaled by 10^(Precision-1-Exp): Mant.
    // Decimal point sits after (Exp + 1) digits of Mant (may be <= 0).
    const int IntDigits = Exp + 1;        // may be <= 0
    const int Keep = IntDigits + Digits;  // digits of Mant that stay
    std::string Kept;                     // the rounded digits, IntDigits + Digits of them
    if (Keep < 0) {
        Kept = std::string(static_cast<size_t>(std::max(0, IntDigits) + Digits), '0');
    } else {
        std::string Work = Mant;
        if (Keep < Precision) {
            const bool Up = Work[static_cast<size_t>(Keep)] >= '5';
            Work.resize(static_cast<size_t>(Keep));
            if (Up) {
                int I = Keep - 1;
                while (I >= 0 && Work[static_cast<size_t>(I)] == '9') Work[static_cast<size_t>(I--)] = '0';
                if (I >= 0)
                    ++Work[static_cast<size_t>(I)];
                else {
                    Work.insert(Work.begin(), '1');
                    ++Exp;
                }
            }
        } else {
            Work.append(static_cast<size_t>(Keep - Precision), '0');
        }
        Kept = Work;
    }
    // Kept holds (integer digits) + Digits digits, possibly fewer integer digits when < 1.
    std::string IntPart, FracPart;
    if (static_cast<int>(Kept.size()) > Digits) {
        IntPart = Kept.substr(0, Kept.size() - static_cast<size_t>(Digits));
        FracPart = Kept.substr(Kept.size() - static_cast<size_t>(Digits));
    } else {
        IntPart = "0";
        FracPart = std::string(static_cast<size_t>(Digits) - Kept.size(), '0') + Kept;
    }
    size_t Z = 0;
    while (Z + 1 < IntPart.size() && IntPart[Z] == '0') ++Z;
    IntPart.erase(0, Z);
    std::string S;
    const bool AllZero = IntPart == "0" && FracPart.find_first_not_of('0') == std::string::npos;
    if (Negative && !AllZero) S += '-';
    S += IntPart;
    if (Digits > 0) {
        S += '.';
        S += FracPart;
    }
    return S;
}

std::string Format(const char* Fmt, ...) {
    va_list Args;
    va_start(Args, Fmt);
    va_list Copy;
    va_copy(Copy, Args);
    char Small[256];
    const int N = std::vsnprintf(Small, sizeof Small, Fmt, Args);
    va_end(Args);
    std::string Out;
    if (N < 0) {
        va_end(Copy);
        return Out;
    }
    if (static_cast<size_t>(N) < sizeof Small) {
        Out.assign(Small, static_cast<size_t>(N));
    } else {
        Out.resize(static_cast<size_t>(N) + 1);
        std::vsnprintf(Out.data(), Out.size(), Fmt, Copy);
        Out.resize(static_cast<size_t>(N));
    }
    va_end(Copy);
    return Out;
}

#include "Png.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace mkico {

namespace {

constexpr size_t WindowSize = 32768;
constexpr size_t MinMatch = 3, MaxMatch = 258;
// How many earlier places with the same three bytes a match search looks at.
constexpr int MaxChain = 256;
constexpr int HashBits = 15;

constexpr std::array<uint16_t, 29> LengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                 15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> LengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> DistBase = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> DistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block's header gives the lengths of the code-length code.
constexpr std::array<uint8_t, 19> CodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

// A literal (Dist 0, Value the byte) or a match (Value its length, Dist its distance).
struct TToken {
    uint16_t Value;
    uint16_t Dist;
};

std::vector<TToken> Lz77(std::string_view Data) {
    const size_t N = Data.size();
    const auto* D = reinterpret_cast<const uint8_t*>(Data.data());
    std::vector<int64_t> Head(size_t(1) << HashBits, -1), Prev(WindowSize, -1);
    auto Hash = [&](size_t P) {
        return ((D[P] << 10) ^ (D[P + 1] << 5) ^ D[P + 2]) & ((1u << HashBits) - 1);
    };
    size_t Inserted = 0;
    // Every place before P joins the chains.
    auto InsertUpTo = [&](size_t P) {
        for (; Inserted < P; ++Inserted)
            if (Inserted + MinMatch <= N) {
                const unsigned H = Hash(Inserted);
                Prev[Inserted % WindowSize] = Head[H];
                Head[H] = static_cast<int64_t>(Inserted);
            }
    };
    struct TMatch {
        size_t Length = 0, Dist = 0;
    };
    // The longest match for P among earlier places, the nearest of equal ones.
    auto Find = [&](size_t P) {
        TMatch Best;
        if (P + MinMatch > N) return Best;
        const size_t Limit = std::min(MaxMatch, N - P);
        int Chain = MaxChain;
        for (int64_t C = Head[Hash(P)]; C >= 0 && P - static_cast<size_t>(C) <= WindowSize && Chain-- > 0;
             C = Prev[static_cast<size_t>(C) % WindowSize]) {
            const size_t From = static_cast<size_t>(C);
            if (D[From + Best.Length] != D[P + Best.Length]) continue;
            size_t L = 0;
            while (L < Limit && D[From + L] == D[P + L]) ++L;
            if (L > Best.Length) {
                Best = {L, P - From};
                if (L == Limit) break;
            }
        }
        if (Best.Length < MinMatch) Best = {};
        return Best;
    };

    std::vector<TToken> Tokens;
    size_t P = 0;
    TMatch Cur = Find(P);
    while (P < N) {
        if (Cur.Length == 0) {
            Tokens.push_back({D[P], 0});
            InsertUpTo(++P);
            Cur = Find(P);
            continue;
        }
        // One step of lazy matching: a longer match one byte on is worth a literal.
        if (Cur.Length < MaxMatch && P + 1 < N) {
            InsertUpTo(P + 1);
            const TMatch Next = Find(P + 1);
            if (Next.Length > Cur.Length) {
                Tokens.push_back({D[P], 0});
                ++P;
                Cur = Next;
                continue;
            }
        }
        Tokens.push_back({static_cast<uint16_t>(Cur.Length), static_cast<uint16_t>(Cur.Dist)});
        P += Cur.Length;
        InsertUpTo(P);
        Cur = Find(P);
    }
    return Tokens;
}

size_t LengthCode(size_t Length) {
    size_t C = 0;
    while (C + 1 < LengthBase.size() && LengthBase[C + 1] <= Length) ++C;
    return C;
}
size_t DistCode(size_t Dist) {
    size_t C = 0;
    while (C + 1 < DistBase.size() && DistBase[C + 1] <= Dist) ++C;
    return C;
}

class TBits {
public:
    void Put(uint32_t Value, unsigned Count) {
        Acc |= uint64_t(Value) << Fill;
        Fill += Count;
        for (; Fill >= 8; Fill -= 8, Acc >>= 8) Out += char(Acc & 0xFF);
    }
    // A Huffman code goes out from its first bit, the reverse of a number's order.
    void PutCode(uint32_t Code, unsigned Length) {
        uint32_t R = 0;
        for (unsigned I = 0; I < Length; ++I) R |= ((Code >> I) & 1u) << (Length - 1 - I);
        Put(R, Length);
    }
    std::string Finish() {
        if (Fill) Out += char(Acc & 0xFF);
        Acc = 0;
        Fill = 0;
        return std::move(Out);
    }

private:
    std::string Out;
    uint64_t Acc = 0;
    unsigned Fill = 0;
};

// Canonical codes from code lengths.
std::vector<uint32_t> Codes(const std::vector<uint8_t>& Lengths) {
    std::array<uint32_t, 16> Count{}, Next{};
    for (uint8_t L : Lengths)
        if (L) ++Count[L];
    uint32_t Code = 0;
    for (size_t Bits = 1; Bits < 16; ++Bits) {
        Code = (Code + Count[Bits - 1]) << 1;
        Next[Bits] = Code;
    }
    std::vector<uint32_t> C(Lengths.size());
    for (size_t S = 0; S < Lengths.size(); ++S)
        if (Lengths[S]) C[S] = Next[Lengths[S]]++;
    return C;
}

}  // namespace

// Ties break by symbol, so the result is fixed by the counts; a tree too deep is built again from
// halved counts.
std::vector<uint8_t> HuffmanLengths(std::vector<uint64_t> Freq, unsigned Limit) {
    size_t Used = 0;
    for (uint64_t F : Freq) Used += F != 0;
    for (size_t S = 0; Used < 2 && S < Freq.size(); ++S)
        if (Freq[S] == 0) Freq[S] = 1, ++Used;
    for (;;) {
        // Nodes: leaves first, then inner nodes; each pick takes the two lightest, the older first.
        struct TNode {
            uint64_t Weight;
            int Parent;
        };
        std::vector<TNode> Nodes;
        std::vector<size_t> Leaf(Freq.size(), SIZE_MAX);
        for (size_t S = 0; S < Freq.size(); ++S)
            if (Freq[S]) {
                Leaf[S] = Nodes.size();
                Nodes.push_back({Freq[S], -1});
            }
        std::vector<size_t> Live(Nodes.size());
        for (size_t I = 0; I < Live.size(); ++I) Live[I] = I;
        while (Live.size() > 1) {
            std::stable_sort(Live.begin(), Live.end(),
                             [&](size_t A, size_t B) { return Nodes[A].Weight < Nodes[B].Weight; });
            const size_t A = Live[0], B = Live[1];
            Nodes.push_back({Nodes[A].Weight + Nodes[B].Weight, -1});
            Nodes[A].Parent = Nodes[B].Parent = static_cast<int>(Nodes.size() - 1);
            Live.erase(Live.begin(), Live.begin() + 2);
            Live.push_back(Nodes.size() - 1);
        }
        std::vector<uint8_t> L(Freq.size(), 0);
        unsigned Deepest = 0;
        for (size_t S = 0; S < Freq.size(); ++S) {
            if (Leaf[S] == SIZE_MAX) continue;
            unsigned Depth = 0;
            for (int At = Nodes[Leaf[S]].Parent; At >= 0; At = Nodes[static_cast<size_t>(At)].Parent) ++Depth;
            L[S] = static_cast<uint8_t>(std::min(Depth, 255u));
            Deepest = std::max(Deepest, Depth);
        }
        if (Deepest <= Limit) return L;
        for (uint64_t& F : Freq)
            if (F) F = (F + 1) / 2;
    }
}

namespace {

struct TCodes {
    std::vector<uint8_t> LitLen, Dist;
};

void PutTokens(TBits& Bits, const std::vector<TToken>& Tokens, const TCodes& T) {
    const std::vector<uint32_t> Lit = Codes(T.LitLen), Dst = Codes(T.Dist);
    for (const TToken& K : Tokens) {
        if (K.Dist == 0) {
            Bits.PutCode(Lit[K.Value], T.LitLen[K.Value]);
            continue;
        }
        const size_t L = LengthCode(K.Value), D = DistCode(K.Dist);
        Bits.PutCode(Lit[257 + L], T.LitLen[257 + L]);
        Bits.Put(K.Value - LengthBase[L], LengthExtra[L]);
        Bits.PutCode(Dst[D], T.Dist[D]);
        Bits.Put(K.Dist - DistBase[D], DistExtra[D]);
    }
    Bits.PutCode(Lit[256], T.LitLen[256]);
}

std::string FixedBlock(const std::vector<TToken>& Tokens) {
    TCodes T{std::vector<uint8_t>(288), std::vector<uint8_t>(30, 5)};
    for (size_t S = 0; S < 288; ++S) T.LitLen[S] = S < 144 ? 8 : S < 256 ? 9 : S < 280 ? 7 : 8;
    TBits Bits;
    Bits.Put(1, 1);  // the final block
    Bits.Put(1, 2);  // fixed codes
    PutTokens(Bits, Tokens, T);
    return Bits.Finish();
}

std::string DynamicBlock(const std::vector<TToken>& Tokens) {
    std::vector<uint64_t> LitFreq(286, 0), DistFreq(30, 0);
    for (const TToken& K : Tokens) {
        if (K.Dist == 0) {
            ++LitFreq[K.Value];
        } else {
            ++LitFreq[257 + LengthCode(K.Value)];
            ++DistFreq[DistCode(K.Dist)];
        }
    }
    LitFreq[256] = 1;
    TCodes T{HuffmanLengths(LitFreq, 15), HuffmanLengths(DistFreq, 15)};
    size_t HLit = 286, HDist = 30;
    while (HLit > 257 && T.LitLen[HLit - 1] == 0) --HLit;
    while (HDist > 1 && T.Dist[HDist - 1] == 0) --HDist;

    // Both lengths lists as one, run-length coded: 16 repeats the last length 3-6 times, 17 and 18
    // give 3-10 and 11-138 zeros.
    std::vector<uint8_t> All(T.LitLen.begin(), T.LitLen.begin() + static_cast<std::ptrdiff_t>(HLit));
    All.insert(All.end(), T.Dist.begin(), T.Dist.begin() + static_cast<std::ptrdiff_t>(HDist));
    struct TRun {
        uint8_t Symbol, Extra;
    };
    std::vector<TRun> Runs;
    for (size_t I = 0; I < All.size();) {
        size_t Same = 1;
        while (I + Same < All.size() && All[I + Same] == All[I]) ++Same;
        if (All[I] == 0 && Same >= 3) {
            const size_t Take = std::min<size_t>(Same, 138);
            Runs.push_back(Take >= 11 ? TRun{18, static_cast<uint8_t>(Take - 11)}
                                      : TRun{17, static_cast<uint8_t>(Take - 3)});
            I += Take;
        } else if (All[I] != 0 && Same >= 4) {
            Runs.push_back({All[I], 0});
            const size_t Take = std::min<size_t>(Same - 1, 6);
            Runs.push_back({16, static_cast<uint8_t>(Take - 3)});
            I += 1 + Take;
        } else {
            Runs.push_back({All[I], 0});
            ++I;
        }
    }
    std::vector<uint64_t> RunFreq(19, 0);
    for (const TRun& R : Runs) ++RunFreq[R.Symbol];
    const std::vector<uint8_t> RunLengths = HuffmanLengths(RunFreq, 7);
    const std::vector<uint32_t> RunCodes = Codes(RunLengths);
    size_t HCLen = 19;
    while (HCLen > 4 && RunLengths[CodeLengthOrder[HCLen - 1]] == 0) --HCLen;

    TBits Bits;
    Bits.Put(1, 1);  // the final block
    Bits.Put(2, 2);  // dynamic codes
    Bits.Put(static_cast<uint32_t>(HLit - 257), 5);
    Bits.Put(static_cast<uint32_t>(HDist - 1), 5);
    Bits.Put(static_cast<uint32_t>(HCLen - 4), 4);
    for (size_t I = 0; I < HCLen; ++I) Bits.Put(RunLengths[CodeLengthOrder[I]], 3);
    for (const TRun& R : Runs) {
        Bits.PutCode(RunCodes[R.Symbol], RunLengths[R.Symbol]);
        if (R.Symbol == 16) Bits.Put(R.Extra, 2);
        if (R.Symbol == 17) Bits.Put(R.Extra, 3);
        if (R.Symbol == 18) Bits.Put(R.Extra, 7);
    }
    PutTokens(Bits, Tokens, T);
    return Bits.Finish();
}

void Put32Big(std::string& B, uint32_t V) {
    for (int Shift = 24; Shift >= 0; Shift -= 8) B += char((V >> Shift) & 0xFF);
}

void Chunk(std::string& File, const char* Type, std::string_view Data) {
    Put32Big(File, static_cast<uint32_t>(Data.size()));
    std::string Body(Type, 4);
    Body += Data;
    File += Body;
    Put32Big(File, Crc32(Body));
}

}  // namespace

uint32_t Crc32(std::string_view Data, uint32_t Crc) {
    static const std::array<uint32_t, 256> Table = [] {
        std::array<uint32_t, 256> T{};
        for (uint32_t N = 0; N < 256; ++N) {
            uint32_t C = N;
            for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
            T[N] = C;
        }
        return T;
    }();
    Crc = ~Crc;
    for (unsigned char B : Data) Crc = Table[(Crc ^ B) & 0xFF] ^ (Crc >> 8);
    return ~Crc;
}

uint32_t Adler32(std::string_view Data, uint32_t Adler) {
    constexpr uint32_t Mod = 65521;
    uint32_t A = Adler & 0xFFFF, B = Adler >> 16;
    for (unsigned char C : Data) {
        A = (A + C) % Mod;
        B = (B + A) % Mod;
    }
    return (B << 16) | A;
}

std::string Deflate(std::string_view Data) {
    const std::vector<TToken> Tokens = Lz77(Data);
    std::string Fixed = FixedBlock(Tokens), Dynamic = DynamicBlock(Tokens);
    return Dynamic.size() < Fixed.size() ? Dynamic : Fixed;
}

std::string Zlib(std::string_view Data) {
    // Deflate with a 32 KB window; the second byte makes the pair a multiple of 31.
    std::string Out("\x78\x01", 2);
    Out += Deflate(Data);
    Put32Big(Out, Adler32(Data));
    return Out;
}

std::string Png(std::string_view Rgba, uint32_t Width, uint32_t Height) {
    const size_t Row = size_t(Width) * 4;
    // Each row with the filter that leaves the smallest sum of bytes taken as signed: the usual
    // guess at what compresses best.
    std::string Filtered;
    std::string Prior(Row, '\0'), Try[5];
    for (uint32_t Y = 0; Y < Height; ++Y) {
        const std::string_view Cur = Rgba.substr(Y * Row, Row);
        for (auto& T : Try) T.assign(Row, '\0');
        for (size_t I = 0; I < Row; ++I) {
            const int X = static_cast<unsigned char>(Cur[I]);
            const int A = I >= 4 ? static_cast<unsigned char>(Cur[I - 4]) : 0;
            const int B = static_cast<unsigned char>(Prior[I]);
            const int C = I >= 4 ? static_cast<unsigned char>(Prior[I - 4]) : 0;
            const int P = A + B - C, Pa = std::abs(P - A), Pb = std::abs(P - B), Pc = std::abs(P - C);
            const int Paeth = Pa <= Pb && Pa <= Pc ? A : Pb <= Pc ? B : C;
            Try[0][I] = char(X);
            Try[1][I] = char(X - A);
            Try[2][I] = char(X - B);
            Try[3][I] = char(X - (A + B) / 2);
            Try[4][I] = char(X - Paeth);
        }
        size_t Best = 0;
        uint64_t BestSum = UINT64_MAX;
        for (size_t F = 0; F < 5; ++F) {
            uint64_t Sum = 0;
            for (char V : Try[F])
                Sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<signed char>(V))));
            if (Sum < BestSum) Best = F, BestSum = Sum;
        }
        Filtered += char(Best);
        Filtered += Try[Best];
        Prior.assign(Cur);
    }

    std::string File("\x89PNG\r\n\x1a\n", 8);
    std::string Header;
    Put32Big(Header, Width);
    Put32Big(Header, Height);
    Header +=
        std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    Chunk(File, "IHDR", Header);
    Chunk(File, "IDAT", Zlib(Filtered));
    Chunk(File, "IEND", {});
    return File;
}

}  // namespace mkico

#include "net/http/UUEncoder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int LineBytes = 45;
// Input is read in blocks of whole lines, so only the stream's last line can be short.
constexpr int64_t BlockBytes = LineBytes * 1456;

constexpr char MimeTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the lines for Len bytes (a whole number of lines, or the stream's last part).
char* EncodeBlock(const char* Table, bool Uu, const unsigned char* In, int64_t Len, char* Out) {
    while (Len > 0) {
        const int N = static_cast<int>(std::min<int64_t>(Len, LineBytes));
        const unsigned char* P = In;
        if (Uu) *Out++ = Table[N];
        int Left = N;
        for (; Left >= 3; Left -= 3, P += 3) {
            *Out++ = Table[P[0] >> 2];
            *Out++ = Table[((P[0] << 4) | (P[1] >> 4)) & 0x3F];
            *Out++ = Table[((P[1] << 2) | (P[2] >> 6)) & 0x3F];
            *Out++ = Table[P[2] & 0x3F];
        }
        if (Left == 1) {
            *Out++ = Table[P[0] >> 2];
            *Out++ = Table[(P[0] << 4) & 0x30];
            if (!Uu) {
                *Out++ = '=';
                *Out++ = '=';
            }
        } else if (Left == 2) {
            *Out++ = Table[P[0] >> 2];
            *Out++ = Table[((P[0] << 4) & 0x30) | (P[1] >> 4)];
            *Out++ = Table[(P[1] << 2) & 0x3C];
            if (!Uu) *Out++ = '=';
        }
        *Out++ = '\r';
        *Out++ = '\n';
        In += N;
        Len -= N;
    }
    return Out;
}

}  // namespace

TUUProcessor::TUUProcessor(TComponent* AOwner) : TComponent(AOwner) {
    Method = uuMime;
}

void TUUProcessor::Encode() {
    if (InputStream == nullptr || OutputStream == nullptr)
        throw Exception("Encode needs both an input and an output stream");
    // Writing into the stream being read would overwrite bytes not yet encoded.
    if (InputStream == OutputStream) throw Exception("Encode cannot write into its input stream");
    InputStream->SetPosition(0);
    if (OnBeginEncode) OnBeginEncode(this);
    try {
        EncodeLines();
    } catch (...) {
        OutputStream->SetPosition(0);
        if (OnEndEncode) OnEndEncode(this);
        throw;
    }
    OutputStream->SetPosition(0);
    if (OnEndEncode) OnEndEncode(this);
}

void TUUProcessor::EncodeLines() {
    const bool Uu = Method == uuCode;
    if (Uu) {
        EncodeTable[0] = '`';
        for (int V = 1; V < 64; ++V) EncodeTable[V] = static_cast<char>(32 + V);
    } else {
        std::copy_n(MimeTable, 64, EncodeTable);
    }

    // The size is taken once, so a stream that grows while it is read cannot keep this going.
    int64_t Remaining = InputStream->Size() - InputStream->Position();
    std::vector<unsigned char> In;
    std::string Out;
    if (Remaining > 0) {
        const int64_t Block = std::min(Remaining, BlockBytes);
        In.resize(static_cast<size_t>(Block));
        const int64_t Lines = (Block + LineBytes - 1) / LineBytes;
        Out.resize(static_cast<size_t>(Lines * (1 + 60 + 2)));
    }
    while (Remaining > 0) {
        const int64_t Want = std::min(Remaining, BlockBytes);
        int64_t Got = 0;
        while (Got < Want) {
            const int64_t N = InputStream->Read(In.data() + Got, Want - Got);
            // No bytes before the end would repeat for ever; a count out of range is no better.
            if (N <= 0 || N > Want - Got) throw EReadError("Stream read error");
            Got += N;
        }
        const char* End = EncodeBlock(EncodeTable, Uu, In.data(), Got, Out.data());
        OutputStream->WriteBuffer(Out.data(), End - Out.data());
        Remaining -= Got;
    }
    if (Uu) {
        const char Closing[] = {EncodeTable[0], '\r', '\n'};
        OutputStream->WriteBuffer(Closing, sizeof Closing);
    }
}

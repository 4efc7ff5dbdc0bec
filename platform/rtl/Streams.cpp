// The portable half of the streams: the file stream's loops over one read or write of the
// platform (posix/, win/) and its seek, and the memory stream.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/rtl/Rtl.h"
#include "platform/rtl/internal/Seam.h"

// ---- streams --------------------------------------------------------------

namespace {
// The most one system call moves: it fits every platform's count type.
constexpr int64_t MaxFileChunk = int64_t(1) << 30;
}  // namespace

// Loops because one system call may return fewer bytes than asked. A result below Count means the
// end of the file or an error after some bytes; a Count of zero or less returns 0 without a call.
int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    int64_t Done = 0;
    char* P = static_cast<char*>(Buffer);
    while (Done < Count) {
        const int64_t N =
            ReadSome(FHandle, P + Done, static_cast<size_t>(std::min(Count - Done, MaxFileChunk)));
        if (N < 0) {
            // Bytes already delivered have moved the file position, so they are reported rather
            // than lost behind an exception.
            if (Done > 0) break;
            throw EReadError("Stream read error");
        }
        if (N == 0) break;
        Done += N;
    }
    return Done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    int64_t Done = 0;
    const char* P = static_cast<const char*>(Buffer);
    while (Done < Count) {
        const int64_t N =
            WriteSome(FHandle, P + Done, static_cast<size_t>(std::min(Count - Done, MaxFileChunk)));
        if (N <= 0) break;  // the short count makes WriteBuffer raise
        Done += N;
    }
    return Done;
}

int64_t TFileStream::Seek(int64_t Offset, int Origin) {
    // SeekTo uses Origin as an index into a three-entry table, so the range must be checked first.
    if (Origin < 0 || Origin > 2) throw EStreamError("Invalid stream operation");
    const int64_t At = SeekTo(FHandle, Offset, Origin);
    if (At < 0) throw EStreamError("Stream seek error");
    return At;
}

// Measures by seeking to the end and back, so the position moves during the call and the stream
// must be seekable.
int64_t TStream::Size() {
    const int64_t Pos = Seek(0, 1);
    const int64_t End = Seek(0, 2);
    Seek(Pos, 0);
    return End;
}

// All or an exception: a short read throws, yet the bytes it did get stay consumed. A negative
// Count throws too, since Read answers it with 0.
void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

// ---- memory stream --------------------------------------------------------

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    const int64_t Size = static_cast<int64_t>(FData.size());
    // Seek may leave the position beyond the end; that reads as end of data.
    if (Count <= 0 || FPosition < 0 || FPosition >= Size) return 0;
    const int64_t N = std::min(Count, Size - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0 || FPosition < 0) return 0;
    // Tested by subtraction, since FPosition + Count itself could overflow.
    if (FPosition > std::numeric_limits<int64_t>::max() - Count) return 0;
    const int64_t End = FPosition + Count;
    try {
        // Writing past the end fills the gap: with 10 bytes held and the position at 15, writing 5
        // gives 20, bytes 10 to 14 being zero. Buffer must not point into FData, which may move
        // here.
        if (End > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(End));
    } catch (const std::bad_alloc&) {
        return 0;  // WriteBuffer turns this into "Stream write error"
    } catch (const std::length_error&) {
        return 0;
    }
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = End;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, int Origin) {
    int64_t Base = 0;
    switch (Origin) {
        case 0:
            Base = 0;
            break;
        case 1:
            Base = FPosition;
            break;
        case 2:
            Base = static_cast<int64_t>(FData.size());
            break;
        default:
            throw EStreamError("Invalid stream operation");
    }
    int64_t Pos = 0;
    // FPosition changes only after both checks, so a failed seek leaves it alone. With 10 bytes,
    // Offset -3 from Origin 2 gives 7.
    if (__builtin_add_overflow(Base, Offset, &Pos) || Pos < 0) throw EStreamError("Stream seek error");
    FPosition = Pos;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Stream set size error");
    try {
        FData.resize(static_cast<size_t>(NewSize));
    } catch (const std::exception&) {
        throw EStreamError("Out of memory while expanding memory stream");
    }
    // Shrinking pulls the position back to the new end; growing leaves it.
    if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
    FData.clear();
    // clear alone keeps the capacity; this asks for the memory back.
    FData.shrink_to_fit();
    FPosition = 0;
}

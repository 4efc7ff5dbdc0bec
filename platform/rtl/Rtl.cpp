// The portable half of the runtime: exceptions, components, string lists, memory streams
// and text helpers. The file system, the locale and the command line live in posix/ and win/.
#include "platform/rtl/Rtl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

ERangeError::ERangeError() : Exception("Range check error") {}

// ---- component base -------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
    // Ownership starts here: the owner deletes this object in its own destructor unless it is
    // deleted earlier.
    if (AOwner) AOwner->InsertComponent(this);
}

// Children go first, then the tie to the owner is cut, so the owner's list never holds a pointer
// to a freed component.
TComponent::~TComponent() {
    Destroying();
    // Newest first; each child is detached before it is freed so it does not look for us.
    while (!FComponents.empty()) {
        TComponent* C = FComponents.back();
        // The entry goes before the delete. The loop keeps no iterator, so children that remove or
        // free each other meanwhile do no harm to it.
        FComponents.pop_back();
        C->FOwner = nullptr;
        delete C;
    }
    if (FOwner) FOwner->RemoveComponent(this);
}

// Both ends are checked before the cast, as a negative index would turn into a huge size_t.
TComponent* TComponent::Components(int Index) const {
    if (Index < 0 || Index >= ComponentCount())
        throw EListError(Format("List index out of bounds (%d)", Index));
    return FComponents[static_cast<size_t>(Index)];
}

void TComponent::SetDesigning(bool Value) {
    if (Value)
        FState |= unsigned(TComponentStateFlag::csDesigning);
    else
        FState &= ~unsigned(TComponentStateFlag::csDesigning);
}

// Keeps the order of creation, which the destructor walks backwards. C must not be owned already:
// no other list is updated here.
void TComponent::InsertComponent(TComponent* C) {
    FComponents.push_back(C);
    C->FOwner = this;
}

// A linear search by pointer. A component that is not in the list only has its FOwner cleared.
void TComponent::RemoveComponent(TComponent* C) {
    auto It = std::find(FComponents.begin(), FComponents.end(), C);
    if (It != FComponents.end()) FComponents.erase(It);
    C->FOwner = nullptr;
}

// ---- string list ----------------------------------------------------------

namespace {
[[noreturn]] void ListIndexError(int Index) {
    throw EStringListError(Format("List index out of bounds (%d)", Index));
}
[[noreturn]] void SortedListError() {
    throw EStringListError("Operation not allowed on sorted list");
}
}  // namespace

std::string TStringList::Get(int Index) const {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    return FList[static_cast<size_t>(Index)];
}

void TStringList::Put(int Index, const std::string& S) {
    // Refused for every index while sorted, before the range check, because Find needs the order
    // intact.
    if (FSorted) SortedListError();
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    FList[static_cast<size_t>(Index)] = S;
}

// Unsorted lists append and ignore Duplicates. Sorted ones ask Find for the place, and the
// returned index may lie anywhere.
int TStringList::Add(const std::string& S) {
    if (!FSorted) {
        FList.push_back(S);
        return Count() - 1;
    }
    int Index = 0;
    if (Find(S, Index)) {
        // The string already there stays as it is, even if it differs from S in a way
        // CompareStrings does not see.
        if (Duplicates == dupIgnore) return Index;
        if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
    }
    // Also reached with a duplicate when the setting is neither dupIgnore nor dupError; S then
    // lands in front of its equals.
    FList.insert(FList.begin() + Index, S);
    return Index;
}

void TStringList::Insert(int Index, const std::string& S) {
    if (FSorted) SortedListError();
    // One past the last string is a valid place here, unlike in Get, Put and Delete.
    if (Index < 0 || Index > Count()) ListIndexError(Index);
    FList.insert(FList.begin() + Index, S);
}

// Needs no check of FSorted: removal cannot disturb the order.
void TStringList::Delete(int Index) {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    FList.erase(FList.begin() + Index);
}

void TStringList::Clear() {
    FList.clear();
}

// Sorted and unsorted lists agree on what is equal, since both ways use CompareStrings; only the
// cost differs.
int TStringList::IndexOf(const std::string& S) const {
    if (FSorted) {
        int Index = 0;
        return Find(S, Index) ? Index : -1;
    }
    for (int I = 0; I < Count(); ++I)
        if (CompareStrings(FList[static_cast<size_t>(I)], S) == 0) return I;
    return -1;
}

// Every line ends in CR LF, the last one too, so SetText reads the result back to the same lines
// if none holds a break itself.
std::string TStringList::Text() const {
    size_t Len = 0;
    for (const auto& L : FList) Len += L.size() + 2;
    std::string Out;
    Out.reserve(Len);
    for (const auto& L : FList) {
        Out += L;
        Out += "\r\n";
    }
    return Out;
}

// Accepts CR, LF and CR LF, even mixed. The lines are cut into a list of their own first, and the
// old content goes only after that.
void TStringList::SetText(const std::string& S) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    const size_t N = S.size();
    while (Start < N) {
        size_t End = S.find_first_of("\r\n", Start);
        if (End == std::string::npos) End = N;
        Lines.emplace_back(S, Start, End - Start);
        if (End < N && S[End] == '\r' && End + 1 < N && S[End + 1] == '\n') ++End;  // CR LF is one break
        Start = End + 1;
    }
    Clear();
    if (FSorted) {
        // Added one by one so that each finds its sorted place; the number of lines may shrink
        // under dupIgnore.
        for (const auto& L : Lines) Add(L);
    } else {
        FList = std::move(Lines);
    }
}

void TStringList::SetSorted(bool Value) {
    if (Value == FSorted) return;
    if (Value) {
        // The same comparison as in Find, which the binary search depends on; a stable sort keeps
        // equal strings in their former order.
        std::stable_sort(FList.begin(), FList.end(), [this](const std::string& A, const std::string& B) {
            return CompareStrings(A, B) < 0;
        });
    }
    FSorted = Value;
}

int TStringList::CompareStrings(const std::string& A, const std::string& B) const {
    return AnsiCompareText(A, B);
}

// The list must be sorted by CompareStrings. Without a match Index is where S would go, up to
// Count() for a string greater than all others.
bool TStringList::Find(const std::string& S, int& Index) const {
    // Lower bound, so that with duplicates the first one is found.
    int Lo = 0, Hi = Count() - 1;
    bool Found = false;
    while (Lo <= Hi) {
        const int Mid = Lo + (Hi - Lo) / 2;
        const int C = CompareStrings(FList[static_cast<size_t>(Mid)], S);
        if (C < 0) {
            Lo = Mid + 1;
        } else {
            // Goes on to the left after a match too. In a, b, b, c a search for b hits index 1,
            // then rules out index 0 and ends with Lo at 1.
            Hi = Mid - 1;
            if (C == 0) Found = true;
        }
    }
    Index = Lo;
    return Found;
}

// ---- streams --------------------------------------------------------------

namespace {
// The most one system call moves: it fits every platform's count type.
constexpr int64_t MaxFileChunk = int64_t(1) << 30;
}  // namespace

// Repeats partial reads until Count bytes are in or the file ends, so a short result means the end
// or an error after some data.
int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    int64_t Done = 0;
    char* P = static_cast<char*>(Buffer);
    while (Done < Count) {
        const int64_t N =
            ReadSome(FHandle, P + Done, static_cast<size_t>(std::min(Count - Done, MaxFileChunk)));
        if (N < 0) {
            // What was read is still handed over; the exception is kept for a failure with no data
            // at all.
            if (Done > 0) break;
            throw EReadError("Stream read error");
        }
        if (N == 0) break;
        Done += N;
    }
    return Done;
}

// Does not throw by itself: a full disk shows as a result below Count, which callers of Write must
// check.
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

// Finds the end by seeking there and back. The position is restored, but a stream that cannot seek
// cannot answer.
int64_t TStream::Size() {
    const int64_t Pos = Seek(0, 1);
    const int64_t End = Seek(0, 2);
    Seek(Pos, 0);
    return End;
}

// All or nothing for the caller, though bytes read before a shortfall are already in Buffer. With
// Count 0 the stream is not touched.
void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

// ---- the replacing stream and its fresh file -------------------------------

std::string FreshNameBeside(const std::string& FileName, unsigned Try) {
    static std::atomic<uint64_t> Counter{0};
    // Process, call and try are put in different bits, so names differ across processes and
    // repeated calls before the random bits are mixed in.
    uint64_t Bits = (CurrentProcessId() << 32) ^ (Counter++ << 16) ^ Try;
    try {
        std::random_device R;
        Bits ^= (static_cast<uint64_t>(R()) << 32) | R();
    } catch (const std::exception&) {
        // Reached when random_device throws; the time then tells apart runs that got the same
        // process number.
        Bits ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // Gives 16 hexadecimal digits between ".~" and ".part", in the folder of FileName.
    return FileName.substr(0, FolderPartLength(FileName)) +
           Format(".~%016llx.part", static_cast<unsigned long long>(Bits));
}

TFreshFile::TFreshFile(const std::string& FileName, bool Replace, bool Kept)
    : FFileName(FileName), FReplace(Replace), FKept(Kept) {
    // What a killed process left beside FileName goes first.
    if (Kept) SweepStaleFreshFiles(FileName);
    THandle H;
    // The unnamed file is tried first and only for a kept one. The stream then carries FileName
    // for its messages, and FreshName() is empty.
    if (Kept && OpenUnnamedBeside(FileName, H)) {
        FFile = std::make_unique<TFileStream>(H, FileName);
        return;
    }
    // A name taken meanwhile is only tried again, never opened.
    constexpr unsigned Tries = 8;
    for (unsigned Try = 0; Try < Tries && !FFile; ++Try) {
        const std::string Fresh = FreshNameBeside(FileName, Try);
        // A failed try for whatever reason leads to the next name; the loop ends as soon as FFile
        // is set.
        if (OpenFreshNamed(Fresh, Kept, H)) {
            FFreshName = Fresh;
            FFile = std::make_unique<TFileStream>(H, Fresh);
        }
    }
    if (!FFile) CannotCreate();
}

void TFreshFile::CannotCreate() const {
    throw EFCreateError(Format("Cannot create file %s", FFileName.c_str()));
}

TReplacingFileStream::TReplacingFileStream(const std::string& FileName, TFreshFileWatcher* Watcher)
    : FFileName(FileName), FWatcher(Watcher) {
    bool Replace = false;
    // Settled before any file is made, so a refused target leaves nothing behind.
    if (!MayReplace(FileName, Replace)) CannotCreate();
    // A watcher is what makes the fresh file a kept one.
    FFresh = std::make_unique<TFreshFile>(FileName, Replace, Watcher != nullptr);
    if (FWatcher) FWatcher->Created(*this);
}

TReplacingFileStream::~TReplacingFileStream() {
    // Runs before the members are destroyed, so without a Commit the fresh file still exists
    // during this call.
    if (FWatcher) FWatcher->Ended(*this);
}

const std::string& TReplacingFileStream::FreshName() const {
    static const std::string None;
    // Empty both after Commit and while the fresh file has no name.
    return FFresh ? FFresh->FreshName() : None;
}

int64_t TReplacingFileStream::Write(const void* Buffer, int64_t Count) {
    // Order matters: first the check that the stream is open, then Writing before the bytes
    // change, then Written with the count that got through.
    TFileStream& F = File();
    if (FWatcher) FWatcher->Writing(*this);
    const int64_t Done = F.Write(Buffer, Count);
    if (FWatcher) FWatcher->Written(*this, Buffer, Done);
    return Done;
}

int64_t TReplacingFileStream::Seek(int64_t Offset, int Origin) {
    TFileStream& F = File();
    // Asking for the position moves nothing.
    if (FWatcher && !(Offset == 0 && Origin == 1)) FWatcher->Disturbed(*this);
    return F.Seek(Offset, Origin);
}

void TReplacingFileStream::SetSize(int64_t NewSize) {
    TFileStream& F = File();
    if (FWatcher) FWatcher->Disturbed(*this);
    F.SetSize(NewSize);
}

void TReplacingFileStream::Commit() {
    // A second Commit ends here, as the first has emptied FFresh.
    if (!FFresh) CannotCreate();
    // The local pointer owns the file from now on, so a failing rename still destroys it on the
    // way out.
    std::unique_ptr<TFreshFile> Fresh = std::move(FFresh);
    if (FWatcher) {
        FWatcher->Finished(std::move(Fresh));
        return;
    }
    Fresh->CloseAndRename();
}

void TReplacingFileStream::CannotCreate() const {
    throw EFCreateError(Format("Cannot create file %s", FFileName.c_str()));
}

TFileStream& TReplacingFileStream::File() {
    if (!FFresh) throw EStreamError("Invalid stream operation");
    return FFresh->Stream();
}

// A position at or past the end reads nothing and is no error, just like the end of a file.
int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    const int64_t Size = static_cast<int64_t>(FData.size());
    if (Count <= 0 || FPosition < 0 || FPosition >= Size) return 0;
    const int64_t N = std::min(Count, Size - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return N;
}

// Returns Count or 0, never a part. On 0 both data and position are unchanged.
int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0 || FPosition < 0) return 0;
    // Compared by subtraction, because FPosition + Count itself might overflow.
    if (FPosition > std::numeric_limits<int64_t>::max() - Count) return 0;
    const int64_t End = FPosition + Count;
    try {
        // Grows only when needed, so overwriting in the middle keeps the tail. A gap after a seek
        // past the end is filled with zeros: size 4, position 10 and 2 bytes give size 12 with
        // bytes 4 to 9 zero.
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

// Origin is 0 from the start, 1 from the current position, 2 from the end. A place past the end is
// accepted and the data grows only at the next Write.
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
    // Catches both overflow and a place before the start; FPosition is set only afterwards, so a
    // failed seek moves nothing.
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
    // Shrinking pulls the position back to the new end; growing leaves it alone.
    if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
    FData.clear();
    // clear() alone would keep the buffer allocated.
    FData.shrink_to_fit();
    FPosition = 0;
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
    // The sign comes before the base mark: "-$10" is -16, while "$-10" is refused.
    if (I < N && (S[I] == '+' || S[I] == '-')) Negative = S[I++] == '-';
    int Base = 10;
    if (I < N && S[I] == '$') {
        Base = 16;
        ++I;
    } else if (I + 1 < N && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
        Base = 16;
        I += 2;
    }
    // Refuses an empty text, a lone sign and a prefix without digits, such as "0x".
    if (I == N) return false;
    // Accumulate as a negative number so that the most negative value fits.
    int64_t V = 0;
    // "-42" goes 0, -4, -42. A blank after the number fails like any other character that is no
    // digit.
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
        // The text was 9223372036854775808, one more than int64_t holds, and negating V would
        // overflow.
        if (V == std::numeric_limits<int64_t>::min()) return false;
        V = -V;
    }
    if (V < Min || V > Max) return false;
    // Out is written on success only.
    Out = V;
    return true;
}
}  // namespace

int StrToInt(const std::string& S) {
    int64_t V = 0;
    // The range check is made on the 64-bit value, so "$FFFFFFFF" is 4294967295 and throws instead
    // of becoming -1.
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
    // Out-of-range requests are brought to 0 or 18 rather than refused.
    Digits = std::clamp(Digits, 0, 18);
    if (std::isnan(Value)) return "NAN";
    if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";

    // First round to 15 significant digits, as the class library does, then round that
    // decimal text half away from zero to the wanted decimals. Rounding the binary value
    // directly would turn 0.125 into 0.12.
    char Buf[64];
    // Works on the absolute value; the sign is put back at the end, which makes the rounding
    // symmetric about zero.
    std::snprintf(Buf, sizeof Buf, "%.*e", Precision - 1, std::fabs(Value));
    // Buf: d.dddddddddddddde[+-]xx
    std::string Mant;
    // Skips the point at Buf[1], leaving 15 bare digits: 0.125 gives "125000000000000" with Exp
    // -1.
    Mant += Buf[0];
    Mant.append(Buf + 2, Precision - 1);
    int Exp = std::atoi(std::strchr(Buf, 'e') + 1);
    // Minus zero counts as plain zero.
    const bool Negative = std::signbit(Value) && Value != 0.0;

    // From 1e15 on Digits no longer counts: 1e15 comes out as "1.00000000000000E+15".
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
    // For 0.125 with two decimals IntDigits is 0 and Keep is 2: "12" stays, the next digit 5
    // rounds it up to "13", and the result is "0.13".
    const int Keep = IntDigits + Digits;  // digits of Mant that stay
    std::string Kept;                     // the rounded digits, IntDigits + Digits of them
    // The first digit lies more than one place behind the last wanted decimal, so it cannot round
    // up: 0.0001 with two decimals is "0.00".
    if (Keep < 0) {
        Kept = std::string(static_cast<size_t>(std::max(0, IntDigits) + Digits), '0');
    } else {
        std::string Work = Mant;
        if (Keep < Precision) {
            // Keep may be 0, when the first digit alone decides: 0.005 with two decimals keeps no
            // digit, rounds up to "1" and ends as "0.01".
            const bool Up = Work[static_cast<size_t>(Keep)] >= '5';
            Work.resize(static_cast<size_t>(Keep));
            if (Up) {
                // Carries through trailing nines. 9.995 with two decimals has "999" turn to "000",
                // gets a 1 in front, and becomes "10.00".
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
            // More decimals are wanted than the 15 digits hold, so the rest is zeros and not
            // digits of the binary value.
            Work.append(static_cast<size_t>(Keep - Precision), '0');
        }
        Kept = Work;
    }
    // Kept holds (integer digits) + Digits digits, possibly fewer integer digits when < 1.
    std::string IntPart, FracPart;
    // The split counts from the right, so a digit gained by the carry falls to the integer part
    // without further care.
    if (static_cast<int>(Kept.size()) > Digits) {
        IntPart = Kept.substr(0, Kept.size() - static_cast<size_t>(Digits));
        FracPart = Kept.substr(Kept.size() - static_cast<size_t>(Digits));
    } else {
        IntPart = "0";
        // Values below 1 may have lost leading zeros: "1" with two decimals is padded to "01".
        FracPart = std::string(static_cast<size_t>(Digits) - Kept.size(), '0') + Kept;
    }
    size_t Z = 0;
    while (Z + 1 < IntPart.size() && IntPart[Z] == '0') ++Z;
    IntPart.erase(0, Z);
    std::string S;
    // A small negative value that rounds to nothing prints as "0.00", without a minus sign.
    const bool AllZero = IntPart == "0" && FracPart.find_first_not_of('0') == std::string::npos;
    if (Negative && !AllZero) S += '-';
    S += IntPart;
    if (Digits > 0) {
        S += '.';
        S += FracPart;
    }
    return S;
}

// Arguments must fit the printf format, so strings are passed with c_str(). An encoding error
// gives an empty string.
std::string Format(const char* Fmt, ...) {
    va_list Args;
    va_start(Args, Fmt);
    va_list Copy;
    // The first vsnprintf uses Args up; a second pass over the arguments needs a copy taken
    // beforehand.
    va_copy(Copy, Args);
    char Small[256];
    const int N = std::vsnprintf(Small, sizeof Small, Fmt, Args);
    va_end(Args);
    std::string Out;
    if (N < 0) {
        va_end(Copy);
        return Out;
    }
    // N leaves out the closing zero, so 255 characters are the most that fit in Small; at 256 the
    // text is cut and must be printed again.
    if (static_cast<size_t>(N) < sizeof Small) {
        Out.assign(Small, static_cast<size_t>(N));
    } else {
        // One more for the closing zero vsnprintf writes, cut off again afterwards.
        Out.resize(static_cast<size_t>(N) + 1);
        std::vsnprintf(Out.data(), Out.size(), Fmt, Copy);
        Out.resize(static_cast<size_t>(N));
    }
    va_end(Copy);
    return Out;
}

// ---- the command line -----------------------------------------------------

std::string CommandLineRemainder(const std::string& CommandLine) {
    // Drops the program's name, quoted or not, and hands on the rest with its quotes and inner
    // blanks unchanged.
    const std::string& S = CommandLine;
    size_t I = 0;
    auto Blank = [&](size_t At) { return At < S.size() && (S[At] == ' ' || S[At] == '\t'); };
    while (Blank(I)) ++I;
    char End = ' ';
    if (I < S.size() && S[I] == '"') {
        End = '"';
        ++I;
    }
    while (I < S.size() && S[I] != End && S[I] != '\t') ++I;
    // Steps over the closing quote; when the text ended before one, there is nothing to skip and
    // the result is empty.
    if (I < S.size() && S[I] == '"') ++I;
    while (Blank(I)) ++I;
    return S.substr(I);
}

// Rebuilds a remainder from arguments already split, so runs of blanks between them come back as
// one space.
std::string ArgumentsRemainder(int Argc, const char* const* Argv) {
    std::string Result;
    for (int I = 1; I < Argc; ++I) {
        if (I > 1) Result += ' ';
        Result += Argv[I];
    }
    return Result;
}

// The second quote has to be the last character, which proves that a single pair encloses the
// text. Two quoted arguments side by side are returned unchanged, as is a lone quote.
std::string UnquotedRemainder(const std::string& Remainder) {
    if (Remainder.size() >= 2 && Remainder.front() == '"' && Remainder.back() == '"' &&
        Remainder.find('"', 1) == Remainder.size() - 1)
        return Remainder.substr(1, Remainder.size() - 2);
    return Remainder;
}

// The POSIX half of the runtime: the locale's text comparison, file streams, file helpers and
// the command line.
#include "platform/rtl/Rtl.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

// ---- comparison -----------------------------------------------------------

namespace {
// Decodes with the current LC_CTYPE; false for bytes that are not valid text there.
bool Widen(const std::string& S, std::wstring& Out) {
    if (S.find('\0') != std::string::npos) return false;
    std::mbstate_t State{};
    const char* Src = S.c_str();
    const size_t Len = std::mbsrtowcs(nullptr, &Src, 0, &State);
    if (Len == static_cast<size_t>(-1)) return false;
    Out.assign(Len, L'\0');
    State = std::mbstate_t{};
    Src = S.c_str();
    std::mbsrtowcs(Out.data(), &Src, Len, &State);
    for (auto& C : Out) C = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(C)));
    return true;
}

int ByteCompareFolded(const std::string& A, const std::string& B) {
    const size_t N = std::min(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        unsigned char X = static_cast<unsigned char>(A[I]), Y = static_cast<unsigned char>(B[I]);
        if (X >= 'A' && X <= 'Z') X = static_cast<unsigned char>(X + 32);
        if (Y >= 'A' && Y <= 'Z') Y = static_cast<unsigned char>(Y + 32);
        if (X != Y) return X < Y ? -1 : 1;
    }
    return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}
}  // namespace

// The user's locale is the process's C locale (LC_CTYPE for case folding, LC_COLLATE for the
// order), which the program sets from the environment at start-up with setlocale(LC_ALL, "").
// Both texts are case-folded character by character and then collated with wcscoll. Texts
// that are not valid in the locale's encoding fall back to a byte order with ASCII folding.
int AnsiCompareText(const std::string& A, const std::string& B) {
    std::wstring WA, WB;
    if (Widen(A, WA) && Widen(B, WB)) {
        const int C = std::wcscoll(WA.c_str(), WB.c_str());
        if (C != 0) return C < 0 ? -1 : 1;
        // Collation may call different texts equal; case-folded identity decides then.
        const int W = WA.compare(WB);
        return W == 0 ? 0 : (W < 0 ? -1 : 1);
    }
    return ByteCompareFolded(A, B);
}

// ---- file stream ----------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, unsigned Mode) : FFileName(FileName) {
    const bool CreateNew = (Mode & fmCreateNew) != 0;
    const bool Create = CreateNew || (Mode & fmCreate) == fmCreate;
    int Flags = O_CLOEXEC;
    unsigned Share = fmShareCompat;
    if (CreateNew) {
        // O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so.
        Flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    } else if (Create) {
        Flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (Mode & 3) {
            case fmOpenWrite:
                Flags |= O_WRONLY;
                break;
            case fmOpenReadWrite:
                Flags |= O_RDWR;
                break;
            default:
                Flags |= O_RDONLY;
                break;
        }
        Share = Mode & 0xF0;
    }
    do {
        FHandle = ::open(FileName.c_str(), Flags, 0666);
    } while (FHandle < 0 && errno == EINTR);
    const char* Fail = Create ? "Cannot create file %s" : "Cannot open file %s";
    if (FHandle < 0) {
        if (Create) throw EFCreateError(Format(Fail, FileName.c_str()));
        throw EFOpenError(Format(Fail, FileName.c_str()));
    }
    // A folder opens read-only on POSIX; it is no file, though.
    struct stat St {};
    bool Ok = ::fstat(FHandle, &St) == 0 && !S_ISDIR(St.st_mode);
    if (Ok && (Share == fmShareExclusive || Share == fmShareDenyRead))
        Ok = ::flock(FHandle, LOCK_EX | LOCK_NB) == 0;
    else if (Ok && Share == fmShareDenyWrite)
        Ok = ::flock(FHandle, LOCK_SH | LOCK_NB) == 0;
    if (!Ok) {
        ::close(FHandle);
        FHandle = -1;
        throw EFOpenError(Format("Cannot open file %s", FileName.c_str()));
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    int64_t Done = 0;
    char* P = static_cast<char*>(Buffer);
    while (Done < Count) {
        const size_t Chunk = static_cast<size_t>(std::min<int64_t>(Count - Done, 1 << 30));
        const ssize_t N = ::read(FHandle, P + Done, Chunk);
        if (N < 0) {
            if (errno == EINTR) continue;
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
        const size_t Chunk = static_cast<size_t>(std::min<int64_t>(Count - Done, 1 << 30));
        const ssize_t N = ::write(FHandle, P + Done, Chunk);
        if (N < 0) {
            if (errno == EINTR) continue;
            break;  // the short count makes WriteBuffer raise
        }
        if (N == 0) break;
        Done += N;
    }
    return Done;
}

int64_t TFileStream::Seek(int64_t Offset, int Origin) {
    int Whence;
    switch (Origin) {
        case 0:
            Whence = SEEK_SET;
            break;
        case 1:
            Whence = SEEK_CUR;
            break;
        case 2:
            Whence = SEEK_END;
            break;
        default:
            throw EStreamError("Invalid stream operation");
    }
    const off_t R = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
    if (R < 0) throw EStreamError("Stream seek error");
    return static_cast<int64_t>(R);
}

void TFileStream::SetSize(int64_t NewSize) {
    const int64_t Pos = Position();
    if (NewSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EStreamError("Stream set size error");
    if (Pos > NewSize) Seek(NewSize, 0);
}

// ---- replacing file stream ------------------------------------------------

namespace {
// Renames From to To only when nothing is at To; never replaces or follows what is there.
bool RenameNoReplace(const std::string& From, const std::string& To) {
    if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails just the same on anything at To.
    if (::link(From.c_str(), To.c_str()) != 0) return false;
    ::unlink(From.c_str());
    return true;
}
}  // namespace

uint64_t CurrentProcessId() {
    return static_cast<uint64_t>(::getpid());
}

size_t FolderPartLength(const std::string& FileName) {
    const size_t Slash = FileName.rfind('/');
    return Slash == std::string::npos ? 0 : Slash + 1;
}

TReplacingFileStream::TReplacingFileStream(const std::string& FileName) : FFileName(FileName) {
    if (FileName.empty() || FileName.back() == '/') CannotCreate();
    struct stat St {};
    if (::lstat(FileName.c_str(), &St) == 0) {
        // Only a plain file is replaced. A link was planted by someone (the caller could not
        // mean to write where it points); a folder or a device is nothing to take the place of.
        if (!S_ISREG(St.st_mode)) CannotCreate();
        FReplace = true;
    } else if (errno != ENOENT) {
        CannotCreate();
    }
    CreateFresh();
}

TReplacingFileStream::~TReplacingFileStream() {
    NotifyEnded();
    FFile.reset();
    if (!FFreshName.empty()) ::unlink(FFreshName.c_str());
}

void TReplacingFileStream::Commit() {
    if (!FFile) CannotCreate();
    FFile.reset();
    const bool Done = FReplace ? ::rename(FFreshName.c_str(), FFileName.c_str()) == 0
                               : RenameNoReplace(FFreshName, FFileName);
    if (!Done) {
        ::unlink(FFreshName.c_str());
        FFreshName.clear();
        CannotCreate();
    }
    FFreshName.clear();
    NotifyCommitted();
}

// ---- file helpers ---------------------------------------------------------

bool FileExists(const std::string& FileName) {
    struct stat St {};
    if (FileName.empty() || ::lstat(FileName.c_str(), &St) != 0) return false;
    if (!S_ISLNK(St.st_mode)) return !S_ISDIR(St.st_mode);
    // The entry itself counts, as the directory search finds it: a link to a folder is a
    // folder, a dangling one a file. Otherwise a file created under the name would be
    // created wherever the dangling link points.
    return ::stat(FileName.c_str(), &St) != 0 || !S_ISDIR(St.st_mode);
}

bool DeleteFile(const std::string& FileName) {
    struct stat St {};
    // A folder is no file: refuse it rather than report what unlink would do with it.
    if (FileName.empty() || ::lstat(FileName.c_str(), &St) != 0 || S_ISDIR(St.st_mode)) return false;
    return ::unlink(FileName.c_str()) == 0;
}

// ---- the command line -----------------------------------------------------

std::string ProcessCommandLineRemainder(int Argc, const char* const* Argv) {
    return ArgumentsRemainder(Argc, Argv);
}

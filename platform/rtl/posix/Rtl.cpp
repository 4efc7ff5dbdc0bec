// The POSIX half of the runtime: the locale's text comparison, file streams, file helpers and
// the command line.
#include "platform/rtl/Rtl.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/internal/Seam.h"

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
}  // namespace

// The user's locale is the process's C locale as it stands (LC_CTYPE for case folding,
// LC_COLLATE for the order): the program calls no setlocale, so it is "C", where only ASCII
// letters fold, unless the embedding code sets one. Both texts are case-folded character by
// character and then collated with wcscoll.
bool CompareInLocale(const std::string& A, const std::string& B, int& Order) {
    std::wstring WA, WB;
    if (!Widen(A, WA) || !Widen(B, WB)) return false;
    const int C = std::wcscoll(WA.c_str(), WB.c_str());
    // Collation may call different texts equal; case-folded identity decides then.
    const int W = C != 0 ? C : WA.compare(WB);
    Order = W == 0 ? 0 : (W < 0 ? -1 : 1);
    return true;
}

// ---- file stream ----------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, unsigned Mode) : FFileName(FileName) {
    const bool Create = (Mode & fmCreate) == fmCreate;
    int Flags = O_CLOEXEC;
    unsigned Share = fmShareCompat;
    if (Create) {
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

int64_t ReadSome(THandle Handle, void* Buffer, size_t Count) {
    for (;;) {
        const ssize_t N = ::read(Handle, Buffer, Count);
        if (N >= 0 || errno != EINTR) return N;
    }
}

int64_t WriteSome(THandle Handle, const void* Buffer, size_t Count) {
    for (;;) {
        const ssize_t N = ::write(Handle, Buffer, Count);
        if (N >= 0 || errno != EINTR) return N;
    }
}

int64_t SeekTo(THandle Handle, int64_t Offset, int Origin) {
    static constexpr int Whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return ::lseek(Handle, static_cast<off_t>(Offset), Whence[Origin]);
}

void TFileStream::SetSize(int64_t NewSize) {
    const int64_t Pos = Position();
    if (NewSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EStreamError("Stream set size error");
    if (Pos > NewSize) Seek(NewSize, 0);
}

// ---- the fresh file -------------------------------------------------------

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

// Gives the open file Fd the name To, failing on anything at To.
bool LinkOpenFile(int Fd, const std::string& To) {
    if (::linkat(Fd, "", AT_FDCWD, To.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Without the capability AT_EMPTY_PATH asks for, the descriptor's entry in /proc does the same.
    if (errno != ENOENT && errno != EPERM) return false;
    const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
    return ::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, To.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Name is the very file open as Fd.
bool NameHolds(const std::string& Name, int Fd) {
    struct stat A {
    }, B{};
    return ::lstat(Name.c_str(), &A) == 0 && ::fstat(Fd, &B) == 0 && A.st_dev == B.st_dev &&
           A.st_ino == B.st_ino;
}

// The folder part of FileName, for calls that take a folder.
std::string FolderOf(const std::string& FileName) {
    const size_t N = FolderPartLength(FileName);
    return N == 0 ? std::string(".") : FileName.substr(0, N);
}

bool IsFreshName(const char* Name) {
    const size_t N = std::strlen(Name);
    if (N != 2 + 16 + 5 || std::strncmp(Name, ".~", 2) != 0 || std::strcmp(Name + 18, ".part") != 0)
        return false;
    for (size_t I = 2; I < 18; ++I)
        if (!std::isxdigit(static_cast<unsigned char>(Name[I]))) return false;
    return true;
}

// No group or world write, whatever the umask: the umask can only take bits away from these.
constexpr mode_t FreshMode = 0644;
}  // namespace

uint64_t CurrentProcessId() {
    return static_cast<uint64_t>(::getpid());
}

size_t FolderPartLength(const std::string& FileName) {
    const size_t Slash = FileName.rfind('/');
    return Slash == std::string::npos ? 0 : Slash + 1;
}

bool MayReplace(const std::string& FileName, bool& Replace) {
    Replace = false;
    if (FileName.empty() || FileName.back() == '/') return false;
    struct stat St {};
    if (::lstat(FileName.c_str(), &St) == 0) {
        // Only a plain file is replaced. A link was planted by someone (the caller could not
        // mean to write where it points); a folder or a device is nothing to take the place of.
        if (!S_ISREG(St.st_mode)) return false;
        Replace = true;
        return true;
    }
    return errno == ENOENT;
}

bool OpenUnnamedBeside(const std::string& FileName, THandle& Handle) {
    int Fd;
    do {
        Fd = ::open(FolderOf(FileName).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, FreshMode);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return false;  // a file system without unnamed files, or no such folder
    // Held while open: should it get a fresh name on its way to FileName, no sweep takes it.
    ::flock(Fd, LOCK_EX | LOCK_NB);
    Handle = Fd;
    return true;
}

bool OpenFreshNamed(const std::string& Name, bool, THandle& Handle) {
    int Fd;
    // O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so.
    do {
        Fd = ::open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FreshMode);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return false;
    // In use for as long as it is open: the sweep leaves it alone.
    ::flock(Fd, LOCK_EX | LOCK_NB);
    Handle = Fd;
    return true;
}

void SweepStaleFreshFiles(const std::string& FileName) {
    const std::string Folder = FolderOf(FileName);
    const std::unique_ptr<DIR, int (*)(DIR*)> D(::opendir(Folder.c_str()), ::closedir);
    if (!D) return;
    const uid_t Me = ::geteuid();
    while (const dirent* E = ::readdir(D.get())) {
        if (!IsFreshName(E->d_name)) continue;
        const std::string Name = FileName.substr(0, FolderPartLength(FileName)) + E->d_name;
        const int Fd = ::open(Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (Fd < 0) continue;
        struct stat St {};
        // Ours, and no process holds it open: a killed process left it.
        if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == Me &&
            ::flock(Fd, LOCK_EX | LOCK_NB) == 0 && NameHolds(Name, Fd))
            ::unlink(Name.c_str());
        ::close(Fd);
    }
}

TFreshFile::~TFreshFile() {
    if (!FNamed && !FFreshName.empty() && FFile && NameHolds(FFreshName, FFile->Handle()))
        ::unlink(FFreshName.c_str());
    FFile.reset();
}

void TFreshFile::Name() {
    if (FNamed || !FFile) CannotCreate();
    const int Fd = FFile->Handle();
    if (!FReplace) {
        if (!LinkOpenFile(Fd, FFileName)) CannotCreate();
    } else {
        // Linked in beside, then renamed over the plain file: FileName is never without a file.
        std::string Beside;
        for (unsigned Try = 0; Try < FreshNameTries && Beside.empty(); ++Try) {
            const std::string Name = FreshNameBeside(FFileName, Try);
            if (LinkOpenFile(Fd, Name)) Beside = Name;
        }
        if (Beside.empty()) CannotCreate();
        if (::rename(Beside.c_str(), FFileName.c_str()) != 0) {
            ::unlink(Beside.c_str());
            CannotCreate();
        }
    }
    if (!FFreshName.empty() && NameHolds(FFreshName, Fd)) ::unlink(FFreshName.c_str());
    FFreshName.clear();
    FNamed = true;
}

void TFreshFile::CloseAndRename() {
    if (FNamed || !FFile || FFreshName.empty()) CannotCreate();
    FFile.reset();
    const bool Done = FReplace ? ::rename(FFreshName.c_str(), FFileName.c_str()) == 0
                               : RenameNoReplace(FFreshName, FFileName);
    if (!Done) ::unlink(FFreshName.c_str());
    FFreshName.clear();
    if (!Done) CannotCreate();
    FNamed = true;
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

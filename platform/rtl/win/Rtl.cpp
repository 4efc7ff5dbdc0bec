// The Windows half of the runtime: UTF-8 <-> UTF-16 at the API, the user's collation, file
// streams and file helpers over the W calls, and the command line from GetCommandLineW.
#include "platform/rtl/Rtl.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwctype>
#include <memory>
#include <vector>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/internal/Seam.h"

// ---- UTF-8 <-> UTF-16 -----------------------------------------------------

namespace {
// MultiByteToWideChar counts in int; texts past that are no file name and no caption.
bool FitsInt(size_t Size) {
    return Size <= static_cast<size_t>(INT_MAX);
}
}  // namespace

bool Utf8ToWide(const std::string& Text, std::wstring& Wide) {
    Wide.clear();
    if (Text.empty()) return true;
    if (Text.find('\0') != std::string::npos || !FitsInt(Text.size())) return false;
    const int Size = static_cast<int>(Text.size());
    const int N = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Size, nullptr, 0);
    if (N <= 0) return false;
    Wide.resize(static_cast<size_t>(N));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Size, Wide.data(), N) != N) {
        Wide.clear();
        return false;
    }
    return true;
}

std::wstring Utf8ToWide(const std::string& Text) {
    std::wstring Wide;
    if (Text.empty() || !FitsInt(Text.size())) return Wide;
    const int Size = static_cast<int>(Text.size());
    const int N = MultiByteToWideChar(CP_UTF8, 0, Text.data(), Size, nullptr, 0);
    if (N <= 0) return Wide;
    Wide.resize(static_cast<size_t>(N));
    if (MultiByteToWideChar(CP_UTF8, 0, Text.data(), Size, Wide.data(), N) != N) Wide.clear();
    return Wide;
}

std::string WideToUtf8(const std::wstring& Wide) {
    std::string Text;
    if (Wide.empty() || !FitsInt(Wide.size())) return Text;
    const int Size = static_cast<int>(Wide.size());
    const int N = WideCharToMultiByte(CP_UTF8, 0, Wide.data(), Size, nullptr, 0, nullptr, nullptr);
    if (N <= 0) return Text;
    Text.resize(static_cast<size_t>(N));
    if (WideCharToMultiByte(CP_UTF8, 0, Wide.data(), Size, Text.data(), N, nullptr, nullptr) != N)
        Text.clear();
    return Text;
}

std::string WideToUtf8(const wchar_t* Wide) {
    return Wide ? WideToUtf8(std::wstring(Wide)) : std::string();
}

// ---- comparison -----------------------------------------------------------

namespace {
std::wstring Folded(std::wstring S) {
    if (!S.empty()) CharLowerBuffW(S.data(), static_cast<DWORD>(S.size()));
    return S;
}
}  // namespace

// The user's locale, case-insensitive, as the class library compares on Windows. Collation may
// call different texts equal; their case-folded identity decides then.
bool CompareInLocale(const std::string& A, const std::string& B, int& Order) {
    std::wstring WA, WB;
    if (!Utf8ToWide(A, WA) || !Utf8ToWide(B, WB) || !FitsInt(WA.size()) || !FitsInt(WB.size())) return false;
    const int C = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, WA.data(), static_cast<int>(WA.size()),
                                 WB.data(), static_cast<int>(WB.size()));
    if (C == CSTR_LESS_THAN) {
        Order = -1;
    } else if (C == CSTR_GREATER_THAN) {
        Order = 1;
    } else if (C == CSTR_EQUAL) {
        const int W = Folded(WA).compare(Folded(WB));
        Order = W == 0 ? 0 : (W < 0 ? -1 : 1);
    } else {
        return false;
    }
    return true;
}

// ---- file stream ----------------------------------------------------------

namespace {
// The class library's table: compatibility mode shares nothing, as exclusive does.
DWORD ShareFlags(unsigned Share) {
    switch (Share) {
        case fmShareDenyWrite:
            return FILE_SHARE_READ;
        case fmShareDenyRead:
            return FILE_SHARE_WRITE;
        case fmShareDenyNone:
            return FILE_SHARE_READ | FILE_SHARE_WRITE;
        default:  // fmShareCompat, fmShareExclusive
            return 0;
    }
}
}  // namespace

TFileStream::TFileStream(const std::string& FileName, unsigned Mode) : FFileName(FileName) {
    const bool Create = (Mode & fmCreate) == fmCreate;
    DWORD Access = GENERIC_READ;
    DWORD Share = 0;
    DWORD Disposition = CREATE_ALWAYS;
    if (!Create) {
        switch (Mode & 3) {
            case fmOpenWrite:
                Access = GENERIC_WRITE;
                break;
            case fmOpenReadWrite:
                Access = GENERIC_READ | GENERIC_WRITE;
                break;
            default:
                Access = GENERIC_READ;
                break;
        }
        Share = ShareFlags(Mode & 0xF0);
        Disposition = OPEN_EXISTING;
    } else {
        Access = GENERIC_READ | GENERIC_WRITE;
    }
    std::wstring Wide;
    // No security attributes: the handle is not inherited by programs this one starts. A folder
    // does not open without FILE_FLAG_BACKUP_SEMANTICS, so it is refused as no file.
    if (Utf8ToWide(FileName, Wide) && !Wide.empty())
        FHandle =
            CreateFileW(Wide.c_str(), Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle == INVALID_HANDLE_VALUE) {
        if (Create) throw EFCreateError(Format("Cannot create file %s", FileName.c_str()));
        throw EFOpenError(Format("Cannot open file %s", FileName.c_str()));
    }
}

TFileStream::~TFileStream() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
}

int64_t ReadSome(THandle Handle, void* Buffer, size_t Count) {
    DWORD N = 0;
    if (!ReadFile(Handle, Buffer, static_cast<DWORD>(Count), &N, nullptr)) return -1;
    return N;
}

int64_t WriteSome(THandle Handle, const void* Buffer, size_t Count) {
    DWORD N = 0;
    if (!WriteFile(Handle, Buffer, static_cast<DWORD>(Count), &N, nullptr)) return -1;
    return N;
}

int64_t SeekTo(THandle Handle, int64_t Offset, int Origin) {
    static constexpr DWORD Method[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    LARGE_INTEGER Distance, Result;
    Distance.QuadPart = Offset;
    return SetFilePointerEx(Handle, Distance, &Result, Method[Origin]) ? Result.QuadPart : -1;
}

void TFileStream::SetSize(int64_t NewSize) {
    const int64_t Pos = Position();
    if (NewSize < 0) throw EStreamError("Stream set size error");
    Seek(NewSize, 0);
    if (!SetEndOfFile(FHandle)) {
        Seek(Pos, 0);
        throw EStreamError("Stream set size error");
    }
    Seek(std::min(Pos, NewSize), 0);
}

// ---- the fresh file -------------------------------------------------------

namespace {
// Owners of what the security calls hand out.
struct TCloseHandle {
    void operator()(HANDLE H) const { CloseHandle(H); }
};
struct TLocalFree {
    void operator()(void* P) const { LocalFree(P); }
};
using THandleOwner = std::unique_ptr<void, TCloseHandle>;
template <class T>
using TLocalOwner = std::unique_ptr<T, TLocalFree>;

// Full control for this user, the system and administrators, reading and running for everyone
// else; nothing inherited from the folder, whose entries might let other users write.
bool OwnerOnlyWriteSecurity(std::wstring& Sddl) {
    HANDLE RawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &RawToken)) return false;
    const THandleOwner Token(RawToken);
    DWORD Size = 0;
    GetTokenInformation(Token.get(), TokenUser, nullptr, 0, &Size);
    std::vector<unsigned char> Buffer(Size ? Size : 1);
    wchar_t* RawSid = nullptr;
    const bool Ok = Size != 0 && GetTokenInformation(Token.get(), TokenUser, Buffer.data(), Size, &Size) &&
                    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(Buffer.data())->User.Sid, &RawSid);
    const TLocalOwner<wchar_t> Sid(RawSid);
    if (!Ok) return false;
    Sddl = std::wstring(L"D:P(A;;FA;;;") + Sid.get() + L")(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)";
    return true;
}

bool SetDeleted(HANDLE H, bool Deleted) {
    // FILE_DISPOSITION_INFO, whose one member the DeleteFile macro renamed in the headers.
    struct {
        BOOLEAN Delete;
    } D{static_cast<BOOLEAN>(Deleted ? TRUE : FALSE)};
    static_assert(sizeof D == sizeof(FILE_DISPOSITION_INFO));
    return SetFileInformationByHandle(H, FileDispositionInfo, &D, sizeof D) != 0;
}
}  // namespace

uint64_t CurrentProcessId() {
    return static_cast<uint64_t>(GetCurrentProcessId());
}

size_t FolderPartLength(const std::string& FileName) {
    const size_t Slash = FileName.find_last_of("/\\");
    return Slash == std::string::npos ? 0 : Slash + 1;
}

bool MayReplace(const std::string& FileName, bool& Replace) {
    Replace = false;
    if (FileName.empty() || FileName.back() == '/' || FileName.back() == '\\') return false;
    std::wstring Wide;
    if (!Utf8ToWide(FileName, Wide) || Wide.empty()) return false;
    const DWORD A = GetFileAttributesW(Wide.c_str());
    if (A != INVALID_FILE_ATTRIBUTES) {
        // Only a plain file is replaced: a folder, or a link someone planted, is refused.
        if ((A & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
            return false;
        Replace = true;
        return true;
    }
    const DWORD E = GetLastError();
    return E == ERROR_FILE_NOT_FOUND || E == ERROR_PATH_NOT_FOUND;
}

bool OpenUnnamedBeside(const std::string&, THandle&) {
    return false;  // every file has a name here; a kept one is marked deleted instead
}

bool OpenFreshNamed(const std::string& Name, bool Kept, THandle& Handle) {
    std::wstring Wide, Sddl;
    if (!Utf8ToWide(Name, Wide) || Wide.empty() || !OwnerOnlyWriteSecurity(Sddl)) return false;
    PSECURITY_DESCRIPTOR RawDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Sddl.c_str(), SDDL_REVISION_1, &RawDescriptor,
                                                              nullptr))
        return false;
    const TLocalOwner<void> Descriptor(RawDescriptor);
    // Not inherited by programs this one starts.
    SECURITY_ATTRIBUTES Security{sizeof Security, Descriptor.get(), FALSE};
    // No sharing: nobody else opens it while it is written and checked. CREATE_NEW fails on
    // anything at the name, a link included, and opens nothing there.
    const HANDLE H = CreateFileW(Wide.c_str(), GENERIC_READ | GENERIC_WRITE | (Kept ? DELETE : 0), 0,
                                 &Security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H == INVALID_HANDLE_VALUE) return false;
    // Deleted when the last handle closes, the process's end included, until Name lifts it.
    if (Kept && !SetDeleted(H, true)) {
        CloseHandle(H);
        DeleteFileW(Wide.c_str());
        return false;
    }
    Handle = H;
    return true;
}

namespace {
bool IsFreshName(const wchar_t* Name) {
    const size_t N = wcslen(Name);
    if (N != 2 + 16 + 5 || wcsncmp(Name, L".~", 2) != 0 || wcscmp(Name + 18, L".part") != 0) return false;
    for (size_t I = 2; I < 18; ++I)
        if (!iswxdigit(Name[I])) return false;
    return true;
}

// The owners a file this process made may have: its user, and its token's default owner (the
// administrators for an elevated one).
std::vector<std::vector<unsigned char>> OwnSids() {
    std::vector<std::vector<unsigned char>> Sids;
    HANDLE Token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token)) return Sids;
    for (const TOKEN_INFORMATION_CLASS Class : {TokenUser, TokenOwner}) {
        DWORD Size = 0;
        GetTokenInformation(Token, Class, nullptr, 0, &Size);
        std::vector<unsigned char> Buffer(Size ? Size : 1);
        if (Size == 0 || !GetTokenInformation(Token, Class, Buffer.data(), Size, &Size)) continue;
        const PSID Sid = Class == TokenUser ? reinterpret_cast<TOKEN_USER*>(Buffer.data())->User.Sid
                                            : reinterpret_cast<TOKEN_OWNER*>(Buffer.data())->Owner;
        const auto* Bytes = static_cast<const unsigned char*>(Sid);
        Sids.emplace_back(Bytes, Bytes + GetLengthSid(Sid));
    }
    CloseHandle(Token);
    return Sids;
}

bool OwnedByThisUser(HANDLE H, const std::vector<std::vector<unsigned char>>& Own) {
    PSID Owner = nullptr;
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    if (GetSecurityInfo(H, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Owner, nullptr, nullptr, nullptr,
                        &Descriptor) != ERROR_SUCCESS)
        return false;
    bool Mine = false;
    for (const auto& Sid : Own)
        if (Owner && EqualSid(Owner, const_cast<unsigned char*>(Sid.data()))) Mine = true;
    LocalFree(Descriptor);
    return Mine;
}
}  // namespace

void SweepStaleFreshFiles(const std::string& FileName) {
    std::wstring Folder;
    if (!Utf8ToWide(FileName.substr(0, FolderPartLength(FileName)), Folder)) return;
    WIN32_FIND_DATAW Found;
    const HANDLE Find = FindFirstFileExW((Folder + L".~*.part").c_str(), FindExInfoBasic, &Found,
                                         FindExSearchNameMatch, nullptr, 0);
    if (Find == INVALID_HANDLE_VALUE) return;
    const auto Own = OwnSids();
    do {
        if (!IsFreshName(Found.cFileName)) continue;
        // Without sharing: a kept fresh file that a live process holds (it allows no sharing)
        // cannot be opened so, and stays. A link is opened as itself, and left.
        const HANDLE H =
            CreateFileW((Folder + Found.cFileName).c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (H == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION Info{};
        // This user's plain file that nobody holds: a process that ended without closing it left it.
        if (GetFileInformationByHandle(H, &Info) &&
            (Info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            OwnedByThisUser(H, Own))
            SetDeleted(H, true);
        CloseHandle(H);
    } while (FindNextFileW(Find, &Found));
    FindClose(Find);
}

TFreshFile::~TFreshFile() {
    FFile.reset();
    if (!FNamed && !FKept && !FFreshName.empty()) {
        std::wstring Wide;
        if (Utf8ToWide(FFreshName, Wide)) DeleteFileW(Wide.c_str());
    }
}

void TFreshFile::Name() {
    if (FNamed || !FFile) CannotCreate();
    const HANDLE H = FFile->Handle();
    std::wstring To;
    if (!Utf8ToWide(FFileName, To) || To.empty()) CannotCreate();
    const DWORD Full = GetFullPathNameW(To.c_str(), 0, nullptr, nullptr);
    std::wstring Path(Full ? Full : 1, L'\0');
    const DWORD Length = Full ? GetFullPathNameW(To.c_str(), Full, Path.data(), nullptr) : 0;
    if (Length == 0 || Length >= Full) CannotCreate();
    Path.resize(Length);
    // The rename goes through the handle, so it names this very file, whatever now has its fresh name.
    std::vector<unsigned char> Info(sizeof(FILE_RENAME_INFO) + Path.size() * sizeof(wchar_t));
    auto* R = reinterpret_cast<FILE_RENAME_INFO*>(Info.data());
    R->ReplaceIfExists = FReplace ? TRUE : FALSE;
    R->RootDirectory = nullptr;
    R->FileNameLength = static_cast<DWORD>(Path.size() * sizeof(wchar_t));
    memcpy(R->FileName, Path.data(), Path.size() * sizeof(wchar_t));
    if (FKept && !SetDeleted(H, false)) CannotCreate();
    if (!SetFileInformationByHandle(H, FileRenameInfo, R, static_cast<DWORD>(Info.size()))) {
        if (FKept) SetDeleted(H, true);
        CannotCreate();
    }
    FFreshName.clear();
    FNamed = true;
}

void TFreshFile::CloseAndRename() {
    if (FNamed || !FFile || FFreshName.empty()) CannotCreate();
    FFile.reset();
    std::wstring From, To;
    const bool Named = Utf8ToWide(FFreshName, From) && Utf8ToWide(FFileName, To);
    // Without MOVEFILE_REPLACE_EXISTING the move fails on whatever appeared at the name.
    const bool Done =
        Named && MoveFileExW(From.c_str(), To.c_str(), FReplace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!Done && Named) DeleteFileW(From.c_str());
    FFreshName.clear();
    if (!Done) CannotCreate();
    FNamed = true;
}

// ---- file helpers ---------------------------------------------------------

namespace {
// INVALID_FILE_ATTRIBUTES for a name that is not UTF-8 or names nothing.
DWORD Attributes(const std::string& FileName) {
    std::wstring Wide;
    if (!Utf8ToWide(FileName, Wide) || Wide.empty()) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(Wide.c_str());
}
}  // namespace

bool FileExists(const std::string& FileName) {
    const DWORD A = Attributes(FileName);
    return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DeleteFile(const std::string& FileName) {
    const DWORD A = Attributes(FileName);
    if (A == INVALID_FILE_ATTRIBUTES || (A & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    std::wstring Wide;
    Utf8ToWide(FileName, Wide);
    return DeleteFileW(Wide.c_str()) != 0;
}

// ---- the command line -----------------------------------------------------

std::string ProcessCommandLineRemainder(int, const char* const*) {
    return UnquotedRemainder(CommandLineRemainder(WideToUtf8(GetCommandLineW())));
}

// Whether other users can change what the installer's name leads to. The file itself is held
// from its naming to the hand-over, so nobody can rename or delete it; but the shell opens it by
// name, and whoever may rename a folder on the path, or delete or rename the entries of one, can
// put another file under that name. So each folder from the drive's root down, each link or
// junction on the way and what it leads to, is opened as itself (no reparse point followed) and
// its owner and access list read from the handle (GetSecurityInfo). Only this user, SYSTEM, the
// Administrators and the system's installer service may own it; an entry of its list that
// grants anyone else the right to delete it (so rename it), to delete its entries, or to change
// its list or owner fails it. The right to add entries does not: a name someone else made first
// fails the naming, and our own entries stay ours. A denying entry is not weighed against an
// allowing one: any allowing one for another user fails, which can only refuse more.
#include <string>
#include <vector>

#include "platform/rtl/Rtl.h"
#include "platform/rtl/WinApi.h"
#include "platform/trust/internal/FileSource.h"
// after windows.h
#include <aclapi.h>
#include <sddl.h>

namespace trust {

namespace {

// As many reparse points as Windows follows in one lookup.
constexpr int MaxLinks = 63;

struct THandleOwner {
    HANDLE H = INVALID_HANDLE_VALUE;
    ~THandleOwner() {
        if (H != INVALID_HANDLE_VALUE && H != nullptr) CloseHandle(H);
    }
};

struct TLocalOwner {
    void* P = nullptr;
    ~TLocalOwner() {
        if (P) LocalFree(P);
    }
};

// The principals that may change a folder on the path.
class TTrusted {
public:
    bool Load() {
        THandleOwner Token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token.H)) return false;
        DWORD Size = 0;
        GetTokenInformation(Token.H, TokenUser, nullptr, 0, &Size);
        if (Size == 0) return false;
        std::vector<unsigned char> User(Size);
        if (!GetTokenInformation(Token.H, TokenUser, User.data(), Size, &Size)) return false;
        Add(reinterpret_cast<TOKEN_USER*>(User.data())->User.Sid);
        for (const WELL_KNOWN_SID_TYPE T :
             {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerRightsSid}) {
            DWORD Length = SECURITY_MAX_SID_SIZE;
            std::vector<unsigned char> Sid(Length);
            if (!CreateWellKnownSid(T, nullptr, Sid.data(), &Length)) return false;
            Add(Sid.data());
        }
        // The system's installer service, which owns the system's own folders.
        TLocalOwner Installer;
        if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                    &Installer.P))
            return false;
        Add(Installer.P);
        return true;
    }
    bool Holds(PSID Sid) const {
        for (const auto& S : FSids)
            if (IsValidSid(Sid) && EqualSid(const_cast<unsigned char*>(S.data()), Sid)) return true;
        return false;
    }

private:
    void Add(PSID Sid) {
        const unsigned char* P = static_cast<const unsigned char*>(Sid);
        FSids.emplace_back(P, P + GetLengthSid(Sid));
    }
    std::vector<std::vector<unsigned char>> FSids;
};

std::string SidText(PSID Sid) {
    TLocalOwner Text;
    wchar_t* W = nullptr;
    if (!ConvertSidToStringSidW(Sid, &W)) return "an unknown principal";
    Text.P = W;
    return WideToUtf8(W);
}

// The rights over a folder that let their holder change what a path through it leads to.
constexpr DWORD ChangingRights = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;

bool DescriptorIsSafe(PSECURITY_DESCRIPTOR Descriptor, const std::string& Folder, const TTrusted& Trusted,
                      std::string& Why) {
    PSID Owner = nullptr;
    PACL Dacl = nullptr;
    BOOL Defaulted = FALSE, Present = FALSE;
    if (!GetSecurityDescriptorOwner(Descriptor, &Owner, &Defaulted) ||
        !GetSecurityDescriptorDacl(Descriptor, &Present, &Dacl, &Defaulted)) {
        Why = "the folder " + Folder + " has a security descriptor that cannot be read";
        return false;
    }
    if (!Present) Dacl = nullptr;
    if (!Owner || !Trusted.Holds(Owner)) {
        Why = "the folder " + Folder + " belongs to another user (" + (Owner ? SidText(Owner) : "none") + ")";
        return false;
    }
    if (!Dacl) {
        Why = "the folder " + Folder + " has no access list: anyone may change it";
        return false;
    }
    GENERIC_MAPPING Mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    for (DWORD I = 0; I < Dacl->AceCount; ++I) {
        void* Raw = nullptr;
        if (!GetAce(Dacl, I, &Raw)) {
            Why = "the folder " + Folder + " has an access list that cannot be read";
            return false;
        }
        const auto* Header = static_cast<const ACE_HEADER*>(Raw);
        // Entries only for what is made inside, and denials, give no one a right over the folder.
        if ((Header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (Header->AceType == ACCESS_DENIED_ACE_TYPE || Header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            Header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
            Header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE)
            continue;
        // Every kind of entry keeps its mask just after the header.
        DWORD Mask = static_cast<const ACCESS_ALLOWED_ACE*>(Raw)->Mask;
        MapGenericMask(&Mask, &Mapping);
        if ((Mask & ChangingRights) == 0) continue;
        // Of the allowing kinds only the plain one and its callback twin hold the principal there.
        const bool Plain = Header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        PSID Sid = Plain ? PSID(&static_cast<ACCESS_ALLOWED_ACE*>(Raw)->SidStart) : nullptr;
        if (Sid && Trusted.Holds(Sid)) continue;
        Why = "the folder " + Folder + " lets " + (Sid ? SidText(Sid) : "a principal it does not name") +
              " delete or rename its entries or change its access";
        return false;
    }
    return true;
}

bool FolderIsSafe(HANDLE H, const std::string& Folder, const TTrusted& Trusted, std::string& Why) {
    TLocalOwner Descriptor;
    const DWORD E = GetSecurityInfo(H, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &Descriptor.P);
    if (E != ERROR_SUCCESS || !Descriptor.P) {
        Why =
            "the folder " + Folder + " cannot be asked for its owner and access: error " + std::to_string(E);
        return false;
    }
    return DescriptorIsSafe(Descriptor.P, Folder, Trusted, Why);
}

// A component opened as itself: a reparse point is not followed. Only the right to read its
// owner and list is asked, and every sharing granted, so that nothing else's open is disturbed.
HANDLE OpenAsItself(const std::wstring& Path, bool Follow) {
    return CreateFileW(Path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (Follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// The components after the root of a full path (C:\a\b: "a", "b"), and the root ("C:\", or
// "\\server\share\"); false for a path of another form.
bool SplitFull(const std::wstring& Full, std::wstring& Root, std::vector<std::wstring>& Parts) {
    size_t At = 0;
    if (Full.size() >= 3 && Full[1] == L':' && Full[2] == L'\\') {
        At = 3;
    } else if (Full.rfind(L"\\\\?\\", 0) == 0 && Full.size() >= 7 && Full[5] == L':' && Full[6] == L'\\') {
        At = 7;
    } else if (Full.rfind(L"\\\\", 0) == 0) {
        // \\server\share\ .
        size_t Server = Full.find(L'\\', 2);
        size_t Share = Server == std::wstring::npos ? Server : Full.find(L'\\', Server + 1);
        if (Share == std::wstring::npos) return false;
        At = Share + 1;
    } else {
        return false;
    }
    Root = Full.substr(0, At);
    Parts.clear();
    while (At < Full.size()) {
        size_t Slash = Full.find(L'\\', At);
        if (Slash == std::wstring::npos) Slash = Full.size();
        if (Slash > At) Parts.push_back(Full.substr(At, Slash - At));
        At = Slash + 1;
    }
    return true;
}

std::string Utf8Of(const std::wstring& W) {
    return WideToUtf8(W);
}

bool FullPathOf(const std::wstring& Path, std::wstring& Full) {
    DWORD Size = GetFullPathNameW(Path.c_str(), 0, nullptr, nullptr);
    if (Size == 0) return false;
    std::vector<wchar_t> Buffer(Size + 1);
    const DWORD N = GetFullPathNameW(Path.c_str(), DWORD(Buffer.size()), Buffer.data(), nullptr);
    if (N == 0 || N >= Buffer.size()) return false;
    Full.assign(Buffer.data(), N);
    return true;
}

// Where a reparse point leads, as the system resolves it.
bool TargetOf(const std::wstring& Link, std::wstring& Target) {
    THandleOwner H;
    H.H = OpenAsItself(Link, true);
    if (H.H == INVALID_HANDLE_VALUE) return false;
    std::vector<wchar_t> Buffer(1024);
    for (int Tries = 0; Tries < 2; ++Tries) {
        const DWORD N =
            GetFinalPathNameByHandleW(H.H, Buffer.data(), DWORD(Buffer.size()), FILE_NAME_NORMALIZED);
        if (N == 0) return false;
        if (N < Buffer.size()) {
            Target.assign(Buffer.data(), N);
            return true;
        }
        Buffer.resize(N + 1);
    }
    return false;
}

// Walks Path's folders (all but its last component when File), each through what links lead to.
bool WalkFolders(const std::wstring& Path, bool File, const TTrusted& Trusted, int& Links, std::string& Why) {
    std::wstring Full, Root;
    std::vector<std::wstring> Parts;
    if (!FullPathOf(Path, Full) || !SplitFull(Full, Root, Parts)) {
        Why = Utf8Of(Path) + " is not a full path the check knows";
        return false;
    }
    if (File) {
        if (Parts.empty()) {
            Why = Utf8Of(Path) + " names no file";
            return false;
        }
        Parts.pop_back();
    }
    std::wstring At = Root;
    for (size_t I = 0;; ++I) {
        THandleOwner H;
        H.H = OpenAsItself(At, false);
        if (H.H == INVALID_HANDLE_VALUE) {
            Why = "the folder " + Utf8Of(At) + " cannot be asked: error " + std::to_string(GetLastError());
            return false;
        }
        FILE_ATTRIBUTE_TAG_INFO Tag{};
        if (!GetFileInformationByHandleEx(H.H, FileAttributeTagInfo, &Tag, sizeof Tag)) {
            Why = "the folder " + Utf8Of(At) + " cannot be asked: error " + std::to_string(GetLastError());
            return false;
        }
        // The link itself lives in the folder before it, already checked; who may change it is
        // read from its own list, then the walk goes on along what it leads to.
        if (!FolderIsSafe(H.H, Utf8Of(At), Trusted, Why)) return false;
        if ((Tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            std::wstring Target;
            if (++Links > MaxLinks) {
                Why = "the folder " + Utf8Of(At) + " is reached through more than " +
                      std::to_string(MaxLinks) + " links";
                return false;
            }
            if (!TargetOf(At, Target)) {
                Why = "the link " + Utf8Of(At) + " cannot be followed";
                return false;
            }
            if (!WalkFolders(Target, false, Trusted, Links, Why)) return false;
        } else if ((Tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            Why = Utf8Of(At) + " is not a folder";
            return false;
        }
        if (I == Parts.size()) return true;
        if (At.back() != L'\\') At += L'\\';
        At += Parts[I];
    }
}

}  // namespace

bool DescriptorKeepsOthersOut(void* Descriptor, const std::string& Folder, std::string& Why) {
    TTrusted Trusted;
    if (!Trusted.Load()) {
        Why = "this user cannot be asked who it is";
        return false;
    }
    return DescriptorIsSafe(Descriptor, Folder, Trusted, Why);
}

bool PathKeepsOthersOut(const std::string& FileName, const TFileHandle* Named, std::string& Why) {
    std::wstring Wide;
    if (FileName.empty() || !Utf8ToWide(FileName, Wide)) {
        Why = "no file name";
        return false;
    }
    TTrusted Trusted;
    if (!Trusted.Load()) {
        Why = "this user cannot be asked who it is";
        return false;
    }
    int Links = 0;
    if (!WalkFolders(Wide, true, Trusted, Links, Why)) return false;
    if (!Named) return true;
    // The name must lead to the file held, which nobody else can rename or delete meanwhile.
    THandleOwner H;
    H.H = OpenAsItself(Wide, false);
    BY_HANDLE_FILE_INFORMATION Now{}, Held{};
    if (H.H == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(H.H, &Now) ||
        !GetFileInformationByHandle(reinterpret_cast<HANDLE>(Named->Native()), &Held) ||
        Now.dwVolumeSerialNumber != Held.dwVolumeSerialNumber || Now.nFileIndexHigh != Held.nFileIndexHigh ||
        Now.nFileIndexLow != Held.nFileIndexLow ||
        (Now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        Why = FileName + " no longer leads to the file checked";
        return false;
    }
    return true;
}

}  // namespace trust

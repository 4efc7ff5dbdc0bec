// Whether other users can change what the installer's name leads to. The shell opens the file by
// name, so every folder from / down to the installer's, and every symbolic link on the way, must
// be out of their reach. The walk is our own, entry by entry with lstat, so that no link is
// followed unseen; a link's target is walked in its turn.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trust/internal/FileSource.h"

namespace trust {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int MaxLinks = 40;

bool OursOrRoots(uid_t Owner) {
    return Owner == geteuid() || Owner == 0;
}

// Pushes the components of Path so that the first is taken next.
void PushComponents(const std::string& Path, std::vector<std::string>& Todo) {
    std::vector<std::string> Parts;
    size_t At = 0;
    while (At <= Path.size()) {
        size_t Slash = Path.find('/', At);
        if (Slash == std::string::npos) Slash = Path.size();
        if (Slash > At) Parts.push_back(Path.substr(At, Slash - At));
        At = Slash + 1;
    }
    for (auto P = Parts.rbegin(); P != Parts.rend(); ++P) Todo.push_back(*P);
}

std::string Join(const std::string& Folder, const std::string& Name) {
    return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

std::string ParentOf(const std::string& Folder) {
    const size_t Slash = Folder.rfind('/');
    return Slash == 0 || Slash == std::string::npos ? "/" : Folder.substr(0, Slash);
}

// A folder only its owner may change, and only this user or root owns. Others may add entries
// to a sticky one, but not rename or remove those of this user or root (checked for the entry
// taken next). The group bits show an access list's mask, so a named user or group with write
// access shows as the group's write permission.
bool FolderIsSafe(const std::string& Folder, const struct stat& St, std::string& Why) {
    if (!S_ISDIR(St.st_mode)) {
        Why = Folder + " is not a folder";
        return false;
    }
    if (!OursOrRoots(St.st_uid)) {
        Why = "the folder " + Folder + " belongs to another user (uid " + std::to_string(St.st_uid) + ")";
        return false;
    }
    if ((St.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (St.st_mode & S_ISVTX) == 0) {
        Why = "the folder " + Folder + " is writable by " +
              ((St.st_mode & S_IWOTH) != 0 ? "every user"
                                           : "its group (gid " + std::to_string(St.st_gid) + ")");
        return false;
    }
    return true;
}

bool AskFolder(const std::string& Folder, struct stat& St, std::string& Why) {
    if (lstat(Folder.c_str(), &St) != 0) {
        Why = "the folder " + Folder + " cannot be asked: " + strerror(errno);
        return false;
    }
    return FolderIsSafe(Folder, St, Why);
}

}  // namespace

bool PathKeepsOthersOut(const std::string& FileName, const TFileHandle* Named, std::string& Why) {
    if (FileName.empty() || FileName.back() == '/') {
        Why = "no file name";
        return false;
    }
    std::string Path = FileName;
    if (Path[0] != '/') {
        // A relative name hangs from the current folder, and the opener may well make it whole.
        std::vector<char> Cwd(4096);
        if (!getcwd(Cwd.data(), Cwd.size())) {
            Why = std::string("the current folder cannot be asked: ") + strerror(errno);
            return false;
        }
        Path = std::string(Cwd.data()) + "/" + Path;
    }
    struct stat NamedSt {};
    if (Named && fstat(int(Named->Native()), &NamedSt) != 0) {
        Why = "the file checked cannot be asked";
        return false;
    }

    std::vector<std::string> Todo;
    PushComponents(Path, Todo);
    std::string Folder = "/";
    struct stat FolderSt;
    if (!AskFolder(Folder, FolderSt, Why)) return false;
    int Links = 0;
    while (!Todo.empty()) {
        const std::string Name = Todo.back();
        Todo.pop_back();
        const bool Last = Todo.empty();
        if (Name == ".") continue;
        if (Name == "..") {
            // Folder holds no link, so its parent by name is its parent on disk.
            Folder = ParentOf(Folder);
            if (!AskFolder(Folder, FolderSt, Why)) return false;
            continue;
        }
        const std::string Entry = Join(Folder, Name);
        struct stat St;
        if (lstat(Entry.c_str(), &St) != 0) {
            // Before the naming, the name may be free.
            if (Last && !Named && errno == ENOENT) return true;
            Why = "the folder " + Folder + " cannot be asked for " + Name + ": " + strerror(errno);
            return false;
        }
        if ((FolderSt.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !OursOrRoots(St.st_uid)) {
            // Sticky, and open to others: whoever owns the entry may rename or replace it.
            Why = "the folder " + Folder + " lets other users add entries, and its entry " + Name +
                  " belongs to another user (uid " + std::to_string(St.st_uid) + ")";
            return false;
        }
        if (S_ISLNK(St.st_mode)) {
            if (++Links > MaxLinks) {
                Why = "the folder " + Folder + " is reached through more than " + std::to_string(MaxLinks) +
                      " symbolic links";
                return false;
            }
            std::vector<char> Target(size_t(St.st_size) + 2);
            const ssize_t N = readlink(Entry.c_str(), Target.data(), Target.size());
            if (N <= 0 || size_t(N) != size_t(St.st_size)) {
                Why = "the link " + Entry + " cannot be read";
                return false;
            }
            const std::string To(Target.data(), size_t(N));
            if (To[0] == '/') {
                Folder = "/";
                if (!AskFolder(Folder, FolderSt, Why)) return false;
            }
            PushComponents(To, Todo);
            if (Todo.empty()) {
                Why = "the link " + Entry + " leads to " + Folder;
                return false;
            }
            continue;
        }
        if (Last) {
            if (!Named) return true;  // what is there now is replaced, or fails the naming
            if (!S_ISREG(St.st_mode) || St.st_dev != NamedSt.st_dev || St.st_ino != NamedSt.st_ino) {
                Why = FileName + " no longer leads to the file checked";
                return false;
            }
            return true;
        }
        if (!FolderIsSafe(Entry, St, Why)) return false;
        Folder = Entry;
        FolderSt = St;
    }
    Why = FileName + " names a folder";
    return false;
}

}  // namespace trust

// ShellExecuteA over the desktop's xdg-open, started through posix_spawnp: no shell in between,
// so nothing in the path is expanded or split.
#include "platform/shell/ShellApi.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

// What a started opener answers: any value above 32 means success, and Windows names none.
constexpr long Started = 42;

HINSTANCE Result(long Code) {
    return reinterpret_cast<HINSTANCE>(Code);
}

// xdg-open reads an argument starting with "-" as an option and one with a scheme ("x:...")
// as a URL, so a relative path is handed over as "./path", which is neither.
std::string OpenerArgument(const std::string& File) {
    if (File[0] == '/') return File;
    return "./" + File;
}

std::string Absolute(const std::string& File) {
    if (File[0] == '/') return File;
    std::string Cwd(PATH_MAX, '\0');
    if (!getcwd(Cwd.data(), Cwd.size())) return File;
    Cwd.resize(std::strlen(Cwd.c_str()));
    return Cwd + "/" + File;
}

// The spawn's file actions and attributes, destroyed however the start ends.
class TSpawnSettings {
public:
    TSpawnSettings() {
        FHasActions = posix_spawn_file_actions_init(&Actions) == 0;
        FHasAttr = FHasActions && posix_spawnattr_init(&Attr) == 0;
    }
    ~TSpawnSettings() {
        if (FHasAttr) posix_spawnattr_destroy(&Attr);
        if (FHasActions) posix_spawn_file_actions_destroy(&Actions);
    }
    TSpawnSettings(const TSpawnSettings&) = delete;
    TSpawnSettings& operator=(const TSpawnSettings&) = delete;
    bool Made() const { return FHasAttr; }

    posix_spawn_file_actions_t Actions;
    posix_spawnattr_t Attr;

private:
    bool FHasActions = false, FHasAttr = false;
};

}  // namespace

HINSTANCE ShellExecuteA(HWND, const char* Operation, const char* File, const char*, const char* Directory,
                        int) {
    if (Operation && *Operation && std::strcmp(Operation, "open") != 0) return Result(SE_ERR_NOASSOC);
    if (!File || !*File) return Result(SE_ERR_FNF);
    std::string Path = File;
    struct stat St;
    if (stat(Path.c_str(), &St) != 0) return Result(errno == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);

    const bool OtherFolder = Directory && *Directory;
    // In another working folder a relative name would point elsewhere.
    std::string Arg = OtherFolder ? Absolute(Path) : OpenerArgument(Path);

    TSpawnSettings Spawn;
    if (!Spawn.Made()) return Result(SE_ERR_OOM);
    posix_spawn_file_actions_t& Actions = Spawn.Actions;
    posix_spawnattr_t& Attr = Spawn.Attr;
    // Nothing of ours beyond the standard streams reaches the opener, even a descriptor
    // somebody forgot to mark close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
    if (OtherFolder) posix_spawn_file_actions_addchdir_np(&Actions, Directory);
    // The opener starts with default signal handling and an empty mask, whatever ours are.
    sigset_t Default, Empty;
    sigemptyset(&Empty);
    sigemptyset(&Default);
    sigaddset(&Default, SIGPIPE);
    sigaddset(&Default, SIGCHLD);
    sigaddset(&Default, SIGINT);
    sigaddset(&Default, SIGQUIT);
    sigaddset(&Default, SIGTERM);
    sigaddset(&Default, SIGHUP);
    posix_spawnattr_setsigdefault(&Attr, &Default);
    posix_spawnattr_setsigmask(&Attr, &Empty);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char Opener[] = "xdg-open";
    char* Argv[] = {Opener, Arg.data(), nullptr};
    pid_t Pid = -1;
    const int Err = posix_spawnp(&Pid, Opener, &Actions, &Attr, Argv, environ);
    if (Err != 0) return Result(Err == ENOMEM ? SE_ERR_OOM : SE_ERR_NOASSOC);

    // Not waited for; reaped in the background so that no zombie stays behind.
    std::thread([Pid] {
        int Status;
        while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return Result(Started);
}

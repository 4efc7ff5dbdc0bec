// A program a test runs as a child process (POSIX, the build machine): spawned with an
// environment of its own, in a folder of its own, its output to a file; waited for until a
// deadline, then killed; killed and reaped when the object ends, whatever the test did. Header
// only, so that the Windows tests' host program (built apart, for Linux) uses it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varkelo::test {

// This process's environment without the variables that start with one of Drop ("PATH=",
// "LC_"), and then Add.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& Drop,
                                                 const std::vector<std::string>& Add) {
    std::vector<std::string> Env;
    for (char** E = environ; *E; ++E) {
        const std::string V = *E;
        bool Dropped = false;
        for (const std::string& D : Drop) Dropped = Dropped || V.rfind(D, 0) == 0;
        if (!Dropped) Env.push_back(V);
    }
    Env.insert(Env.end(), Add.begin(), Add.end());
    return Env;
}

class TChildProcess {
public:
    // What Wait gives for a child killed at its deadline, and for one that ended by a signal.
    static constexpr int Killed = -1;
    static constexpr int NotAnExit = -2;

    TChildProcess() = default;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess() { Kill(); }

    // Starts Args[0] with Args and Env in Folder, standard output and error to Output, standard
    // input from Input (-1: /dev/null). False when it could not be started.
    bool Spawn(const std::vector<std::string>& Args, const std::vector<std::string>& Env,
               const std::filesystem::path& Folder, const std::filesystem::path& Output, int Input = -1) {
        Kill();
        std::vector<std::string> A = Args, E = Env;
        std::vector<char*> Argv, Envp;
        for (auto& V : A) Argv.push_back(V.data());
        Argv.push_back(nullptr);
        for (auto& V : E) Envp.push_back(V.data());
        Envp.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
        if (Input >= 0)
            posix_spawn_file_actions_adddup2(&Actions, Input, 0);
        else
            posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&Actions, 1, 2);
        const int Spawned = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
        posix_spawn_file_actions_destroy(&Actions);
        if (Spawned != 0) FPid = -1;
        return Spawned == 0;
    }
    // Takes over a child made by fork.
    void Adopt(pid_t Pid) {
        Kill();
        FPid = Pid;
    }

    // Its exit code once it has ended; Killed when it had not within Limit.
    int Wait(std::chrono::milliseconds Limit) {
        using namespace std::chrono_literals;
        const auto Deadline = std::chrono::steady_clock::now() + Limit;
        int Status = 0;
        while (waitpid(FPid, &Status, WNOHANG) != FPid) {
            if (std::chrono::steady_clock::now() > Deadline) {
                Kill();
                return Killed;
            }
            std::this_thread::sleep_for(10ms);
        }
        FPid = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : NotAnExit;
    }
    // True once it has ended; it is left to Wait to collect.
    bool Exited() const {
        siginfo_t Info{};
        return FPid > 0 && waitid(P_PID, static_cast<id_t>(FPid), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               Info.si_pid == FPid;
    }
    void Kill() {
        if (FPid <= 0) return;
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
};

// A pipe whose write end a child takes as its standard input, and whatever it starts inherits
// in turn: the read end sees its end once all of them have ended.
class TLineage {
public:
    TLineage() {
        int Ends[2];
        if (pipe2(Ends, O_CLOEXEC) == 0) {
            FRead = Ends[0];
            FWrite = Ends[1];
        }
    }
    TLineage(const TLineage&) = delete;
    TLineage& operator=(const TLineage&) = delete;
    ~TLineage() {
        CloseChildEnd();
        if (FRead >= 0) close(FRead);
    }
    int ChildEnd() const { return FWrite; }
    // Once the child has it: from then on only the child's family holds the write end.
    void CloseChildEnd() {
        if (FWrite >= 0) close(FWrite);
        FWrite = -1;
    }
    // True once all of them have ended (within TimeoutMs).
    bool Ended(int TimeoutMs) const {
        pollfd P{FRead, POLLIN, 0};
        char Byte;
        return FRead >= 0 && FWrite < 0 && poll(&P, 1, TimeoutMs) == 1 && read(FRead, &Byte, 1) == 0;
    }

private:
    int FRead = -1;
    int FWrite = -1;
};

}  // namespace varkelo::test

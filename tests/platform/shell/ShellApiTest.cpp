// ShellExecuteA against a stub xdg-open on PATH that records what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/ShellApi.h"
#include "tests/support/TestKit.h"

namespace fs = std::filesystem;

namespace {

class ShellExecuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(Dir / "bin");
        Record = Dir / "record";
        // Records each argument on a line of its own, its working folder and its open
        // descriptors, then lingers so that a caller that waited would hang.
        std::ofstream Stub(Dir / "bin" / "xdg-open");
        Stub << "#!/bin/bash\n"
                "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; printf 'cwd:%s\\n' \"$PWD\"; printf "
                "'pid:%s\\n' \"$$\";\n"
                "  printf 'fds:%s\\n' \"$(ls /proc/self/fd | tr '\\n' ' ')\"; } > \"$STUB_RECORD.tmp\"\n"
                "mv \"$STUB_RECORD.tmp\" \"$STUB_RECORD\"\n"
                "exec sleep \"${STUB_LINGER:-0}\"\n";
        Stub.close();
        fs::permissions(Dir / "bin" / "xdg-open", fs::perms::owner_all);
        OldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", ((Dir / "bin").string() + ":" + OldPath).c_str(), 1);
        setenv("STUB_RECORD", Record.c_str(), 1);
        OldCwd = fs::current_path();
        fs::current_path(Dir);
    }
    void TearDown() override {
        fs::current_path(OldCwd);
        setenv("PATH", OldPath.c_str(), 1);
        unsetenv("STUB_RECORD");
        unsetenv("STUB_LINGER");
    }
    // The stub's record, once it has written it (bounded wait).
    std::string WaitRecord() {
        for (int I = 0; I < 500 && !fs::exists(Record); ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(Record) ? varkelo::test::ReadFile(Record) : std::string();
    }
    void Touch(const fs::path& P) { std::ofstream(P) << "x"; }

    varkelo::test::TTempDir Tmp{"shell_test"};
    fs::path Dir = Tmp.Path(), Record, OldCwd;
    std::string OldPath;
};

TEST_F(ShellExecuteTest, HandsTheOpenerExactlyOneArgumentWithoutAShell) {
    struct Case {
        std::string File;      // as passed, relative to Dir unless absolute
        std::string Expected;  // as the opener must receive it
    };
    const std::string Abs = (Dir / "absolute file.exe").string();
    const std::vector<Case> Cases = {
        {Abs, Abs},
        {"plain.exe", "./plain.exe"},
        {"-rf.exe", "./-rf.exe"},
        {"--help", "./--help"},
        {"http:evil", "./http:evil"},
        {"with blanks  and \"quotes\".exe", "./with blanks  and \"quotes\".exe"},
        {"$(touch injected); `touch injected2`.exe", "./$(touch injected); `touch injected2`.exe"},
        {"Varkelo\xe6\x96\xb0.exe", "./Varkelo\xe6\x96\xb0.exe"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File);
        Touch(C.File[0] == '/' ? fs::path(C.File) : Dir / C.File);
        fs::remove(Record);
        long R = ShellResult(ShellExecuteA(nullptr, "open", C.File.c_str(), nullptr, nullptr, SW_SHOW));
        EXPECT_GT(R, 32);
        std::string Got = WaitRecord();
        EXPECT_EQ(Got.substr(0, Got.find("cwd:")), "arg:" + C.Expected + "\n");
        EXPECT_NE(Got.find("cwd:" + Dir.string() + "\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(Dir / "injected"));
    EXPECT_FALSE(fs::exists(Dir / "injected2"));
}

TEST_F(ShellExecuteTest, RefusesWhatItCannotOpen) {
    Touch(Dir / "there.exe");
    struct Case {
        const char* Verb;
        const char* File;
        long Expected;
    } Cases[] = {
        {"open", "missing.exe", SE_ERR_FNF},
        {"open", "", SE_ERR_FNF},
        {"open", nullptr, SE_ERR_FNF},
        {"print", "there.exe", SE_ERR_NOASSOC},
    };
    // Meanwhile standard input is a pipe's write end, which an opener would inherit: once the
    // read end sees its end, no opener started here still runs, so none can record later.
    int Ends[2];
    ASSERT_EQ(pipe2(Ends, O_CLOEXEC), 0);
    const int Input = dup(0);
    ASSERT_GE(dup2(Ends[1], 0), 0);
    close(Ends[1]);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File ? C.File : "(null)");
        EXPECT_EQ(ShellResult(ShellExecuteA(nullptr, C.Verb, C.File, nullptr, nullptr, SW_SHOW)), C.Expected);
    }
    if (Input >= 0) {
        dup2(Input, 0);
        close(Input);
    } else {
        close(0);
    }
    pollfd Ended{Ends[0], POLLIN, 0};
    char Byte;
    EXPECT_TRUE(poll(&Ended, 1, 60000) == 1 && read(Ends[0], &Byte, 1) == 0);
    close(Ends[0]);
    EXPECT_FALSE(fs::exists(Record));
    // A null verb is "open".
    EXPECT_GT(ShellResult(ShellExecuteA(nullptr, nullptr, "there.exe", nullptr, nullptr, SW_SHOW)), 32);
    EXPECT_NE(WaitRecord().find("arg:./there.exe\n"), std::string::npos);
}

TEST_F(ShellExecuteTest, NoOpenerOnPathIsAnErrorNotACrash) {
    Touch(Dir / "there.exe");
    setenv("PATH", "/nonexistent-folder", 1);
    EXPECT_LE(ShellResult(ShellExecuteA(nullptr, "open", "there.exe", nullptr, nullptr, SW_SHOW)), 32);
}

TEST_F(ShellExecuteTest, DoesNotWaitAndLeaksNoDescriptor) {
    Touch(Dir / "there.exe");
    // A descriptor without close-on-exec, as a careless library might leave one.
    int Fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(Fd, 0);
    ASSERT_GE(dup2(Fd, 77), 0);
    setenv("STUB_LINGER", "30", 1);
    auto Start = std::chrono::steady_clock::now();
    EXPECT_GT(ShellResult(ShellExecuteA(nullptr, "open", "there.exe", nullptr, nullptr, SW_SHOW)), 32);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
    std::string Got = WaitRecord();
    close(Fd);
    close(77);
    std::string Fds = Got.substr(Got.find("fds:") + 4);
    std::istringstream In(Fds);
    std::vector<int> Open;
    for (int N; In >> N;) Open.push_back(N);
    // 0 to 2, and the folder ls reads /proc/self/fd through.
    EXPECT_LE(Open.size(), 4u) << Fds;
    for (int N : Open) EXPECT_NE(N, 77) << Fds;
    // The lingering stub would outlive the test.
    auto PidAt = Got.find("pid:");
    ASSERT_NE(PidAt, std::string::npos);
    pid_t Stub = static_cast<pid_t>(std::atol(Got.c_str() + PidAt + 4));
    ASSERT_GT(Stub, 1);
    kill(Stub, SIGTERM);
}

TEST_F(ShellExecuteTest, DirectoryIsTheOpenersWorkingFolder) {
    fs::create_directory(Dir / "work");
    Touch(Dir / "there.exe");
    EXPECT_GT(
        ShellResult(ShellExecuteA(nullptr, "open", "there.exe", nullptr, (Dir / "work").c_str(), SW_SHOW)),
        32);
    std::string Got = WaitRecord();
    EXPECT_NE(Got.find("arg:" + (Dir / "there.exe").string() + "\n"), std::string::npos) << Got;
    EXPECT_NE(Got.find("cwd:" + (Dir / "work").string() + "\n"), std::string::npos) << Got;
}

}  // namespace

// What the end-to-end tests share about a run of the updater, the Linux build's and the Windows
// one's under Wine: how it ended, the fixtures it is served, a bounded wait for what a program it
// started leaves behind, and the Linux updater's stand-in opener and environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestKit.h"

namespace varkelo::test {

// How a run ended: its exit code (TChildProcess::Killed after the time limit, NotAnExit for a
// signal) and what it wrote to its output.
struct TRun {
    int ExitCode = TChildProcess::Killed;
    std::string Output;
};

// Waits for Child to end (at most Limit): how it ended, with what it wrote into Output.
inline TRun Finish(TChildProcess& Child, std::chrono::milliseconds Limit, const std::filesystem::path& Output) {
    TRun R;
    R.ExitCode = Child.Wait(Limit);
    R.Output = ReadFile(Output.string());
    return R;
}

inline bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// A file the e2e build made for its tests, whole.
inline std::string Fixture(const std::string& Name) {
    return ReadFile((std::filesystem::path(E2E_FIXTURES) / Name).string());
}

// What File holds once it is there; "" when it did not come within Limit. For the record of a
// program the updater started and did not wait for.
inline std::string WaitForFile(const std::filesystem::path& File, std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (!std::filesystem::exists(File) && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(File) ? ReadFile(File.string()) : std::string();
}

// The stand-in for xdg-open at Bin/xdg-open: it copies the file it is given to
// $STUB_RECORD.file, then writes its argument to $STUB_RECORD, which appears whole or not at all.
inline void WriteOpenerStub(const std::filesystem::path& Bin) {
    std::filesystem::create_directory(Bin);
    {
        std::ofstream Stub(Bin / "xdg-open");
        Stub << "#!/bin/bash\n"
                "cp -- \"$1\" \"$STUB_RECORD.file\" 2>/dev/null\n"
                "printf '%s' \"$1\" > \"$STUB_RECORD.tmp\"\n"
                "mv \"$STUB_RECORD.tmp\" \"$STUB_RECORD\"\n";
    }
    std::filesystem::permissions(Bin / "xdg-open", std::filesystem::perms::owner_all);
}

// The Linux updater's environment: this process's without its display, its PATH and its proxy
// settings (which would take the updater elsewhere than the test's server), then the stub
// opener's folder Bin first on PATH, the opener's record at Record, and Add.
inline std::vector<std::string> UpdaterEnvironment(const std::filesystem::path& Bin,
                                                   const std::filesystem::path& Record,
                                                   const std::vector<std::string>& Add) {
    const char* Path = getenv("PATH");
    std::string OnPath = "PATH=", RecordAt = "STUB_RECORD=";
    OnPath.append(Bin.string()).append(":").append(Path ? Path : "/usr/bin:/bin");
    RecordAt.append(Record.string());
    std::vector<std::string> Set = {OnPath, RecordAt};
    Set.insert(Set.end(), Add.begin(), Add.end());
    return ChildEnvironment({"DISPLAY=", "PATH=", "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
                             "all_proxy=", "ALL_PROXY=", "no_proxy=", "NO_PROXY="},
                            Set);
}

}  // namespace varkelo::test

// varkelo-check-split FILE PUBLISHER ANCHORS.pem FOLDER [ROUNDS]
// Windows: where the time of the check before the hand-over goes: the whole check of the file
// (ours, then WinVerifyTrust through the same handle), WinVerifyTrust alone through a handle of its
// own, and the updater's check of the same bytes written into FOLDER as its download writes them
// (hashed as they land), ROUNDS (default 5) times each; prints the medians in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/rtl/FreshFile.h"
#include "platform/rtl/Rtl.h"
#include "platform/trust/Trust.h"
#include "platform/trust/internal/FileSource.h"

namespace {
double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: varkelo-check-split FILE PUBLISHER ANCHORS.pem FOLDER [ROUNDS]\n");
        return 2;
    }
    std::ifstream In(argv[3], std::ios::binary);
    std::ostringstream Pem;
    Pem << In.rdbuf();
    const TTrustPolicy Policy{argv[2], Pem.str()};
    const int Rounds = argc > 5 ? std::atoi(argv[5]) : 5;
    std::vector<double> Whole, System, Followed;
    std::ifstream Bytes(argv[1], std::ios::binary);
    const std::string Body((std::istreambuf_iterator<char>(Bytes)), std::istreambuf_iterator<char>());
    bool Verified = true;
    for (int I = 0; I < Rounds; ++I) {
        auto T0 = std::chrono::steady_clock::now();
        Verified = THeldFile(argv[1]).Check(Policy).Verified && Verified;
        auto T1 = std::chrono::steady_clock::now();
        std::string Why;
        std::unique_ptr<trust::TFileHandle> File = trust::OpenFileHandle(argv[1], Why);
        if (!File) return 1;
        auto T2 = std::chrono::steady_clock::now();
        Verified = trust::SystemAccepts(*File, argv[1], true, Why) && Verified;
        auto T3 = std::chrono::steady_clock::now();
        const std::string Target = std::string(argv[4]) + "/installer.exe";
        TInstallerDownload D;
        {
            TReplacingFileStream S(Target, D.Watcher());
            for (size_t At = 0; At < Body.size(); At += 65536)
                S.WriteBuffer(Body.data() + At, int64_t(std::min<size_t>(65536, Body.size() - At)));
            S.Commit();
        }
        auto T4 = std::chrono::steady_clock::now();
        const TTrustVerdict V = D.CheckAndName(Policy);
        Verified = V.Verified && V.Followed && Verified;
        auto T5 = std::chrono::steady_clock::now();
        DeleteFile(Target);
        Followed.push_back(std::chrono::duration<double, std::milli>(T5 - T4).count());
        Whole.push_back(std::chrono::duration<double, std::milli>(T1 - T0).count());
        System.push_back(std::chrono::duration<double, std::milli>(T3 - T2).count());
    }
    std::printf("%s whole %.1f ms, WinVerifyTrust %.1f ms, ours %.1f ms; hashed as it landed: %.1f ms\n",
                Verified ? "verified" : "refused", Median(Whole), Median(System),
                Median(Whole) - Median(System), Median(Followed));
    return Verified ? 0 : 1;
}

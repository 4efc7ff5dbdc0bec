// Checks one file's signature in a process of its own, so that the bench can time it and take
// its peak memory beside osslsigncode's. Exit code 0 only when the file is verified.
//
//   varkelo-bench-verify FILE ANCHORS_PEM
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/trust/Trust.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: varkelo-bench-verify FILE ANCHORS_PEM\n");
        return 2;
    }
    std::ifstream Anchors(argv[2], std::ios::binary);
    std::ostringstream Pem;
    Pem << Anchors.rdbuf();
    if (!Anchors || Pem.str().empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    TTrustPolicy Policy{VARKELO_BENCH_PUBLISHER, Pem.str()};
    TTrustVerdict Verdict = CheckPublisherSignature(argv[1], Policy);
    if (!Verdict.Verified) {
        std::fprintf(stderr, "not verified: %s: %s\n", TrustStepName(Verdict.Step), Verdict.Reason.c_str());
        return 1;
    }
    return 0;
}

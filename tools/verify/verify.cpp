// varkelo-verify FILE PUBLISHER [ANCHORS]: the updater's own check of FILE's signature, by
// PUBLISHER under the roots of the PEM file ANCHORS (none: the system's). Prints the verdict;
// exits 0 only when FILE would be accepted, 1 when refused, 2 on a wrong call.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/trust/Trust.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: varkelo-verify FILE PUBLISHER [ANCHORS]\n");
        return 2;
    }
    TTrustPolicy Policy;
    Policy.Publisher = argv[2];
    if (argc == 4) {
        std::ifstream In(argv[3], std::ios::binary);
        std::ostringstream Text;
        Text << In.rdbuf();
        if (!In || Text.str().empty()) {
            std::fprintf(stderr, "varkelo-verify: cannot read the roots %s\n", argv[3]);
            return 2;
        }
        Policy.AnchorsPem = Text.str();
    }
    const TTrustVerdict V = CheckPublisherSignature(std::string(argv[1]), Policy);
    if (!V.Verified) {
        std::fprintf(stderr, "%s: refused at the %s step: %s\n", argv[1], TrustStepName(V.Step),
                     V.Reason.c_str());
        return 1;
    }
    std::printf("%s: verified, signed by %s%s\n", argv[1], argv[2], V.Timestamped ? ", timestamped" : "");
    return 0;
}

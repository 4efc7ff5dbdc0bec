// varkelo-verify FILE PUBLISHER [ANCHORS.pem]
// Runs the signature check on FILE and prints the verdict; exit code 0 only when verified.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/trust/Trust.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: varkelo-verify FILE PUBLISHER [ANCHORS.pem]\n");
        return 2;
    }
    TTrustPolicy Policy;
    Policy.Publisher = argv[2];
    if (argc == 4) {
        std::ifstream In(argv[3], std::ios::binary);
        std::ostringstream Pem;
        Pem << In.rdbuf();
        if (!In) {
            fprintf(stderr, "varkelo-verify: cannot read %s\n", argv[3]);
            return 2;
        }
        Policy.AnchorsPem = Pem.str();
    }
    TTrustVerdict V = CheckPublisherSignature(argv[1], Policy);
    printf("%s: %s (%s)%s\n", V.Verified ? "verified" : "not verified", TrustStepName(V.Step),
           V.Reason.c_str(), V.Timestamped ? ", timestamped" : "");
    return V.Verified ? 0 : 1;
}

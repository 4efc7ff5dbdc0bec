// A loopback port held bound and never listened on, over the peers' portable socket calls.
#include "tests/support/PeerSocket.h"
#include "tests/support/TestKit.h"

namespace varkelo::test {

TRefusingPort::TRefusingPort() : FSocket(sock::Bound(FPort)) {}

TRefusingPort::~TRefusingPort() {
    sock::Close(static_cast<sock::TSocket>(FSocket));
}

}  // namespace varkelo::test

// A loopback port held bound and never listened on, over the peers' socket calls.
#include <stdexcept>

#include "tests/support/PeerSocket.h"
#include "tests/support/TestKit.h"

namespace varkelo::test {

TRefusingPort::TRefusingPort() {
    FFd = sock::Bind(FPort);
}

TRefusingPort::~TRefusingPort() {
    sock::Close(FFd);
}

}  // namespace varkelo::test

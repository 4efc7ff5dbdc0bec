// The check itself (Trust.cpp), for the roads that bring it a file (Download.cpp).
#pragma once

#include <string>

#include "platform/trust/Trust.h"
#include "platform/trust/internal/ImageSource.h"

namespace trust {
// The steps over Source, caught: any failure is a verdict. OpenWhy: why there is no Source.
TTrustVerdict GuardedCheck(TImageSource* Source, const std::string& OpenWhy, const TTrustPolicy& Policy);
}  // namespace trust

// Calendar time as libcrypto gives it (ASN1_TIME_to_tm), in seconds.
#pragma once

#include <cstdint>

struct tm;

namespace ossl {

// The seconds since 1970 of a broken-down UTC time.
int64_t UtcTime(struct tm& Time);

}  // namespace ossl

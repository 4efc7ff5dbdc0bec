/*
 * Converts with timegm, so the local time zone plays no part.
 */
#include "platform/ossl/UtcTime.h"

#include <ctime>

namespace ossl {

int64_t UtcTime(struct tm& Time) {
    return int64_t(timegm(&Time));
}

}  // namespace ossl

// A broken-down UTC time as libcrypto gives it, in seconds since 1970, the same on both builds:
// past 2038, on leap days and at the turn of a century that is no leap year.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "platform/ossl/UtcTime.h"

namespace {

struct TCase {
    int Year, Month, Day, Hour, Minute, Second;
    int64_t Seconds;
};

TEST(OsslUtcTime, GivesTheSecondsOfEachDate) {
    const TCase Cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 12, 34, 56, 951827696},
        {2038, 1, 19, 3, 14, 8, 2147483648},
        {2049, 12, 31, 23, 59, 59, 2524607999},
        {2100, 3, 1, 0, 0, 0, 4107542400},
    };
    for (const TCase& C : Cases) {
        struct tm Tm {};
        Tm.tm_year = C.Year - 1900;
        Tm.tm_mon = C.Month - 1;
        Tm.tm_mday = C.Day;
        Tm.tm_hour = C.Hour;
        Tm.tm_min = C.Minute;
        Tm.tm_sec = C.Second;
        EXPECT_EQ(ossl::UtcTime(Tm), C.Seconds) << C.Year << "-" << C.Month << "-" << C.Day;
    }
}

}  // namespace

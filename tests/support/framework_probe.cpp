// Cases that prove the test framework: one passes, one fails and one crashes on purpose. Only
// framework_check.cmake runs them, one at a time, and wants each to end as it should.
#include <gtest/gtest.h>

TEST(FrameworkProbe, Passes) {
    EXPECT_EQ(1 + 1, 2);
}

TEST(FrameworkProbe, Fails) {
    EXPECT_EQ(1 + 1, 3);
}

TEST(FrameworkProbe, Crashes) {
    volatile int* Nowhere = nullptr;
    *Nowhere = 1;
}

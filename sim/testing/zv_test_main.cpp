// Test main shared by every unit-test binary. The kernel stand-in runs many
// host threads, so death tests re-execute the binary instead of forking.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}

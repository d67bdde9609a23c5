// Test main shared by every unit-test binary. The kernel stand-in runs many
// host threads, so death tests re-execute the binary instead of forking.
//
// The firmware always runs on its chip: a fatal error kicks the watchdog and
// reads the system timer through their registers. Every test program starts
// with a chip built (a test that needs its own rebuilds it).
//
// A program with a main of its own that uses the test fixtures (a
// benchmark) keeps its own: this one gives way.
#include <gtest/gtest.h>

#include "sim_chip.h"

__attribute__((weak)) int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (sim_chip_init(nullptr) != 0) return 1;
    return RUN_ALL_TESTS();
}

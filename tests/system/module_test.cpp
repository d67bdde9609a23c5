// The built-in test module: --test-module seeds it into a new run
// directory, the module manager loads, authenticates and starts it at boot,
// and it ticks through the diagnostic module service; apps.ctl "modules"
// shows it started in its own address space.
#include <gtest/gtest.h>

#include <string>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;

TEST(SystemModule, TheTestModuleTicksEverySecond) {
    TempDir tmp("zv_module");   // removed after the runner has stopped the chip
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner r;
    ASSERT_TRUE(r.start_in(tmp.path() + "/run", {"--test-module"}));
    ASSERT_TRUE(r.wait_for("test module seeded as /core/file_load", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("my module: tick 1\n", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("my module: tick 2\n", kBootBoundMs)) << r.output();
    const std::string modules = r.control("modules\n");
    EXPECT_NE(modules.find("\"my module\" state 2 asid 1 code 0x60000000-0x60000fff"), std::string::npos)
        << modules;
}

}  // namespace

// The thermal engine's modem levels on the booted chip: a configuration
// file on the flash asks the "modem" device for level 5 when sensor 3 is
// hot; the request is held to 3, made while the modem's mitigation service
// is away it is recorded, and it reaches the modem once the service is back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "chip_runner.h"
#include "factory_image.h"
#include "temp_dir.h"

namespace {

using namespace system_test;

constexpr char kConfig[] =
    "[MODEM-HOT]\n"
    "algo_type monitor\n"
    "sensor tsens_tz_sensor3\n"
    "thresholds 80000\n"
    "thresholds_clr 70000\n"
    "actions modem\n"
    "action_info 5\n";

bool holds(ChipRunner &chip, const char *socket, const char *request, const std::string &line, std::string *last) {
    const int64_t deadline = now_ms() + 20000;
    for (;;) {
        *last = chip.control(request, socket);
        if (last->find(line) != std::string::npos) return true;
        if (now_ms() > deadline) return false;
        chip.pump(200);
    }
}

TEST(SystemThermalModem, ALevelAskedWhileTheServiceIsAwayArrivesHeldToItsRange) {
    TempDir tmp("zv_thermal_modem");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    for (const std::string &d : {seed, seed + "/nv", seed + "/nv/item_files", seed + "/nv/item_files/thermal-engine", run})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    std::ofstream(seed + "/nv/item_files/thermal-engine/thermal-engine.conf", std::ios::binary) << kConfig;
    ASSERT_TRUE(seed_flash(seed, run));

    ChipRunner chip;
    ASSERT_TRUE(chip.start_in(run));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    std::string last;
    ASSERT_TRUE(holds(chip, "modem.ctl", "tmd\n", "  pa level 0\n", &last)) << last;
    EXPECT_TRUE(holds(chip, "apps.ctl", "thermal\n", "MODEM-HOT sensor tsens_tz_sensor3 level 0 raised\n", &last))
        << last;

    // The service goes; sensor 3 gets hot: level 5 is held to 3 and recorded.
    EXPECT_NE(chip.control("tmd withdraw\n", "modem.ctl").find("(withdrawn)"), std::string::npos);
    // The engine learns it from the router; a level asked before that would
    // still go to the service's port, which answers it as any server would.
    EXPECT_TRUE(holds(chip, "apps.ctl", "thermal\n", "modem MODEM pa level 0 (recorded)\n", &last)) << last;
    EXPECT_NE(chip.control("temp sensor 3 90\n").find("sensor 3 90.000 C"), std::string::npos);
    EXPECT_TRUE(holds(chip, "apps.ctl", "thermal\n", "modem MODEM pa level 3 (recorded)\n", &last)) << last;
    EXPECT_NE(last.find("device modem value 3 clients 1\n"), std::string::npos) << last;
    last = chip.control("tmd\n", "modem.ctl");
    EXPECT_NE(last.find("  pa level 0\n"), std::string::npos) << last;

    // Back: the engine connects and sends the recorded level.
    chip.control("tmd publish\n", "modem.ctl");
    EXPECT_TRUE(holds(chip, "modem.ctl", "tmd\n", "  pa level 3\n", &last)) << last;
    EXPECT_TRUE(holds(chip, "apps.ctl", "thermal\n", "modem MODEM pa level 3\n", &last)) << last;

    // Cool again: level 0 goes straight to the connected service.
    chip.control("temp sensor 3 free\n");
    EXPECT_TRUE(holds(chip, "modem.ctl", "tmd\n", "  pa level 0\n", &last)) << last;
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status)) << chip.output();
}

}  // namespace

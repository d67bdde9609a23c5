// The demo's device-information and location rows as a new user meets
// them on the whole chip: the IMEI read in "Net" on the live console
// (tty/uart3), and a single shot of the location engine taken in
// "LocTestEx" through apps.ctl zvcli while the modem plays a GPX track.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"
#include "gpx_track_file.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::shown;

TEST(SystemDemoConsole, ANewUserReadsTheImeiAndTakesASingleShotOfTheTrack) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_demo_console", {"--env", "profile_certification=1"}));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    system_test::Terminal console(chip.dir() + "/tty/uart3");
    ASSERT_TRUE(console.ok());
    // The demo's rows answer once its tasks are up.
    ASSERT_TRUE(console.wait_for("Successfully Started App 1", 60000, true)) << shown(console.got());
    console.take();

    // The IMEI in "Net": the modem stand-in's.
    ASSERT_TRUE(console.type("blv\r"));
    ASSERT_TRUE(console.wait_for("BLV_Shell> ")) << shown(console.got());
    ASSERT_TRUE(console.type("Net\r"));
    ASSERT_TRUE(console.wait_for("BLV_Shell/Net> ")) << shown(console.got());
    console.take();
    ASSERT_TRUE(console.type("devinfo init2\r"));
    EXPECT_TRUE(console.wait_for("Successfully processed the command on App 0", 30000, true)) << shown(console.got());
    console.take();
    ASSERT_TRUE(console.type("devinfo get imei\r"));
    EXPECT_TRUE(console.wait_for("get_device_info_imei: 357391080123458", 30000, true)) << shown(console.got());
    EXPECT_TRUE(console.wait_for("Successfully processed the command on App 0", 30000, true)) << shown(console.got());
    console.take();

    // A single shot in "LocTestEx": the request's lines on the control
    // socket, the position of the track's first point on the console.
    const std::string loaded = system_test::play_track(chip, {{47.3769, 8.5417}, {47.377, 8.5418}});
    ASSERT_NE(loaded.find("ok\n"), std::string::npos) << loaded;
    EXPECT_NE(chip.control("zvcli LocTestEx\n").find("LocTestEx> "), std::string::npos);
    const std::string init = chip.control("zvcli locinit client 0 cbmask 9\n");
    EXPECT_NE(init.find("Location Init Success"), std::string::npos) << init;
    const std::string shot = chip.control("zvcli locgetsingleshot lpl 0\n");
    for (const char *line :
         {"assume accuracy (acc) = 0 (unknown)\n", "assume timeout = 0 (use system default)\n",
          "cnt arg missing, using default count of sessions 1\n",
          "int arg missing, using default interval 60 seconds\n", "REQUEST SUCCESS\n"})
        EXPECT_NE(shot.find(line), std::string::npos) << line << "\n" << shot;
    EXPECT_TRUE(console.wait_for("LAT: 47.37690 LON: 8.54170", 60000, true)) << shown(console.got());
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace

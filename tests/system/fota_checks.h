// Checks the firmware-upgrade tests share: an apps delta applied to slot
// apps0 and the chip running it after a power-on reset, and the apps
// partition read back from the flash file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "chip_runner.h"
#include "shell_out.h"

namespace system_test {

// Slot apps0 holds the delta's version and is the one selected; after a
// power-on reset the chip runs it. The chip is stopped at the end.
inline void expect_delta_in_apps0_runs(ChipRunner &r, const std::string &version) {
    std::string s = r.control("fota\n");
    EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
    EXPECT_NE(s.find("apps0 (apps): type 1 version \"" + version + "\""), std::string::npos) << s;
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kStartUpEnd, kBootBoundMs, 3)) << r.output();
    s = r.control("fota\n");
    EXPECT_NE(s.find("running: apps0"), std::string::npos) << s;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// The apps partition of the run's flash file, extracted by the packing tool
// into path; its md5.
inline std::string apps_partition_md5(const std::string &pack, const std::string &run, const std::string &path) {
    sh(pack + " extract --flash " + run + "/flash.bin --partition apps " + path);
    return sh("md5sum " + path).substr(0, 32);
}

}  // namespace system_test

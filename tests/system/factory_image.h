// A run directory whose first boot finds a factory image: the host tree at
// seed packed with fs_image and written into a fresh flash image at
// run/flash.bin. FS_IMAGE_BIN names the tool.
#pragma once

#include <stdlib.h>
#include "zv_build_file.h"

#include <string>

#include "sim_nand.h"

namespace system_test {

inline bool seed_flash(const std::string &seed, const std::string &run) {
    const std::string image = seed + ".img", flash = run + "/flash.bin";
    std::string error;
    if (!sim_nand::make_fresh_file(flash, sim_nand::Geometry(), &error)) return false;
    const std::string tool = FS_IMAGE_BIN;
    return system((tool + " pack " + seed + " " + image + " >/dev/null").c_str()) == 0 &&
           system((tool + " write " + image + " " + flash + " >/dev/null").c_str()) == 0;
}

}  // namespace system_test

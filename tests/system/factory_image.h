// A run directory whose first boot finds a factory image: the host tree at
// seed packed with fs_image and written into a fresh flash image at
// run/flash.bin. FS_IMAGE_BIN names the tool.
#pragma once

#include <stdlib.h>
#include "zv_build_file.h"

#include <sys/stat.h>

#include <fstream>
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

// A run directory under root whose flash holds only the USB composition
// item (selection); empty when it could not be made.
inline std::string seed_usb_composition(const std::string &root, char selection) {
    const std::string seed = root + "/seed", run = root + "/run";
    for (const std::string &d : {seed, seed + "/nv", seed + "/nv/item_files", seed + "/nv/item_files/hsusb", run})
        if (mkdir(d.c_str(), 0755) != 0) return "";
    std::ofstream(seed + "/nv/item_files/hsusb/device_composition", std::ios::binary) << selection;
    return seed_flash(seed, run) ? run : "";
}

}  // namespace system_test

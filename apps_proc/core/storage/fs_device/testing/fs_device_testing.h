// Test support for the file system's lower layers: a chip whose boot
// loader's partition table gives "0:EFS2APPS" a chosen number of blocks
// (64 by default, at device block 352), the flash driver under it, the file
// system's time base and counters started, the device layer initialised and
// the start-up arena open for page buffers.
//
//   fs_device_testing::run({}, [](fs_device_testing::Fixture &f) {
//       fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
//       void *page = fs_align_malloc(2048);
//       ...
//   });
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "flash_testing.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_malloc.h"
#include "sim_nand.h"

namespace fs_device_testing {

constexpr uint32_t kFirstBlock = 352;    // "0:EFS2APPS" on the device
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kPageSize = 2048;

struct Options {
    const char *flash_path = nullptr;    // see flash_testing::Options
    uint32_t blocks = 64;                // of "0:EFS2APPS"
};

using Fixture = flash_testing::Fixture;

// The project's table with "0:EFS2APPS" cut to blocks.
inline std::vector<uint8_t> table(uint32_t blocks) {
    std::vector<sim_nand::Partition> parts = sim_nand::project_partitions();
    for (sim_nand::Partition &p : parts)
        if (strcmp(p.name, "0:EFS2APPS") == 0) p.length = blocks;
    return sim_nand::table_bytes(parts);
}

// The device's page of a partition page, and its block.
inline uint32_t nand_page(uint32_t page) { return kFirstBlock * kPagesPerBlock + page; }
inline uint32_t nand_block(uint32_t block) { return kFirstBlock + block; }

inline void run(const Options &opts, const std::function<void(Fixture &)> &body) {
    flash_testing::Options o;
    o.flash_path = opts.flash_path;
    o.item9 = table(opts.blocks);
    flash_testing::run(o, [&](Fixture &f) {
        fs_time_attach();
        fs_counters_reset();
        fs_upgrade_reset();
        fs_device_init();
        fs_malloc_open();
        body(f);
        fs_malloc_close();
    });
}

inline Options on(const std::string &path) {
    Options o;
    o.flash_path = path.c_str();
    return o;
}

}  // namespace fs_device_testing

// Helpers of the page manager's tests: the device of the 64-block
// partition, page buffers, raw pages, and an independent CRC.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs_device_testing.h"

namespace fs_pm_test {

using fs_device_testing::kPageSize;
using fs_device_testing::kPagesPerBlock;

inline fs_device_t open_device() {
    fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
    EXPECT_NE(dev, nullptr);
    return dev;
}

inline uint8_t *page_buffer(uint8_t fill = 0) {
    auto *p = static_cast<uint8_t *>(fs_align_malloc(kPageSize));
    memset(p, fill, kPageSize);
    return p;
}

// A page as the flash holds it (its main bytes), empty when unreadable.
inline std::vector<uint8_t> read_page(fs_device_t dev, uint32_t page) {
    alignas(128) static uint8_t buf[kPageSize];
    if (fs_device_read_page(dev, page, buf, 0, 0) != 0) return {};
    return std::vector<uint8_t>(buf, buf + kPageSize);
}

// The inverted, reflected CRC-16 of the log pages, bit by bit.
inline uint16_t crc16_x25(const std::vector<uint8_t> &bytes) {
    uint16_t reg = 0xFFFF;
    for (uint8_t b : bytes) {
        reg ^= b;
        for (int i = 0; i < 8; ++i) reg = (reg & 1) ? uint16_t((reg >> 1) ^ 0x8408) : uint16_t(reg >> 1);
    }
    return uint16_t(~reg);
}

// The same from python3-crcmod ("x-25"); 0x10000 when it is not there.
inline uint32_t crcmod_x25(const std::vector<uint8_t> &bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        char s[3];
        snprintf(s, sizeof s, "%02x", b);
        hex += s;
    }
    const std::string cmd = "/usr/bin/python3 -c \"import crcmod.predefined,sys;"
                            "print(crcmod.predefined.mkCrcFun('x-25')(bytes.fromhex(sys.argv[1])))\" " + hex;
    unsigned v = 0x10000;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        if (fscanf(p, "%u", &v) != 1) v = 0x10000;
        pclose(p);
    }
    return v;
}

}  // namespace fs_pm_test

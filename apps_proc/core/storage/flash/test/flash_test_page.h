// A client of "0:EFS2APPS" with chip buffers for one page, for the tests.
#pragma once

#include <string.h>

#include <vector>

#include "flash.h"
#include "flash_testing.h"

namespace flash_test {

using flash_testing::ChipBuffer;
using flash_testing::Client;
using flash_testing::page_pattern;

// A client with "0:EFS2APPS" open and chip buffers for one page.
struct Page {
    Client c;
    ChipBuffer main{2048}, spare{16}, main2{2048}, spare2{16};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    Page() { EXPECT_EQ(c.open("0:EFS2APPS"), FLASH_OK); }
    dal_result write(uint32_t page, uint32_t seed = 0) {
        // The spare pattern uses seed + 1, and intact() rebuilds both patterns the same way.
        const auto m = page_pattern(page, 2048, seed), s = page_pattern(page, 16, seed + 1);
        memcpy(main.data(), m.data(), 2048);
        memcpy(spare.data(), s.data(), 16);
        return c.write(page, 1, main.data(), spare.data());
    }
    dal_result read(uint32_t page) {
        // The fill keeps bytes of an earlier read from passing for data of this one.
        memset(main2.data(), 0x5A, 2048);
        memset(spare2.data(), 0x5A, 16);
        return c.read(page, 1, main2.data(), spare2.data());
    }
    // Judges the buffers as the last read() left them, so page and seed must be those of that read
    // and its write.
    bool intact(uint32_t page, uint32_t seed = 0) const {
        return std::vector<uint8_t>(main2.data(), main2.data() + 2048) == page_pattern(page, 2048, seed) &&
               std::vector<uint8_t>(spare2.data(), spare2.data() + 16) == page_pattern(page, 16, seed + 1);
    }
    bool main_all(uint8_t v) const {
        for (uint32_t i = 0; i < 2048; ++i) {
            if (main2.data()[i] != v) return false;
        }
        return true;
    }
};

}  // namespace flash_test

// Shared helpers of the packet-buffer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dsm.h"
#include "zv_kernel_test.h"

namespace dsm_test {

// Runs f on a kernel thread of a fresh virtual-time kernel.
template <typename F>
void in_kernel(F f) {
    zv_test::run_in_kernel(f);
}

inline dsm_pool *const kStartupPools[] = {&dsm_small_item_pool, &dsm_large_item_pool,
                                          &dsm_dup_item_pool};

// Runs f with the start-up pools created; afterwards every item must be back
// (a leak fails the test) and the pools are retired for the next test.
template <typename F>
void with_pools(F f) {
    in_kernel([&] {
        dsm_init();
        f();
        bool all_back = true;
        for (dsm_pool *pool : kStartupPools) {
            EXPECT_EQ(pool->free_count, pool->item_count) << "items leaked";
            all_back = all_back && pool->free_count == pool->item_count;
        }
        if (all_back)
            for (dsm_pool *pool : kStartupPools) dsm_retire_pool(pool);
    });
}

// A packet holding 'count' bytes 0, 1, 2, ... from the given pool.
inline dsm_item *make_packet(uint32_t count, dsm_pool *pool = &dsm_small_item_pool,
                             uint8_t first = 0) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    dsm_item *packet = nullptr;
    EXPECT_EQ(DSM_PUSHDOWN_TAIL_LONG(&packet, bytes.data(), count, pool), count);
    return packet;
}

inline std::vector<uint8_t> contents(const dsm_item *packet) {
    std::vector<uint8_t> out(dsm_length_packet(packet));
    dsm_extract_long(packet, 0, out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

inline std::vector<uint8_t> iota_bytes(uint32_t count, uint8_t first = 0) {
    std::vector<uint8_t> out(count);
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline uint32_t item_count(const dsm_item *packet) {
    uint32_t n = 0;
    for (; packet; packet = packet->pkt_ptr) ++n;
    return n;
}

// What a fatal error naming a user's file:line prints at the reset: the
// service's own constant position, then the user's as the failure's text.
inline std::string names(const char *file, int line) {
    return "fatal error: dsm:[0-9]+:Error Fatal, parameters: 0 0 0; " + std::string(file) + ":" +
           std::to_string(line) + ": 0x";
}

}  // namespace dsm_test

// Private state of the flash-partition interface.
#pragma once

#include <cstdint>

#include "dal.h"
#include "zvapi_ftl.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

// An open partition.
struct ftl_slot {
    bool used;
    dal_device_handle dev;
    zvapi_FTL_info info;
    char name[ZVAPI_FTL_NAME_MAX + 1];
    uint8_t share;              // callers holding the handle
    uint8_t *bitmap;            // one bit per physical block, 1 = bad
    uint32_t phys_blocks;
    uint32_t pages_per_block;
    uint32_t page_size;
    uint32_t spare_size;        // spare bytes of a page left to the user
    int bounce;                 // index of the slot's bounce buffer
};

namespace ftl {

constexpr uint32_t kBounceBuffers = 2;
constexpr uint32_t kMaxRun = 64;   // pages of one driver call

struct Bounce {
    uint8_t *host;
    zvrt_mem_region region;    // null while free
};

struct State {
    zvrt::LazyMutex lock;      // made by the first open, kept
    uint32_t initialised;      // 1 while a partition is open
    ftl_slot slots[ZVAPI_FTL_SLOTS];
    Bounce bounces[kBounceBuffers];
};
extern State g;

// Usable blocks of a partition of n physical blocks.
uint32_t usable_blocks(uint32_t n);
// Whether physical block b is marked bad in the slot's bitmap.
bool is_bad(const ftl_slot *s, uint32_t b);
// Closes the slot's driver client and frees what it holds.
void release(ftl_slot *s);
// Gives bounce buffer i back.
void give_bounce(int i);

}  // namespace ftl

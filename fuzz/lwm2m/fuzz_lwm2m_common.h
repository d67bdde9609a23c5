// What every LwM2M codec target shares: traps, and the system heap's use,
// which must be back where it was after each input.
#pragma once

#include <stdint.h>

#include "memheap.h"

namespace fuzz_lwm2m {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

inline uint32_t heap_in_use() { return memheap_used_bytes(sys_memheap()); }

}  // namespace fuzz_lwm2m

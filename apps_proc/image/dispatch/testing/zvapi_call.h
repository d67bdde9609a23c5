// Test support: a module's request through the service registry, as the
// kernel's module dispatcher makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "zvapi_dispatch.h"

namespace zvapi_test {

// Request id with its first two words and the argument block's first words
// (the rest 0).
inline int32_t call(uint32_t id, uint32_t word0 = 0, uint32_t word1 = 0,
                    std::initializer_list<uint32_t> args = {}) {
    uint32_t block[ZVAPI_ARG_WORDS] = {};
    size_t i = 0;
    for (uint32_t a : args) {
        if (i < ZVAPI_ARG_WORDS) block[i++] = a;
    }
    return zvapi_dispatch_call(id - ZVAPI_DISPATCH_FIRST_ID, word0, word1, block);
}

}  // namespace zvapi_test

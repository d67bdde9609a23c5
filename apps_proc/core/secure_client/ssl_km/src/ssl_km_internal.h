// The key-manager client's state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvrt_guard.h"
#include "zvtee_invoke.h"

namespace ssl_km {

constexpr uint32_t kParamSize = 128;

struct KeyManager {
    zvrt::LazyMutex mutex;   // the object and the shared parameter buffer
    zvtee_object obj;        // opened on first use, kept
    uint8_t params[kParamSize];
    size_t params_len;
};
extern KeyManager g_km;

}  // namespace ssl_km

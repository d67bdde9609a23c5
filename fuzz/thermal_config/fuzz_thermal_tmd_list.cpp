// The modem's answer to the thermal mitigation device-list request is
// outside input: whatever it holds, the engine reads only the bytes given,
// marks only its own rows and never more than it has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "thermal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kNames[] = {"pa", "cx_vdd_limit", "cpuv_restriction_cold", "cpr_cold", "modem",
                                         "modem_current"};
    constexpr uint32_t kRows = sizeof kNames / sizeof kNames[0];
    uint8_t listed[kRows + 1] = {};
    listed[kRows] = 0xA5;   // a guard the decoder must not touch
    const uint32_t n = tmd_match_device_list(data, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), kNames,
                                             kRows, listed);
    uint32_t set = 0;
    for (uint32_t i = 0; i < kRows; ++i) set += listed[i] ? 1 : 0;
    for (uint32_t i = 0; i < kRows; ++i)
        if (listed[i] > 1) abort();
    if (n != set || listed[kRows] != 0xA5) abort();
    return 0;
}

// A thread's static stack between two 32-byte guard bands of the value 90,
// filled before the thread starts and compared when its work ends.
#pragma once

#include <cstdint>
#include <cstring>

template <uint32_t Bytes>
struct blv_guarded_stack {
    static constexpr uint32_t kGuardBytes = 32;
    static constexpr uint8_t kGuardValue = 90;
    alignas(8) uint8_t low[kGuardBytes];
    alignas(8) uint8_t body[Bytes];
    alignas(8) uint8_t high[kGuardBytes];

    void fill_guards() {
        std::memset(low, kGuardValue, kGuardBytes);
        std::memset(high, kGuardValue, kGuardBytes);
    }
    bool guards_intact() const {
        for (uint32_t i = 0; i < kGuardBytes; ++i)
            if (low[i] != kGuardValue || high[i] != kGuardValue) return false;
        return true;
    }
};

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

#include "zv_rtos.h"

// Makes a transfer thread's record free for a new start: a thread that has
// not completed keeps it (busy, its state in *state); a completed one is
// terminated and deleted (failed when the delete is refused).
enum class blv_thread_reuse { free, busy, failed };
inline blv_thread_reuse blv_thread_take(TX_THREAD &thread, bool &made, uint32_t *state) {
    *state = 0;
    if (!made) return blv_thread_reuse::free;
    tx_thread_info_get(&thread, nullptr, state, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (*state != TX_COMPLETED) return blv_thread_reuse::busy;
    tx_thread_terminate(&thread);
    if (tx_thread_delete(&thread) != TX_SUCCESS) return blv_thread_reuse::failed;
    made = false;
    return blv_thread_reuse::free;
}

/*
 * What tests read of the wake-up controller: the words of its block in the
 * message RAM, as the power processor reads them.
 */
#pragma once

#include <stdint.h>

#include "hw_io.h"
#include "mpmint.h"
#include "shm_access.h"

/* A 32-bit word of the block (MPMINT_OFF_*), 0 before start-up. */
inline uint32_t mpmint_testing_word(uint32_t offset) {
    const uint32_t block = mpmint_block_address();
    const void *p = block != 0 ? sim_phys_to_virt(block + offset) : nullptr;
    return p != nullptr ? shm_load32(p) : 0;
}

/* An input's bit in one register group (MPMINT_OFF_ENABLE ...). */
inline bool mpmint_testing_bit(uint32_t group, uint32_t id) {
    return ((mpmint_testing_word(group + 4 * (id / 32)) >> (id % 32)) & 1u) != 0;
}

/* The trigger type as the block holds it. */
inline uint32_t mpmint_testing_block_trigger(uint32_t id) {
    return (mpmint_testing_bit(MPMINT_OFF_DETECT_A, id) ? MPMINT_TRIGGER_DETECT_A : 0u) |
           (mpmint_testing_bit(MPMINT_OFF_DETECT_B, id) ? MPMINT_TRIGGER_DETECT_B : 0u) |
           (mpmint_testing_bit(MPMINT_OFF_POLARITY, id) ? MPMINT_TRIGGER_POLARITY : 0u);
}

// Which fired wake-up inputs the replay after a sleep triggers, from the
// status words the power processor wrote (any bits) and the enable words.
#pragma once

#include <stdint.h>

namespace mpmint_replay {

struct Input {
    uint8_t id;      // 0..63
    uint8_t word;    // id / 32
    uint8_t bit;     // id % 32
    uint8_t gpio;    // MPMINT_NO_GPIO when the input is an interrupt line
    int32_t irq;     // -1 when it is a GPIO
    uint32_t pending;   // its word's status & enable
};

// The inputs to trigger, word 0 first and each word's highest bit first;
// inputs with neither a GPIO nor a line are left out. The count (at most 64).
uint32_t inputs(const uint32_t status[2], const uint32_t enable[2], Input out[64]);

}  // namespace mpmint_replay

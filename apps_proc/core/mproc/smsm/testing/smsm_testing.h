// What tests of the components on SMSM need of its insides.
#pragma once

#include <stdint.h>

namespace smsm_test {

// Forgets SMSM's state and devices: the next smsm_init starts afresh on a
// test's fresh chip.
void reset();

// Lets SMSM go on the chip it runs on, for a fresh start on the same chip
// (a fuzz target's next input): its interrupt handlers and deferred
// routines and its callback records go, then its state and devices.
void release();

// What an interrupt from host would run: its deferred work.
void interrupt(uint32_t host);

}  // namespace smsm_test

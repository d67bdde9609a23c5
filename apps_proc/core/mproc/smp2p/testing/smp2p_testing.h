// What a fuzz target of SMP2P needs of its insides.
#pragma once

#include <stdint.h>

namespace smp2p_test {

// Lets SMP2P go on the chip it runs on, for a fresh start on the same chip
// (a fuzz target's next input): its interrupt handlers and deferred
// routines go, then its state and devices. The contexts are the clients'
// to free (smp2p_os_free).
void release();

// What the modem's interrupt would run: host's deferred work.
void interrupt(uint32_t host);

}  // namespace smp2p_test

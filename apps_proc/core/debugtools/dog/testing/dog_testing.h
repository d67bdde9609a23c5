// For tests that start the watchdog service on a chip they then take down.
#pragma once

namespace dog_test {

// Turns the watchdog off and gives back the interrupt controller the
// service attached: it never lets go of it itself, and the next test's
// fresh chip starts the service anew.
void release_devices();

}  // namespace dog_test

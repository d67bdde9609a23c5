// What tests of the components on SMSM need of its insides.
#pragma once

namespace smsm_test {

// Forgets SMSM's state and devices: the next smsm_init starts afresh on a
// test's fresh chip.
void reset();

}  // namespace smsm_test

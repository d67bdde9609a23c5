// The I2C master and the link for tests with a fresh chip.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Stops the daemon and forgets the master, the handles and the counters,
// inside the chip that made them.
void blv_i2c_testing_forget();

// The check the daemon and the transactions give a frame read from the
// controller, for any bytes: 1 with the body it would post, else 0.
int blv_i2c_testing_receive(const uint8_t *frame, size_t length, const uint8_t **body, size_t *body_length);

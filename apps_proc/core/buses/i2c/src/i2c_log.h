// The "I2C_LOG" ULog (1024 bytes), opened on first use; the engine's
// messages carry the device's address as their first value.
#pragma once

#include <stdint.h>

struct I2cDev;

void i2c_log_text(const char *fmt, uint32_t a, uint32_t b, uint32_t c);
void i2c_log_open();
void i2c_log_forget();

template <typename... A>
void i2c_log(const I2cDev *d, const char *fmt, A... a) {
    uint32_t v[3] = {uint32_t(uintptr_t(a))..., 0u};
    (void)d;
    i2c_log_text(fmt, v[0], sizeof...(A) > 1 ? v[1] : 0u, sizeof...(A) > 2 ? v[2] : 0u);
}

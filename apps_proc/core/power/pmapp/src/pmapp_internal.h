// What the battery service shares with VBUS detection: the charger chip's
// registers, each access opening and closing the I2C device, under the
// service's lock (the chip's register pointer is shared).
#pragma once

#include <stdint.h>

#include "pm.h"
#include "zvrt.h"

namespace pmapp {

zvrt_mutex *charger_lock();
// 5 when the device cannot be opened or the read fails, 6 when the write
// or the close fails.
pm_err_flag_type charger_read(uint8_t reg, uint8_t *value);
pm_err_flag_type charger_write(uint8_t reg, uint8_t value);

}  // namespace pmapp

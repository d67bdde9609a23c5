// The board's temperature sensors ("TSENS_BSP"): five sensors, all enabled,
// threshold interrupt 216, and the typical part's calibration for sensors
// whose fuses carry none.
#pragma once

#include "tsens.h"

namespace dalconfig {

inline constexpr TsensBspType k_tsens_bsp = {
    5, 0x1F, 216, 150, {480, 480, 480, 480, 480}, {12603, 12603, 12603, 12603, 12603}, 30, 120,
};

}  // namespace dalconfig

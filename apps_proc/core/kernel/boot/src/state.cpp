// The start-up code's state, on its own so that the interrupt entry can be
// linked without the rest of start-up.
#include "boot_internal.h"

namespace kernel_boot {

BootState g_boot = {.secure_collapse_notify = 1, .clock_mode = SIM_CLOCK_REAL};

}  // namespace kernel_boot

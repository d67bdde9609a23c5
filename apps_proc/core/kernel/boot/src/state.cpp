// The start-up code's state, on its own so that the interrupt entry can be
// linked without the rest of start-up.
#include "boot_internal.h"

namespace kernel_boot {

BootState g_boot = {.secure_collapse_notify = 1};

}  // namespace kernel_boot

// The port the firmware enters the kernel through (zv_rtos.h): the same
// kernel as sim_kernel_boot, in the time the program chose beforehand.
#include <atomic>

#include "sim_kernel.h"

namespace {
std::atomic<sim_clock_mode> g_mode{SIM_CLOCK_REAL};
}  // namespace

extern "C" {

void sim_kernel_clock_mode_set(enum sim_clock_mode mode) { g_mode = mode; }

void zv_rtos_enter(void (*app_define)(void *first_free)) { sim_kernel_boot(g_mode, app_define); }

void zv_rtos_external_tick(void) { sim_kernel_use_external_tick(); }

}  // extern "C"

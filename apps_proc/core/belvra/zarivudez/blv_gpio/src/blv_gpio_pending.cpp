// PENDING: the GPIO monitor is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it; the monitor modes are only kept for GPIOs 0 to 63 (mode 0 at
// first), for the lines that take GPIOs out of the monitor and their tests.
// Its own component replaces this file.
#include "blv_gpio.h"

#include "blv_print.h"

namespace {
constexpr uint32_t kGpios = 64;
uint32_t g_modes[kGpios];
}  // namespace

extern "C" {

void blv_gpio_monitor_mode_set(uint32_t gpio, uint32_t mode) {
    if (gpio < kGpios) g_modes[gpio] = mode;
}

uint32_t blv_gpio_monitor_mode_get(uint32_t gpio) { return gpio < kGpios ? g_modes[gpio] : 4; }

int blv_gpio_monitor_init(void) {
    blv_printf("Error: fail to malloc for blv gpio monitor\r\n");
    return -1;
}

}  // extern "C"

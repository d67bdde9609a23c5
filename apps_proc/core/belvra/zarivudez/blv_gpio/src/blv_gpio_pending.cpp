// PENDING: the GPIO monitor is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_gpio.h"

#include "blv_print.h"

extern "C" {

int blv_gpio_monitor_init(void) {
    blv_printf("Error: fail to malloc for blv gpio monitor\r\n");
    return -1;
}

}  // extern "C"

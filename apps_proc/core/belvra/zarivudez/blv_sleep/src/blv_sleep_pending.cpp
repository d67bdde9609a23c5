// PENDING: deep sleep is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_sleep.h"

#include "blv_print.h"

extern "C" {

int blv_MonDeepSleep_init(void) {
    blv_printf("Error: [%s]: fail to create tx event flag\n\r", "blv_MonDeepSleep_init");
    return -1;
}

}  // extern "C"

// PENDING: the delta modem upgrade is not built yet; its thread does not
// start, so a pending count only runs down. The firmware images' component
// replaces this file once it has it.
#include "blv_fota.h"
#include "blv_print.h"

extern "C" int blv_delta_modem_thread(void) {
    blv_printf("Error: delta modem upgrade not available\r\n");
    return -1;
}

// PENDING: HTTP form transfers are not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_http_form.h"

#include "blv_print.h"

extern "C" {

int blv_InitHttpFormReceiver(void) {
    blv_printf("tx_event_flags_create error: errno: %u\n\r", 0u);
    return -1;
}

}  // extern "C"

// PENDING: the SMS service is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_sms.h"

#include "blv_print.h"

extern "C" {

int sms_app_init(void) {
    blv_printf("Failed to create thread for command (%d).\n\r", 0);
    return -1;
}

}  // extern "C"

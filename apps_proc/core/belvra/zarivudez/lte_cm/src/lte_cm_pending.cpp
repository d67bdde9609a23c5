// PENDING: the connection manager is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "lte_cm.h"

#include "blv_print.h"

extern "C" {

int lte_cm_init(void) {
    blv_printf("Failed to create thread for command (%u).\n\r", 0u);
    return -1;
}

}  // extern "C"

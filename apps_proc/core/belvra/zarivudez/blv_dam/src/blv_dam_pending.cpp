// PENDING: customer module loading is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_dam.h"

#include "blv_print.h"

extern "C" {

int blv_customer_app_load(void) {
    return -1;
}

}  // extern "C"

// PENDING: terrestrial positioning is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_wpn.h"

#include "blv_print.h"

extern "C" {

int blv_location_wpn_env_fix_nv(void) {
    return -1;
}

}  // extern "C"

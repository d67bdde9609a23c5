// PENDING: the console shell is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_console.h"

#include "blv_print.h"

extern "C" {

int blv_console_thread_start(void) {
    return -1;
}

int demo_cli_start(void) {
    return -1;
}

}  // extern "C"

// PENDING: memory probes and wakelocks are not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_sys.h"

#include "blv_print.h"

extern "C" {

int blv_memory_monitor_start(void) {
    blv_printf("Error: fail to create thread memory monitor\r\n");
    return -1;
}

int blv_wakelock_start(void *lock, uint64_t duration_ms) {
    (void)lock;
    (void)duration_ms;
    blv_printf("%s:%d: fail to create timer\r\n", "blv_wakelock_start", __LINE__);
    return -1;
}

}  // extern "C"

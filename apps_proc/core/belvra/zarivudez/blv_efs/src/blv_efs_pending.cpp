// PENDING: modem file get/put is not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_efs.h"

#include "blv_print.h"

extern "C" {

int blv_efs_get(const char *path, void *buffer, uint32_t length) {
    (void)path;
    (void)buffer;
    (void)length;
    return -1;
}

int blv_efs_put(const char *path, const void *data, uint32_t length) {
    (void)path;
    (void)data;
    (void)length;
    return -1;
}

}  // extern "C"

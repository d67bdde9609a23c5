// The file system's global lock.
#include "fs_global_lock.h"

#include "fs_device.h"
#include "fs_osal.h"

namespace {

// Ties the mutex to the device layer's hooks: both the lock and unlock hooks run while the mutex
// is held. Init must come first; the done flag makes repeated calls harmless.
struct GlobalLock {
    fs_os_mutex mutex;
    uint8_t done;
};
GlobalLock g;

}  // namespace

extern "C" {

void fs_global_lock_init(void) {
    if (g.done) return;
    fs_osal_mutex_init(&g.mutex);
    fs_device_lock_init();
    g.done = 1;
}

void fs_global_lock_forget(void) { g = GlobalLock{}; }

void fs_global_lock(void) {
    fs_osal_mutex_lock(&g.mutex);
    fs_device_lock();
}

void fs_global_unlock(void) {
    fs_device_unlock();
    fs_osal_mutex_unlock(&g.mutex);
}

}  // extern "C"

// The network manager's wrappers of the heap and the OS layer.
#include "netmgr_platform.h"

#include <string.h>

#include "memheap.h"
#include "msg.h"

// Forwards heap, memory, mutex and signal calls to the system layer and logs them. Apart from the
// allocation and the free, the wrappers reduce the outcome to 0 or -1, so callers need not know
// the conventions of the calls beneath.
MSG_SSID_REGISTER(MSG_SSID_DS);

void *netmgr_malloc(size_t size, int line) {
    void *p = sys_malloc(size);
    if (p == nullptr) {
        // The line is the caller's, passed in by the NETMGR_MALLOC macro.
        MSG_LOG(MSG_LVL_ERROR, "Line [%d] - Failed to allocate memory", line);
        return nullptr;
    }
    MSG_LOG(MSG_LVL_LOW, "Line [%d] - Allocated memory at location[%p] of size[%d]", line, p,
            static_cast<int>(size));
    return p;
}

void netmgr_free(void *ptr, int line) {
    if (ptr == nullptr) {
        // Freeing null is logged as an error and otherwise does nothing.
        MSG_LOG(MSG_LVL_ERROR, "Line [%d] - Attempt to free NULL pointer", line);
        return;
    }
    sys_free(ptr);
    MSG_LOG(MSG_LVL_LOW, "Line [%d] - Memory successfully freed at location[%p]", line, ptr);
}

int netmgr_memset(void *ptr, int value, size_t size) {
    if (ptr == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Attempt to clear NULL pointer");
        return -1;
    }
    memset(ptr, value, size);
    MSG_LOG(MSG_LVL_LOW, "Memory successfully cleared at location[%p] of size[%d]", ptr,
            static_cast<int>(size));
    return 0;
}

int netmgr_memcpy(void *dst, const void *src, size_t size) {
    if (dst == nullptr || src == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Attempt to copy from a NULL pointer");
        return -1;
    }
    // Plain memcpy, so the two areas must not overlap.
    memcpy(dst, src, size);
    MSG_LOG(MSG_LVL_LOW, "Memory successfully copied from location[%p] to location[%p]", src, dst);
    return 0;
}

int netmgr_mutex_init(zvrt_mutex *m) {
    MSG_LOG(MSG_LVL_LOW, "INIT MUTEX %p", m);
    return m != nullptr && zvrt_mutex_init(m) == 0 ? 0 : -1;
}

int netmgr_mutex_lock(zvrt_mutex *m) {
    // Logged before the attempt, so this entry does not show that the mutex was obtained.
    MSG_LOG(MSG_LVL_LOW, "LOCK MUTEX %p", m);
    return m != nullptr && zvrt_mutex_lock(m) == 0 ? 0 : -1;
}

int netmgr_mutex_unlock(zvrt_mutex *m) {
    MSG_LOG(MSG_LVL_LOW, "UNLOCK MUTEX %p", m);
    return m != nullptr && zvrt_mutex_unlock(m) == 0 ? 0 : -1;
}

int netmgr_signal_init(zvrt_signal *s) {
    MSG_LOG(MSG_LVL_LOW, "INIT COND %p", s);
    return s != nullptr && zvrt_signal_init_default(s) == 0 ? 0 : -1;
}

int netmgr_signal_wait(zvrt_signal *s, uint32_t mask) {
    MSG_LOG(MSG_LVL_LOW, "WAIT COND %p", s);
    // The sense is reversed here: a non-zero return from the wait is the success, while the
    // neighbouring calls succeed with zero.
    return s != nullptr && zvrt_signal_wait(s, mask, ZVRT_SIGNAL_ATTR_WAIT_ALL) != 0 ? 0 : -1;
}

int netmgr_signal_set(zvrt_signal *s, uint32_t mask) {
    MSG_LOG(MSG_LVL_LOW, "SIGNAL COND %p", s);
    return s != nullptr && zvrt_signal_set(s, mask) == 0 ? 0 : -1;
}

int netmgr_signal_destroy(zvrt_signal *s) {
    MSG_LOG(MSG_LVL_LOW, "DESTROY COND %p", s);
    // The destroy call's outcome is not examined, so only a null pointer gives -1.
    if (s == nullptr) return -1;
    zvrt_signal_destroy(s);
    return 0;
}

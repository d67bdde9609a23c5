// G-Link's OS layer over the OS layer, the heap and the driver framework.
#include "glink_os.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "dal.h"
#include "err.h"
#include "intc.h"
#include "ipcint.h"
#include "memheap.h"
#include "sim_cpu.h"
#include "timetick.h"
#include "ulog_front.h"
#include "glink_internal.h"

namespace glink_os {

namespace {

// Set, clear and wait all use this one bit, so an event counts nothing: several sets before a wait
// give a single wake.
constexpr uint32_t kEventBit = 0x1;
constexpr uint64_t kCountsPerMs = 19200;

// Handles attached on first use and kept until reset(). Null means not attached yet.
struct devices {
    dal_device_handle intc;
    dal_device_handle ipc;
    dal_device_handle timer;
};
devices g_dev;

dal_device_handle intc_device() {
    // A failed attach puts the handle back to null, so the next call tries again.
    if (g_dev.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g_dev.intc) != DAL_SUCCESS) {
        g_dev.intc = nullptr;
        return nullptr;
    }
    return g_dev.intc;
}

void irq_fatal(const char *text, uint32_t irq) {
    glink::log_error(text, irq);
    ERR_FATAL(irq, 0, 0);
}

}  // namespace

void mutex_init(mutex *mu) {
    if (zvrt_mutex_init(mu) != 0) ERR_FATAL(0, 0, 0);
}
void mutex_destroy(mutex *mu) { zvrt_mutex_destroy(mu); }

void event_init(event *ev) {
    if (zvrt_signal_init_default(&ev->s) != 0) ERR_FATAL(0, 0, 0);
}
void event_set(event *ev) { zvrt_signal_set(&ev->s, kEventBit); }
void event_clear(event *ev) { zvrt_signal_clear(&ev->s, kEventBit); }
void event_destroy(event *ev) { zvrt_signal_destroy(&ev->s); }

// Returns 0 once the event is set, or ZVRT_ETIMEDOUT; other results are fatal. A timeout of 0
// waits forever, so it can't serve as a poll.
int32_t event_wait(event *ev, uint32_t timeout_ms) {
    uint32_t bits = 0;
    // The 64-bit constant widens the product: 10 ms gives 192000 counts, and from 223697 ms on the
    // product would no longer fit 32 bits.
    const xo_ticks counts = timeout_ms == 0 ? ZVRT_WAIT_FOREVER : timeout_ms * kCountsPerMs;
    const zvrt_result rc = zvrt_signal_wait_timed_nodefer(&ev->s, kEventBit, ZVRT_SIGNAL_ATTR_WAIT_ANY,
                                                          &bits, counts);
    if (rc == ZVRT_ETIMEDOUT) return ZVRT_ETIMEDOUT;
    if (rc != 0) {
        glink::log_error("Unable to wait on an OS event (status = %d ).", static_cast<uint32_t>(rc));
        ERR_FATAL(static_cast<uint32_t>(rc), 0, 0);
    }
    // Consumes the wake, so the next wait blocks until a new set. Sets made before this clear
    // merge into the same wake, so a caller must look at its shared state after returning.
    event_clear(ev);
    return 0;
}

void *calloc(size_t size) { return sys_calloc(1, size); }
void free(void *p) { sys_free(p); }

// Returns the full source length, so a result of dst_size or more means the text was cut: "abcdef"
// into 4 bytes stores "abc" and returns 6.
size_t strlcpy(char *dst, const char *src, size_t dst_size) {
    const size_t len = std::strlen(src);
    // Must come before the size is reduced by one, as 0 - 1 would wrap to a huge limit.
    if (dst_size == 0) return len;
    const size_t n = len < dst_size - 1 ? len : dst_size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

// A timer that can't be attached or read is not fatal here: the result is then 0.
uint64_t now() {
    if (g_dev.timer == nullptr && dal_string_device_attach(TIMETICK_DEVICE_NAME, &g_dev.timer) != DAL_SUCCESS)
        g_dev.timer = nullptr;
    uint64_t count = 0;
    if (g_dev.timer == nullptr || timetick_get_count64(g_dev.timer, &count) != DAL_SUCCESS) return 0;
    return count;
}

thread thread_create(const char *name, uint16_t priority, uint32_t stack, void (*entry)(void *arg),
                     void *arg) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, priority);
    zvrt_thread_attr_set_stack_size(&attr, stack);
    zvrt_thread t = nullptr;
    const zvrt_result rc = zvrt_thread_create(&t, &attr, entry, arg);
    if (rc != 0) {
        glink::log_error("Thread create failed!, err=%d.", static_cast<uint32_t>(rc));
        ERR_FATAL(static_cast<uint32_t>(rc), 0, 0);
    }
    return t;
}

void irq_register(uint32_t irq, void (*isr)(void *ctx), void *ctx) {
    dal_device_handle h = intc_device();
    if (h == nullptr) irq_fatal("GLink DAL: Error attaching incomming interrupt %d.", irq);
    if (intc_register_isr(h, irq, isr, ctx, INTC_FLAGS(0, INTC_TRIGGER_RISING)) != DAL_SUCCESS)
        irq_fatal("GLink DAL: Error registering incomming interrupt %d.", irq);
}

void irq_enable(uint32_t irq) {
    dal_device_handle h = intc_device();
    // The null test comes first, so intc_enable never gets a null handle; both failures end in the
    // same fatal record.
    if (h == nullptr || intc_enable(h, irq) != DAL_SUCCESS)
        irq_fatal("GLink DAL: Error enabling incomming interrupt %d.", irq);
}

void irq_disable(uint32_t irq) {
    dal_device_handle h = intc_device();
    if (h == nullptr || intc_disable(h, irq) != DAL_SUCCESS)
        irq_fatal("GLink DAL: Error disabling incomming interrupt %d.", irq);
}

// The processor's data memory barrier: it also orders the shared memory.
void barrier() { sim_cpu_barrier(SIM_BARRIER_DMB); }

void irq_send(uint32_t target, uint32_t irq) {
    if (g_dev.ipc == nullptr && dal_device_attach(DAL_DEVICE_ID_IPC_INT, &g_dev.ipc) != DAL_SUCCESS) {
        g_dev.ipc = nullptr;
        irq_fatal("GLink DAL: Error attaching outgoing interrupt %d.", irq);
    }
    // Orders earlier shared memory writes before the trigger; without it the remote could take the
    // interrupt and still read old data.
    barrier();
    if (ipcint_trigger(g_dev.ipc, target, irq) != DAL_SUCCESS)
        irq_fatal("GLink DAL: Error sending interrupt %d.", irq);
}

void reset() {
    for (dal_device_handle *d : {&g_dev.intc, &g_dev.ipc, &g_dev.timer})
        if (*d != nullptr) dal_device_detach(*d);
    // Nulls the handles just detached, so the next use attaches again instead of reusing a stale
    // one.
    g_dev = devices{};
}

}  // namespace glink_os

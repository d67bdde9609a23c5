// The bus drivers' OS services.
#include "bus_os.h"

#include <cstring>

#include "busywait.h"
#include "driver_os_internal.h"
#include "memheap.h"
#include "zvrt.h"

// Backs the bus drivers' handles, copies, waits and DMA buffers with kernel and heap calls. An
// event and a mutex share one heap object whose kind byte says which union member is live, so the
// lock, signal and wait calls test that byte before touching the union. An event's completion bit
// stays set after a wait, so a driver clears the event before a new transfer, then waits for the
// signal. DMA buffers have no handle; their state lives in the caller's record.
struct bus_os_object {
    uint8_t kind;   // BUS_OS_KIND_*
    union {
        struct {
            zvrt_signal sent;
            zvrt_signal done;
        } event;
        zvrt_mutex mutex;
    };
};

namespace {

// Counts of the 19.2 MHz counter per unit of a bus wait.
constexpr uint64_t kWaitUnitCounts = 1000;

// Stores the pointer before testing it, so a failed allocation leaves the caller's handle null
// rather than stale.
bus_os_result create(bus_os_handle *out, uint8_t kind) {
    if (out == nullptr) return BUS_OS_ERROR_NULL;
    auto *o = static_cast<bus_os_object *>(sys_calloc(1, sizeof(bus_os_object)));
    *out = o;
    if (o == nullptr) return BUS_OS_ERROR_NO_MEMORY;
    o->kind = kind;
    if (kind == BUS_OS_KIND_EVENT) {
        zvrt_signal_init_default(&o->event.sent);
        zvrt_signal_init_default(&o->event.done);
    } else {
        zvrt_mutex_init(&o->mutex);
    }
    return BUS_OS_SUCCESS;
}

// BUS_OS_SUCCESS when h is an object of that kind.
bus_os_result check(bus_os_handle h, uint8_t kind) {
    // Reads the kind from the object itself, so only null is caught here; a handle already
    // destroyed must not be passed.
    if (h == nullptr) return BUS_OS_ERROR_NULL;
    return h->kind == kind ? BUS_OS_SUCCESS : BUS_OS_ERROR_UNKNOWN_KIND;
}

}  // namespace

extern "C" {

bus_os_result bus_os_malloc(void **out, uint32_t size) {
    if (out == nullptr) return BUS_OS_ERROR_NULL;
    *out = sys_malloc(size);
    return *out != nullptr ? BUS_OS_SUCCESS : BUS_OS_ERROR_NO_MEMORY;
}

bus_os_result bus_os_free(void *ptr) {
    sys_free(ptr);
    return BUS_OS_SUCCESS;
}

int32_t bus_os_memcpy(void *dst, uint32_t size, const void *src, uint32_t length) {
    // A zero length passes even with null pointers; a length of 12 into a size of 8 is refused
    // whole, not cut short.
    if (length > size || (length != 0 && (dst == nullptr || src == nullptr))) return -1;
    // memmove lets source and destination overlap.
    if (length != 0) std::memmove(dst, src, length);
    return 0;
}

int32_t bus_os_memset(void *ptr, uint32_t value, uint32_t length) {
    if (length == 0) return 0;
    if (ptr == nullptr) return -1;
    // Only the low byte counts: 0x1234 fills with 0x34.
    std::memset(ptr, int(value & 0xFFu), length);
    return 0;
}

bus_os_result bus_os_create_event(bus_os_handle *out) { return create(out, BUS_OS_KIND_EVENT); }

bus_os_result bus_os_create_mutex(bus_os_handle *out) { return create(out, BUS_OS_KIND_MUTEX); }

// No thread may still wait on or hold the object, since its memory is freed here.
bus_os_result bus_os_destroy_object(bus_os_handle h) {
    if (h == nullptr) return BUS_OS_ERROR_NULL;
    switch (h->kind) {
    case BUS_OS_KIND_EVENT:
        // The kernel's objects go too: freed memory that still looked like
        // live signals could not be made into new ones.
        zvrt_signal_destroy(&h->event.sent);
        zvrt_signal_destroy(&h->event.done);
        break;
    case BUS_OS_KIND_MUTEX:
        zvrt_mutex_destroy(&h->mutex);
        break;
    default:
        return BUS_OS_ERROR_UNKNOWN_KIND;
    }
    sys_free(h);
    return BUS_OS_SUCCESS;
}

bus_os_result bus_os_lock(bus_os_handle h) {
    const bus_os_result r = check(h, BUS_OS_KIND_MUTEX);
    if (r == BUS_OS_SUCCESS) zvrt_mutex_lock(&h->mutex);
    return r;
}

bus_os_result bus_os_unlock(bus_os_handle h) {
    const bus_os_result r = check(h, BUS_OS_KIND_MUTEX);
    if (r == BUS_OS_SUCCESS) zvrt_mutex_unlock(&h->mutex);
    return r;
}

bus_os_result bus_os_signal_event(bus_os_handle h) {
    const bus_os_result r = check(h, BUS_OS_KIND_EVENT);
    if (r == BUS_OS_SUCCESS) zvrt_signal_set(&h->event.done, BUS_OS_EVENT_DONE);
    return r;
}

bus_os_result bus_os_clear_event(bus_os_handle h) {
    const bus_os_result r = check(h, BUS_OS_KIND_EVENT);
    if (r == BUS_OS_SUCCESS) {
        zvrt_signal_clear(&h->event.sent, BUS_OS_EVENT_SENT);
        zvrt_signal_clear(&h->event.done, BUS_OS_EVENT_DONE);
    }
    return r;
}

int32_t bus_os_wait_event(bus_os_handle h, uint32_t value) {
    if (check(h, BUS_OS_KIND_EVENT) != BUS_OS_SUCCESS) return -1;
    // The 64-bit constant widens the product: a value of 5,000,000 gives 5,000,000,000 counts,
    // past 32 bits. A value of 192 is 192,000 counts, or 10 ms.
    return driver_os::wait_bits(&h->event.done, BUS_OS_EVENT_DONE, value * kWaitUnitCounts);
}

int32_t bus_os_wait_event_forever(bus_os_handle h) {
    if (check(h, BUS_OS_KIND_EVENT) != BUS_OS_SUCCESS || zvrt_in_interrupt_context() || zvrt_interrupts_disabled())
        return -1;
    for (;;) {
        const uint32_t bits = zvrt_signal_wait(&h->event.done, BUS_OS_EVENT_DONE, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        // Other nonzero bits without the completion bit send the loop round to wait again.
        if (bits & BUS_OS_EVENT_DONE) return 0;
        if (bits == 0) return -1;   // the wait itself failed
    }
}

void bus_os_busy_wait(uint32_t us) { busywait_us(us); }

bus_os_result bus_os_dma_alloc(bus_os_dma_buffer *buffer) {
    if (buffer == nullptr) return BUS_OS_ERROR_NULL;
    // Filled locally first, so a failure leaves the caller's record as it was.
    driver_os::DmaRegion r{};
    switch (driver_os::dma_region_create(buffer->size, r)) {
    case driver_os::DmaResult::ok: break;
    case driver_os::DmaResult::no_pool: return BUS_OS_ERROR_NO_BUFFER;
    case driver_os::DmaResult::not_created: return BUS_OS_ERROR_REGION;
    case driver_os::DmaResult::no_attributes: return BUS_OS_ERROR_REGION_ATTR;
    }
    buffer->region = r.region;
    buffer->virt = r.virt;
    buffer->phys = r.phys;
    return BUS_OS_SUCCESS;
}

bus_os_result bus_os_dma_free(bus_os_dma_buffer *buffer) {
    if (buffer == nullptr || buffer->region == nullptr) return BUS_OS_ERROR_NULL;
    // Deleted before the record is cleared, which loses the handle. Clearing makes a second free
    // answer BUS_OS_ERROR_NULL, and also zeroes size, which must be set again before the record is
    // reused.
    zvrt_mem_region_delete(buffer->region);
    *buffer = bus_os_dma_buffer{};
    return BUS_OS_SUCCESS;
}

}  // extern "C"

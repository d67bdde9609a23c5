// The UART driver's OS services.
#include "uart_os.h"

#include <cstring>

#include "devcfg.h"
#include "driver_os_internal.h"
#include "hw_io.h"
#include "hwio.h"
#include "memheap.h"
#include "timer.h"
#include "zvrt.h"

// Backs a UART driver's events, mutexes, memory records, property reads and sleeps with the
// kernel, the heap and the timer service. The create and memory functions return a heap object, or
// null on failure, and the caller hands it back through the matching call. Memory records come in
// two sorts: one owns a DMA region and ends in release, the other describes memory that already
// exists and ends in unmap.
struct uart_os_event {
    zvrt_signal signal;
};

struct uart_os_mutex {
    zvrt_mutex mutex;
};

namespace {

// Being 64-bit, it widens the product in the event wait: 300,000 ms makes 5,760,000,000 counts,
// which 32 bits cannot hold.
constexpr uint64_t kCountsPerMs = 19200;

// The record, or null when there is no memory for it.
uart_os_mem *new_record() { return static_cast<uart_os_mem *>(sys_calloc(1, sizeof(uart_os_mem))); }

}  // namespace

extern "C" {

uart_os_event *uart_os_event_create(void) {
    auto *e = static_cast<uart_os_event *>(sys_calloc(1, sizeof(uart_os_event)));
    if (e != nullptr) zvrt_signal_init_default(&e->signal);
    return e;
}

void uart_os_event_destroy(uart_os_event *event) {
    if (event == nullptr) return;
    // The signal lives inside the allocation, so it is destroyed before the memory is freed.
    zvrt_signal_destroy(&event->signal);
    sys_free(event);
}

void uart_os_event_set(uart_os_event *event) {
    if (event != nullptr) zvrt_signal_set(&event->signal, UART_OS_EVENT_BIT);
}

void uart_os_event_clear(uart_os_event *event) {
    if (event != nullptr) zvrt_signal_clear(&event->signal, UART_OS_EVENT_BIT);
}

int32_t uart_os_event_wait(uart_os_event *event, uint32_t ms) {
    if (event == nullptr) return -1;
    return driver_os::wait_bits(&event->signal, UART_OS_EVENT_BIT, ms * kCountsPerMs);
}

uart_os_mutex *uart_os_mutex_create(void) {
    auto *m = static_cast<uart_os_mutex *>(sys_calloc(1, sizeof(uart_os_mutex)));
    if (m != nullptr) zvrt_mutex_init(&m->mutex);
    return m;
}

void uart_os_mutex_destroy(uart_os_mutex *mutex) {
    if (mutex == nullptr) return;
    zvrt_mutex_destroy(&mutex->mutex);
    sys_free(mutex);
}

void uart_os_mutex_lock(uart_os_mutex *mutex) {
    if (mutex != nullptr) zvrt_mutex_lock(&mutex->mutex);
}

void uart_os_mutex_unlock(uart_os_mutex *mutex) {
    if (mutex != nullptr) zvrt_mutex_unlock(&mutex->mutex);
}

void *uart_os_malloc(uint32_t size) { return sys_malloc(size); }

void uart_os_free(void *ptr) { sys_free(ptr); }

void uart_os_memcpy(void *dst, const void *src, uint32_t size) {
    // memmove lets the two ranges overlap.
    if (dst != nullptr && src != nullptr && size != 0) std::memmove(dst, src, size);
}

uart_os_mem *uart_os_mem_alloc(uint32_t size) {
    // The record comes first, so running out of heap leaves no region to undo.
    uart_os_mem *mem = new_record();
    if (mem == nullptr) return nullptr;
    driver_os::DmaRegion r{};
    if (driver_os::dma_region_create(size, r) != driver_os::DmaResult::ok) {
        sys_free(mem);
        return nullptr;
    }
    *mem = uart_os_mem{r.region, r.phys, r.virt, size};
    return mem;
}

void uart_os_mem_release(uart_os_mem *mem) {
    if (mem == nullptr) return;
    // A null region marks memory the record does not own.
    if (mem->region != nullptr) zvrt_mem_region_delete(mem->region);
    sys_free(mem);
}

uart_os_mem *uart_os_mem_map(uint32_t phys, uint32_t size) {
    uint32_t virt = 0;
    // Size 0 is refused here because the last-byte address below, virt + size - 1, would fall
    // before the start.
    if (size == 0 || hwio_map_region(phys, size, 0, &virt) != 0) return nullptr;
    // Only memory has a processor view; the range must lie in one piece of it.
    auto *host = static_cast<uint8_t *>(sim_phys_to_virt(virt));
    // The sum is taken in 64 bits: 0xFFFFFF00 + 0x200 gives 0x100000100 and is refused, where 32
    // bits would wrap to 0x100. Testing it first also keeps the last-byte address from wrapping.
    if (host == nullptr || uint64_t{virt} + size > 0x100000000ull ||
        sim_phys_to_virt(virt + size - 1) != host + (size - 1))
        return nullptr;
    uart_os_mem *mem = new_record();
    if (mem != nullptr) *mem = uart_os_mem{nullptr, phys, host, size};
    return mem;
}

// Frees the record alone, so a record from uart_os_mem_alloc must go to release or its region
// stays behind.
void uart_os_mem_unmap(uart_os_mem *mem) { sys_free(mem); }

int32_t uart_os_get_property(dal_device_id device, const char *name, uint32_t *out) {
    if (name == nullptr || out == nullptr) return -1;
    dal_prop_handle handle{};
    dal_prop_value value{};
    if (dal_sys_get_property_handle(device, &handle) != 0 ||
        dal_sys_get_property_value(&handle, name, 0, &value) != 0)
        return -1;
    // Arrays, structures and other lengths fail here, before out is written.
    if (value.kind != DAL_PROP_TYPE_NUMBER || value.length != 4) return -1;
    *out = value.val.number;
    return 0;
}

void uart_os_sleep(uint32_t ms) { timer_sleep(ms, T_MSEC, 0); }

void uart_os_log(uint32_t, const char *, ...) {}

}  // extern "C"

// The F3 RAM trace's ring: initialisation, the save path and the
// configuration bytes. The save path takes no lock and allocates nothing:
// the only shared update is the write index, advanced by compare-and-swap,
// after which each writer fills its own bytes.
#include "f3_trace.h"

#include <atomic>
#include <cstring>

#include "byteorder.h"
#include "f3_trace_internal.h"
#include "f3_trace_testing.h"
#include "hw_io.h"
#include "msg.h"

namespace {

constexpr uint8_t kDefaultControl = F3_TRACE_CONTROL_ON;
constexpr uint8_t kDefaultDetail = 0xFF;
constexpr uint32_t kUpperLevels = 0xFFFFFFE0u;
constexpr uint32_t kMaxKind = 2;
constexpr uint32_t kCountField = 0x1F;   // the control word's argument count
constexpr uint32_t kMaxRecord = 10 + 6 + 4 * kCountField;

struct f3_trace_state {
    std::atomic<uint8_t> control{kDefaultControl};
    std::atomic<uint8_t> detail{kDefaultDetail};
    std::atomic<uint8_t> wrapped{0};
    std::atomic<uint8_t> source{F3_TRACE_SOURCE_NONE};
    std::atomic<uint32_t> initialised{0};
    std::atomic<uint32_t> init_guard{0};
    std::atomic<uint32_t> level_mask{kDefaultDetail >> 3 | kUpperLevels};
    std::atomic<uint32_t> write_index{0};
    uint8_t *ring = nullptr;   // the ring, its header right after it
};

f3_trace_state g_trace;

// Without a chip (tests of other components) the trace keeps its ring in
// ordinary memory.
alignas(8) uint8_t g_no_chip_ring[F3_TRACE_RING_SIZE + F3_TRACE_HEADER_SIZE];

uint8_t *ring_memory() {
    void *va = sim_phys_to_virt(F3_TRACE_RING_PHYS);
    if (va == nullptr || sim_phys_to_virt(F3_TRACE_HEADER_PHYS + F3_TRACE_HEADER_SIZE - 1) == nullptr)
        return g_no_chip_ring;
    return static_cast<uint8_t *>(va);
}

uint32_t level_mask_of(uint8_t detail) {
    return uint32_t(detail >> 3) | ((detail & F3_TRACE_DETAIL_UPPER) ? kUpperLevels : 0);
}

bool f3_trace_init_buffer() {
    uint32_t expected = 0;
    if (!g_trace.init_guard.compare_exchange_strong(expected, 1)) return false;
    g_trace.write_index.store(0);
    g_trace.wrapped.store(0);
    uint8_t *ring = ring_memory();
    uint8_t *header = ring + F3_TRACE_RING_SIZE;
    std::memset(header, 0, F3_TRACE_HEADER_SIZE);
    le32_put(header + 8, ring == g_no_chip_ring ? 0 : F3_TRACE_HEADER_PHYS);
    std::strncpy(reinterpret_cast<char *>(header + 12), ZV_IMAGE_VERSION, F3_TRACE_VERSION_LEN - 1);
    g_trace.ring = ring;
    g_trace.initialised.store(1, std::memory_order_release);
    return true;
}

// The record's start; the space up to start + length is this writer's.
uint32_t f3_trace_reserve(uint32_t length) {
    uint32_t start = g_trace.write_index.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t next = start + length;
        if (next >= F3_TRACE_RING_SIZE) {
            next -= F3_TRACE_RING_SIZE;
            g_trace.wrapped.store(1, std::memory_order_relaxed);
        }
        if (g_trace.write_index.compare_exchange_weak(start, next, std::memory_order_relaxed))
            return start;
    }
}

// Copies a record at index, on around the end of the ring (in at most two
// runs); returns the index after it.
uint32_t f3_trace_ring_write(uint32_t index, const uint8_t *bytes, uint32_t length) {
    if (index >= F3_TRACE_RING_SIZE) index -= F3_TRACE_RING_SIZE;
    const uint32_t first = length < F3_TRACE_RING_SIZE - index ? length : F3_TRACE_RING_SIZE - index;
    std::memcpy(g_trace.ring + index, bytes, first);
    std::memcpy(g_trace.ring, bytes + first, length - first);
    index += length;
    return index >= F3_TRACE_RING_SIZE ? index - F3_TRACE_RING_SIZE : index;
}

}  // namespace

extern "C" {

void f3_trace_save_msg(const void *descriptor, const uint32_t *arguments, uint32_t count,
                       const void *packet, uint32_t kind) {
    if (descriptor == nullptr || kind > kMaxKind) return;
    const uint8_t control = g_trace.control.load(std::memory_order_relaxed);
    if (!(control & F3_TRACE_CONTROL_ON)) return;
    if (control & F3_TRACE_CONTROL_PACKETS_ONLY) {
        if (packet == nullptr) return;
    } else {
        uint32_t level;
        std::memcpy(&level, static_cast<const uint8_t *>(descriptor) + 4, sizeof level);
        if (!(level & g_trace.level_mask.load(std::memory_order_relaxed))) return;
    }
    if (!g_trace.initialised.load(std::memory_order_acquire) && !f3_trace_init_buffer()) return;

    const uint8_t detail = g_trace.detail.load(std::memory_order_relaxed);
    // The count field holds five bits: more arguments than that would
    // leave a record that does not say its own length.
    uint32_t n = arguments && (detail & F3_TRACE_DETAIL_ARGS) ? count : 0;
    if (n > kCountField) n = kCountField;
    uint32_t w = 3;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = arguments[i];
        if (v > 0xFFFFFF) {
            w = 0;
            break;
        }
        if (v > 0xFFFF && w > 1) w = 1;
        else if (v > 0xFF && w > 2) w = 2;
    }
    const uint32_t s = 4 - w;
    const uint32_t length = 10 + ((detail & F3_TRACE_DETAIL_TIME) ? 6 : 0) + n * s;

    uint8_t record[kMaxRecord];
    le32_put(record, F3_TRACE_MAGIC);
    const uint32_t cw = (detail & F3_TRACE_DETAIL_ARGS) | (detail & F3_TRACE_DETAIL_TIME) | (w << 2) |
                        (kind << 4) | ((n & kCountField) << 8) | F3_TRACE_CW_ALWAYS;
    record[4] = uint8_t(cw);
    record[5] = uint8_t(cw >> 8);
    le32_put(record + 6, msg_desc_token(descriptor));
    uint32_t at = 10;
    if (detail & F3_TRACE_DETAIL_TIME) {
        uint64_t ts;
        if (packet != nullptr) std::memcpy(&ts, static_cast<const uint8_t *>(packet) + 4, sizeof ts);
        else ts = msg_timestamp();
        const uint64_t units = ts >> 16;   // 1.25 ms units
        for (int i = 0; i < 6; ++i) record[at++] = uint8_t(units >> (8 * i));
    }
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t b = 0; b < s; ++b) record[at++] = uint8_t(arguments[i] >> (8 * b));
    f3_trace_ring_write(f3_trace_reserve(length), record, length);
}

uint32_t diag_f3_trace_set_config(uint8_t control, uint8_t detail) {
    g_trace.control.store(control, std::memory_order_relaxed);
    g_trace.detail.store(detail, std::memory_order_relaxed);
    const uint32_t mask = level_mask_of(detail);
    g_trace.level_mask.store(mask, std::memory_order_relaxed);
    return mask;
}

void f3_trace_get_info(f3_trace_info *out) {
    if (out == nullptr) return;
    out->control = g_trace.control.load();
    out->detail = g_trace.detail.load();
    out->wrapped = g_trace.wrapped.load();
    out->source = g_trace.source.load();
    out->initialised = g_trace.initialised.load();
    out->level_mask = g_trace.level_mask.load();
    out->write_index = g_trace.write_index.load();
}

void f3_trace_reset_for_test(void) {
    g_trace.initialised.store(0);
    g_trace.init_guard.store(0);
    g_trace.source.store(F3_TRACE_SOURCE_NONE);
    diag_f3_trace_set_config(kDefaultControl, kDefaultDetail);
    std::memset(ring_memory(), 0, F3_TRACE_RING_SIZE + F3_TRACE_HEADER_SIZE);
}

}  // extern "C"

// Shared with the configuration's file.
void f3_trace_set_source(uint8_t source) { g_trace.source.store(source); }
bool f3_trace_init_once() { return g_trace.initialised.load() || f3_trace_init_buffer(); }

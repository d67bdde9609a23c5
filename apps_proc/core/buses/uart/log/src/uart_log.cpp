// The UART trace ring.
#include "uart_log.h"
#include "uart_log_testing.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "dal.h"
#include "timetick.h"
#include "zvrt_guard.h"

namespace {

// Keeps the UART trace in one static ring. The exported writers pass through args, data or text
// into write, which works out the padded size, has carve reserve the space and stamp tag, time and
// sequence under the lock, then fills in the rest after the lock is released. Set-up happens on
// the first record, which attaches the time driver that stamps the records.
static_assert(sizeof(uart_log_record) == 20 && offsetof(uart_log_record, line) == 6 &&
                  offsetof(uart_log_record, time_lo) == 8 &&
                  offsetof(uart_log_record, sequence) == 16 &&
                  offsetof(uart_log_record, data_length) == 18,
              "the record header as it lies in the ring");

struct uart_log_state {
    uint8_t *write;
    // Bytes from write to the end of the ring; once set up, it and the write offset add up to
    // size.
    uint32_t remaining;
    // The alignment, with record sizes in multiples of 4, keeps each header aligned for the cast
    // in carve.
    alignas(4) uint8_t ring[UART_LOG_SIZE];
    uint32_t ready;
    uint32_t size;
    uint64_t last_time;
    uint32_t sequence;
    dal_device_handle timer;
    zvrt::LazyMutex lock;
};

uart_log_state g;

// The first test spares later records the lock; the second catches a thread that finished the
// set-up while this one waited. ready is set last, once write and remaining are usable.
bool set_up() {
    if (g.ready == UART_LOG_READY) return true;
    zvrt::MutexGuard held(g.lock.get());
    if (g.ready == UART_LOG_READY) return true;
    if (g.timer == nullptr && dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.timer) != DAL_SUCCESS) {
        g.timer = nullptr;
        return false;
    }
    g.write = g.ring;
    g.remaining = UART_LOG_SIZE;
    g.size = UART_LOG_SIZE;
    g.ready = UART_LOG_READY;
    return true;
}

// Carves a record of 'size' bytes (a multiple of 4) and writes its tag, time
// and sequence; null when the log is not set up or the record cannot fit.
uart_log_record *carve(uint32_t tag, uint32_t size) {
    // set_up takes the lock itself, so it runs before the guard below. An oversized record would
    // not fit even after wrapping, and remaining would underflow.
    if (!set_up() || size > UART_LOG_SIZE) return nullptr;
    zvrt::MutexGuard held(g.lock.get());
    // A record is never split. An exact fit does not wrap: it leaves remaining at 0 and write at
    // the ring's end until the next record.
    if (g.remaining < size) {
        // Older records are overwritten in place; nothing marks where the
        // valid data ends.
        g.write = g.ring;
        g.remaining = g.size;
    }
    auto *r = reinterpret_cast<uart_log_record *>(g.write);
    g.write += size;
    g.remaining -= size;
    uint64_t now = 0;
    // A failed read stamps the record 0 rather than losing it.
    if (timetick_get_count64(g.timer, &now) != DAL_SUCCESS) now = 0;
    if (now != g.last_time) {
        g.last_time = now;
        g.sequence = 0;
    }
    r->tag = tag;
    r->time_lo = uint32_t(now);
    r->time_hi = uint32_t(now >> 32);
    // Only the low 8 bits are kept, so the 257th record of one time stamp shows 0 again.
    r->sequence = uint8_t(g.sequence++);
    return r;
}

uart_log_record *write(uint32_t tag, uint16_t module, uint16_t line, const void *data,
                       uint32_t length, const uint32_t *args, uint8_t nargs) {
    if (data == nullptr) length = 0;
    // data_length has 16 bits, and a length near 2^32 would wrap body to a small size that carve
    // accepts.
    if (length > 0xFFFFu) return nullptr;
    // Five data bytes and two arguments give 20 + 8 + 5 = 33, carved as 36 with three bytes of
    // 0xFF.
    const uint32_t body = 20u + 4u * nargs + length;
    uart_log_record *r = carve(tag, (body + 3u) & ~3u);
    if (r == nullptr) return nullptr;
    // Filled outside the lock: the space is this writer's alone.
    r->module = module;
    r->line = line;
    r->args = nargs;
    r->data_length = uint16_t(length);
    auto *p = reinterpret_cast<uint8_t *>(r) + sizeof *r;
    if (nargs != 0) std::memcpy(p, args, 4u * nargs);
    p += 4u * nargs;
    if (length != 0) std::memcpy(p, data, length);
    std::memset(p + length, 0xFF, ((body + 3u) & ~3u) - body);
    return r;
}

uart_log_record *args(uint16_t m, uint16_t l, std::initializer_list<uint32_t> a) {
    return write(UART_LOG_TAG_DATA, m, l, nullptr, 0, a.begin(), uint8_t(a.size()));
}
uart_log_record *data(uint16_t m, uint16_t l, const void *d, uint32_t n,
                      std::initializer_list<uint32_t> a) {
    return write(UART_LOG_TAG_DATA, m, l, d, n, a.begin(), uint8_t(a.size()));
}
// A null text still makes a record, with data_length 0.
uart_log_record *text(uint16_t m, uint16_t l, const char *s, std::initializer_list<uint32_t> a) {
    return write(UART_LOG_TAG_TEXT, m, l, s, s != nullptr ? uint32_t(std::strlen(s)) : 0, a.begin(),
                 uint8_t(a.size()));
}

}  // namespace

extern "C" {

uart_log_record *uart_log_0(uint16_t m, uint16_t l) { return args(m, l, {}); }
uart_log_record *uart_log_1(uint16_t m, uint16_t l, uint32_t a1) { return args(m, l, {a1}); }
uart_log_record *uart_log_2(uint16_t m, uint16_t l, uint32_t a1, uint32_t a2) {
    return args(m, l, {a1, a2});
}
uart_log_record *uart_log_3(uint16_t m, uint16_t l, uint32_t a1, uint32_t a2, uint32_t a3) {
    return args(m, l, {a1, a2, a3});
}
uart_log_record *uart_log_data_0(uint16_t m, uint16_t l, const void *d, uint32_t n) {
    return data(m, l, d, n, {});
}
uart_log_record *uart_log_data_1(uint16_t m, uint16_t l, const void *d, uint32_t n, uint32_t a1) {
    return data(m, l, d, n, {a1});
}
uart_log_record *uart_log_data_2(uint16_t m, uint16_t l, const void *d, uint32_t n, uint32_t a1,
                                 uint32_t a2) {
    return data(m, l, d, n, {a1, a2});
}
uart_log_record *uart_log_data_3(uint16_t m, uint16_t l, const void *d, uint32_t n, uint32_t a1,
                                 uint32_t a2, uint32_t a3) {
    return data(m, l, d, n, {a1, a2, a3});
}
uart_log_record *uart_log_str_0(uint16_t m, uint16_t l, const char *s) { return text(m, l, s, {}); }
uart_log_record *uart_log_str_1(uint16_t m, uint16_t l, const char *s, uint32_t a1) {
    return text(m, l, s, {a1});
}
uart_log_record *uart_log_str_2(uint16_t m, uint16_t l, const char *s, uint32_t a1, uint32_t a2) {
    return text(m, l, s, {a1, a2});
}
uart_log_record *uart_log_str_3(uint16_t m, uint16_t l, const char *s, uint32_t a1, uint32_t a2,
                                uint32_t a3) {
    return text(m, l, s, {a1, a2, a3});
}

// The lock is replaced too, so no writer may be running.
void uart_log_forget(void) { g = uart_log_state{}; }

const uint8_t *uart_log_ring(uint32_t *write_offset) {
    if (write_offset != nullptr)
        *write_offset = g.ready == UART_LOG_READY ? uint32_t(g.write - g.ring) : UART_LOG_SIZE;
    return g.ring;
}

}  // extern "C"

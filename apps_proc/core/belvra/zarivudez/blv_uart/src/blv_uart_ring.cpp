// The receive ring of debug UART 1, and the copy of what it was given to
// send: kept in memory (the last MiB) for tests and copied line by line into
// the message log, where a run without the port shows it.
#include <string.h>

#include <string>

#include "blv_uart.h"
#include "blv_uart_internal.h"
#include "blv_uart_testing.h"
#include "msg.h"
#include "zv_rtos.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kRingSize = 12288;
constexpr uint32_t kRingToken = 1u;
constexpr uint32_t kSpaceFreed = 2u;
constexpr uint32_t kDataAdded = 4u;
constexpr uint32_t kReleased = 8u;   // set while no thread holds the ring
constexpr uint32_t kMsPerTick = 10;
constexpr size_t kCaptureMax = 1u << 20;

struct Ring {
    std::string written;
    std::string line;   // the part of the last line not yet logged
    char ring[kRingSize];
    uint32_t read_at, count;
    TX_THREAD *holder;   // the one reader while an image transfer runs, else null
    TX_EVENT_FLAGS_GROUP events;   // "uart1_rb_event"
    bool events_ready;
};
Ring g_ring;

// Complete lines go to the message log without their line ends.
void log_lines(const char *data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n' || c == '\r') {
            if (!g_ring.line.empty()) MSG_LOG_SPRINTF(MSG_LVL_HIGH, "uart1: %s", g_ring.line.c_str());
            g_ring.line.clear();
        } else if (g_ring.line.size() < 200) {
            g_ring.line.push_back(c);
        }
    }
}

}  // namespace

namespace blv_uart_impl {

void ring_ready() {
    bool create = false;
    {
        zvrt::IntLock lock;
        if (!g_ring.events_ready) {
            g_ring.events_ready = true;
            create = true;
        }
    }
    if (create) {
        tx_event_flags_create(&g_ring.events, "uart1_rb_event");
        tx_event_flags_set(&g_ring.events, kRingToken | kReleased, TX_OR);
    }
}

void ring_put(const uint8_t *bytes, uint32_t length) {
    ring_ready();
    while (length > 0) {
        uint32_t taken = 0;
        {
            zvrt::IntLock lock;
            const uint32_t room = kRingSize - g_ring.count;
            taken = room < length ? room : length;
            for (uint32_t i = 0; i < taken; ++i)
                g_ring.ring[(g_ring.read_at + g_ring.count + i) % kRingSize] = char(bytes[i]);
            g_ring.count += taken;
        }
        if (taken > 0) tx_event_flags_set(&g_ring.events, kDataAdded, TX_OR);
        bytes += taken;
        length -= taken;
        uint32_t got = 0;
        if (length > 0) tx_event_flags_get(&g_ring.events, kSpaceFreed, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
    }
}

void capture(const char *data, uint32_t length) {
    {
        zvrt::IntLock lock;
        if (g_ring.written.size() + length > kCaptureMax) {
            const size_t keep = kCaptureMax / 2;
            g_ring.written.erase(0, g_ring.written.size() > keep ? g_ring.written.size() - keep : 0);
        }
        g_ring.written.append(data, length);
    }
    log_lines(data, length);
}

}  // namespace blv_uart_impl

extern "C" {

int blv_uart_rx(char *buffer, uint32_t length, uint32_t timeout_ms) {
    if (buffer == nullptr || length == 0 || length > kRingSize) return -1;
    blv_uart_impl::ring_ready();
    const uint32_t wait = timeout_ms == 0 ? TX_WAIT_FOREVER : (timeout_ms + kMsPerTick - 1) / kMsPerTick;
    TX_THREAD *const self = tx_thread_identify();
    for (;;) {
        bool taken = false;
        bool held_elsewhere = false;
        {
            zvrt::IntLock lock;
            held_elsewhere = g_ring.holder != nullptr && g_ring.holder != self;
            if (!held_elsewhere && g_ring.count >= length) {
                for (uint32_t i = 0; i < length; ++i) buffer[i] = g_ring.ring[(g_ring.read_at + i) % kRingSize];
                g_ring.read_at = (g_ring.read_at + length) % kRingSize;
                g_ring.count -= length;
                taken = true;
            }
        }
        if (taken) {
            tx_event_flags_set(&g_ring.events, kSpaceFreed, TX_OR);
            return int(length);
        }
        uint32_t got = 0;
        if (held_elsewhere) {
            // The data event this reader may have taken belongs to the
            // holder; this one waits, taking nothing, until the ring is free.
            tx_event_flags_set(&g_ring.events, kDataAdded, TX_OR);
            if (tx_event_flags_get(&g_ring.events, kReleased, TX_OR, &got, wait) != TX_SUCCESS) return -1;
            continue;
        }
        if (tx_event_flags_get(&g_ring.events, kDataAdded, TX_OR_CLEAR, &got, wait) != TX_SUCCESS) return -1;
    }
}

int blv_uart_rx_claim(void) {
    blv_uart_impl::ring_ready();
    TX_THREAD *const self = tx_thread_identify();
    if (self == nullptr) return -1;
    // Cleared first, so that no reader finds a holder and a free ring.
    tx_event_flags_set(&g_ring.events, ~kReleased, TX_AND);
    {
        zvrt::IntLock lock;
        if (g_ring.holder != nullptr && g_ring.holder != self) return -1;
        g_ring.holder = self;
    }
    // A reader already waiting for bytes wakes, sees the holder and steps
    // aside.
    tx_event_flags_set(&g_ring.events, kDataAdded, TX_OR);
    return 0;
}

void blv_uart_rx_release(void) {
    blv_uart_impl::ring_ready();
    {
        zvrt::IntLock lock;
        if (g_ring.holder != tx_thread_identify()) return;
        g_ring.holder = nullptr;
    }
    tx_event_flags_set(&g_ring.events, kReleased | kDataAdded, TX_OR);
}

uint32_t blv_uart_rx_available(void) {
    zvrt::IntLock lock;
    return g_ring.count;
}

int blv_uart_rx_flush(void) {
    blv_uart_impl::ring_ready();
    {
        zvrt::IntLock lock;
        g_ring.read_at = g_ring.count = 0;
    }
    tx_event_flags_set(&g_ring.events, kSpaceFreed, TX_OR);
    return 0;
}

}  // extern "C"

const char *blv_uart_pending_text() { return g_ring.written.c_str(); }
void blv_uart_pending_clear() {
    g_ring.written.clear();
    g_ring.line.clear();
}

void blv_uart_pending_type(const char *bytes, uint32_t length) {
    blv_uart_impl::ring_put(reinterpret_cast<const uint8_t *>(bytes), length);
}

uint32_t blv_uart_pending_unread() {
    zvrt::IntLock lock;
    return g_ring.count;
}

void blv_uart_pending_forget() {
    g_ring.read_at = g_ring.count = 0;
    g_ring.holder = nullptr;
    g_ring.events_ready = false;
    memset(&g_ring.events, 0, sizeof g_ring.events);
    const blv_uart_platform platform = blv_uart_impl::g_ch.platform;
    memset(static_cast<void *>(&blv_uart_impl::g_ch), 0, sizeof blv_uart_impl::g_ch);
    blv_uart_impl::g_ch.platform = platform;
}

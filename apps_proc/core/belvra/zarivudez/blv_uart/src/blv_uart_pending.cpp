// PENDING: debug UART 1 is not built yet; there is no port, so every write
// is kept in memory, where tests read it, and copied line by line into the
// image's message log, where a run shows it; tests type the received bytes
// into the receive ring (blv_uart_testing.h). The customer module never owns
// the port.
#include <string.h>

#include <string>

#include "blv_uart.h"
#include "blv_uart_testing.h"
#include "msg.h"
#include "zv_rtos.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kRingSize = 12288;
constexpr uint32_t kSpaceFreed = 2u;
constexpr uint32_t kDataAdded = 4u;
constexpr uint32_t kMsPerTick = 10;

struct UartState {
    std::string written;
    std::string line;   // the part of the last line not yet logged
    // The receive ring: what the line received and nobody read yet.
    char ring[kRingSize];
    uint32_t read_at, count;
    TX_EVENT_FLAGS_GROUP events;
    bool events_ready;
};
UartState g_uart;

bool events() {
    bool create = false;
    {
        zvrt::IntLock lock;
        if (!g_uart.events_ready) {
            g_uart.events_ready = true;
            create = true;
        }
    }
    if (create) tx_event_flags_create(&g_uart.events, "uart1_rb_event");
    return true;
}

// Complete lines go to the message log without their line ends.
void log_lines(const char *data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n' || c == '\r') {
            if (!g_uart.line.empty()) MSG_LOG_SPRINTF(MSG_LVL_HIGH, "uart1: %s", g_uart.line.c_str());
            g_uart.line.clear();
        } else if (g_uart.line.size() < 200) {
            g_uart.line.push_back(c);
        }
    }
}

}  // namespace

extern "C" {

int blv_uart_start(void) { return 0; }

int blv_uart_owner_set(int owner) { return owner == 0 || owner == 1 ? 0 : -1; }

int blv_uart_tx(const char *data, uint32_t length) { return blv_uart_tx_direct(data, length); }

int blv_uart_tx_direct(const char *data, uint32_t length) {
    if (data == nullptr) return 0;
    {
        zvrt::IntLock lock;
        g_uart.written.append(data, length);
    }
    log_lines(data, length);
    return int(length);
}

int blv_uart_rx(char *buffer, uint32_t length, uint32_t timeout_ms) {
    if (buffer == nullptr || length == 0 || length > kRingSize) return -1;
    events();
    const uint32_t wait = timeout_ms == 0 ? TX_WAIT_FOREVER : (timeout_ms + kMsPerTick - 1) / kMsPerTick;
    for (;;) {
        bool taken = false;
        {
            zvrt::IntLock lock;
            if (g_uart.count >= length) {
                for (uint32_t i = 0; i < length; ++i) buffer[i] = g_uart.ring[(g_uart.read_at + i) % kRingSize];
                g_uart.read_at = (g_uart.read_at + length) % kRingSize;
                g_uart.count -= length;
                taken = true;
            }
        }
        if (taken) {
            tx_event_flags_set(&g_uart.events, kSpaceFreed, TX_OR);
            return int(length);
        }
        uint32_t got = 0;
        if (tx_event_flags_get(&g_uart.events, kDataAdded, TX_OR_CLEAR, &got, wait) != TX_SUCCESS) return -1;
    }
}

}  // extern "C"

const char *blv_uart_pending_text() { return g_uart.written.c_str(); }
void blv_uart_pending_clear() {
    g_uart.written.clear();
    g_uart.line.clear();
}

void blv_uart_pending_type(const char *bytes, uint32_t length) {
    events();
    while (length > 0) {
        uint32_t taken = 0;
        {
            zvrt::IntLock lock;
            const uint32_t room = kRingSize - g_uart.count;
            taken = room < length ? room : length;
            for (uint32_t i = 0; i < taken; ++i)
                g_uart.ring[(g_uart.read_at + g_uart.count + i) % kRingSize] = bytes[i];
            g_uart.count += taken;
        }
        if (taken > 0) tx_event_flags_set(&g_uart.events, kDataAdded, TX_OR);
        bytes += taken;
        length -= taken;
        uint32_t got = 0;
        if (length > 0) tx_event_flags_get(&g_uart.events, kSpaceFreed, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
    }
}

uint32_t blv_uart_pending_unread() {
    zvrt::IntLock lock;
    return g_uart.count;
}

void blv_uart_pending_forget() {
    g_uart.read_at = g_uart.count = 0;
    g_uart.events_ready = false;
    memset(&g_uart.events, 0, sizeof g_uart.events);
}

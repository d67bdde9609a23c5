// Debug UART 1: the thread that keeps port 0 open with two receive buffers
// in turn, the transmit path every print takes, and the settings the port
// is reopened with.
#include "blv_uart.h"

#include <string.h>

#include "blv_uart_internal.h"
#include "blv_uart_testing.h"
#include "memheap.h"
#include "zv_rtos.h"

namespace blv_uart_impl {
// One thread opens the port, keeps a receive pending on one of two buffers, and hands each
// finished buffer to the receive ring or, for owner 1, to the gatherer. The port's callbacks only
// store a result and set event flags, on which the thread and the writers wait. Writers, rate
// changes and the closing of the port exclude one another through a single token flag. New line
// settings are stored here first and take effect when the thread reopens the port. The platform
// calls must be set before the start.
Channel g_ch;
}  // namespace blv_uart_impl

namespace {

using blv_uart_impl::g_ch;

constexpr uint32_t kRxDone = 1u;
constexpr uint32_t kTxToken = 2u;
constexpr uint32_t kTxDone = 4u;
constexpr uint32_t kReopen = 0x20000000u;
constexpr uint32_t kOpen = 0x40000000u;
constexpr uint32_t kStopped = 0x10000000u;
constexpr uint32_t kStackBytes = 4096;
constexpr uint32_t kPriority = 152;
constexpr uint32_t kRxBuffer = blv_uart_impl::kRxBuffer;
constexpr uint32_t kTxBuffer = 4096;
constexpr uint32_t kAccMax = BLV_UART_GATHER_MAX;
constexpr uint32_t kDefaultRate = 115200;
constexpr uint32_t kTokenWait = 300;        // ticks: 3 s
constexpr uint32_t kDoneWait = 100;         // ticks: 1 s
constexpr uint32_t kReceiveRetry = 50;      // ticks
constexpr uint32_t kSettle = 10;            // ticks: 100 ms before the line changes

// Rounds up to whole 10 ms ticks: 1 gives 1, 15 gives 2, 100 gives 10. Zero also gives 1, because
// a wait of 0 ticks would return at once and the thread would spin.
uint32_t ms_ticks(uint32_t ms) { return ms == 0 ? 1 : (ms + 9) / 10; }

// The data pointer carries the buffer's index, not an address. The count is stored before the flag
// is set, so the woken thread finds it.
void on_rx(uint32_t bytes, void *data) {
    const uint32_t which = uint32_t(reinterpret_cast<uintptr_t>(data)) & 1u;
    g_ch.rx_count[which] = bytes;
    tx_event_flags_set(&g_ch.events, kRxDone, TX_OR);
}

// Also runs for a transmission whose writer has given up waiting; clearing tx_stuck lets later
// writers send again.
void on_tx(uint32_t, void *) {
    g_ch.tx_stuck = false;
    tx_event_flags_set(&g_ch.events, kTxDone, TX_OR);
}

void post(const uint8_t *data, uint32_t length) {
    if (length > 0 && g_ch.platform.post != nullptr) g_ch.platform.post(data, length);
}

// Returns only once the port has accepted the buffer. While it retries, every 500 ms, the thread
// serves no reopen request.
void start_receive(void *port, uint32_t which) {
    while (g_ch.platform.receive(port, g_ch.rx[which], kRxBuffer, reinterpret_cast<void *>(uintptr_t(which))) != 0)
        tx_thread_sleep(kReceiveRetry);
}

// Each pass of the outer loop is one opening of the port; the inner loop runs until a reopen or
// stop is requested.
void uart1_thread(uint32_t) {
    for (;;) {
        blv_uart_port_config cfg{g_ch.rate, g_ch.parity, g_ch.stop_bits, 3, 0, on_tx, on_rx};
        void *port = nullptr;
        if (g_ch.platform.open(&port, 0, &cfg) != 0 || g_ch.platform.power_on(port) != 0) {
            if (port != nullptr) g_ch.platform.close(port);
            // Set before kOpen, since a waiting blv_uart_reconfig checks it as soon as it wakes.
            g_ch.failed = true;
            tx_event_flags_set(&g_ch.events, kOpen, TX_OR);   // a waiting reconfiguration sees the failure
            return;
        }
        g_ch.port = port;
        g_ch.powered = true;
        g_ch.tx_stuck = false;
        // Drops completions left from the previous opening; a reopen request that is already
        // pending survives the mask.
        tx_event_flags_set(&g_ch.events, ~(kRxDone | kTxDone), TX_AND);
        tx_event_flags_set(&g_ch.events, kTxToken | kOpen, TX_OR);
        uint32_t current = 0;
        start_receive(port, current);
        for (;;) {
            // Only kept bytes need a time-out; with none, the thread sleeps until an event comes.
            const bool gathering = g_ch.owner == 1 && g_ch.gather.fill > 0;
            uint32_t got = 0;
            const uint32_t r = tx_event_flags_get(&g_ch.events, kRxDone | kReopen, TX_OR_CLEAR, &got,
                                                  gathering ? ms_ticks(g_ch.acc_timeout_ms) : TX_WAIT_FOREVER);
            // The line paused before the threshold was reached, so the kept bytes go out as they
            // are.
            if (r != TX_SUCCESS) {
                blv_uart_gather_flush(&g_ch.gather, post);
                continue;
            }
            if (got & kRxDone) {
                const uint32_t done = current;
                current ^= 1u;
                // The other buffer is queued before the finished one is handled, because ring_put
                // may wait long for a reader to make room.
                start_receive(port, current);
                const uint32_t n = g_ch.rx_count[done] < kRxBuffer ? g_ch.rx_count[done] : kRxBuffer;
                if (g_ch.owner == 1)
                    blv_uart_gather_put(&g_ch.gather, g_ch.rx[done], n, kRxBuffer, g_ch.threshold, post);
                else
                    blv_uart_impl::ring_put(g_ch.rx[done], n);
            }
            // Checked after the received bytes, so a buffer that finished in the same wake-up is
            // still delivered.
            if (got & kReopen) break;
        }
        uint32_t got = 0;
        // Waits for a writer to finish before closing. The token is not given back here; the next
        // opening does that.
        tx_event_flags_get(&g_ch.events, kTxToken, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
        tx_thread_sleep(kSettle);
        g_ch.port = nullptr;
        g_ch.platform.close(port);
        if (g_ch.stopping) {
            tx_event_flags_set(&g_ch.events, kStopped, TX_OR);
            return;
        }
    }
}

// Getting the flag also clears it, so one caller at a time holds the token.
bool take_token(uint32_t wait) {
    uint32_t got = 0;
    return tx_event_flags_get(&g_ch.events, kTxToken, TX_OR_CLEAR, &got, wait) == TX_SUCCESS;
}

void give_token() { tx_event_flags_set(&g_ch.events, kTxToken, TX_OR); }

bool running() { return g_ch.started && !g_ch.failed; }

void release_buffers() {
    sys_free(g_ch.stack);
    sys_free(g_ch.rx[0]);
    sys_free(g_ch.rx[1]);
    sys_free(g_ch.tx);
    g_ch.stack = nullptr;
    g_ch.rx[0] = g_ch.rx[1] = g_ch.tx = nullptr;
}

}  // namespace

extern "C" {

// The table is copied, so the caller's need not stay valid.
void blv_uart_platform_set(const blv_uart_platform *platform) {
    if (platform != nullptr) g_ch.platform = *platform;
}

int blv_uart_start(void) {
    if (g_ch.started || g_ch.platform.open == nullptr) return -1;
    g_ch.rate = kDefaultRate;
    g_ch.parity = 0;
    g_ch.stop_bits = 1;
    g_ch.acc_timeout_ms = 1;
    g_ch.threshold = 64;
    if (g_ch.platform.owner_at_start != nullptr) g_ch.owner = g_ch.platform.owner_at_start() == 1 ? 1 : 0;
    g_ch.stack = sys_malloc(kStackBytes);
    g_ch.rx[0] = static_cast<uint8_t *>(sys_malloc(kRxBuffer));
    g_ch.rx[1] = static_cast<uint8_t *>(sys_malloc(kRxBuffer));
    g_ch.tx = static_cast<uint8_t *>(sys_malloc(kTxBuffer));
    if (g_ch.stack == nullptr || g_ch.rx[0] == nullptr || g_ch.rx[1] == nullptr || g_ch.tx == nullptr) {
        release_buffers();
        return -1;
    }
    blv_uart_impl::ring_ready();
    tx_event_flags_create(&g_ch.events, "uart1_event");
    // Set before the thread is created, since it starts by itself and may run before the create
    // call returns.
    g_ch.started = true;
    if (tx_thread_create(&g_ch.thread, "uart1_thread", uart1_thread, 0, g_ch.stack, kStackBytes, kPriority,
                         kPriority, 0, 1) != TX_SUCCESS) {
        g_ch.started = false;
        return -1;
    }
    if (g_ch.platform.thread_list_add != nullptr) g_ch.platform.thread_list_add(&g_ch.thread);
    return 0;
}

int blv_uart_owner_set(int owner) {
    if (owner != 0 && owner != 1) return -1;
    g_ch.owner = owner;
    return 0;
}

int blv_uart_owner_get(void) { return g_ch.owner; }

int at_SelectUART(int owner) {
    if (blv_uart_owner_set(owner) != 0) return -1;
    return blv_uart_reconfig(kDefaultRate, 0, 1);
}

// Prints dropped here do not reach the message log either.
int blv_uart_tx(const char *data, uint32_t length) {
    if (g_ch.owner == 1) return 0;
    return blv_uart_tx_direct(data, length);
}

int blv_uart_tx_direct(const char *data, uint32_t length) {
    if (data == nullptr) return 0;
    // Comes before the checks, so text written before the start or while the line is stuck is
    // still logged.
    blv_uart_impl::capture(data, length);
    if (!running()) return -1;
    if (!take_token(kTokenWait)) return 0;
    if (g_ch.tx_stuck) {
        // The host has not taken the last transmission: the line holds it,
        // and writers are not held behind it (what they write is lost, as
        // on a line nobody listens to) until it leaves.
        give_token();
        return 0;
    }
    int result = int(length);
    // Sent in pieces through the one transmit buffer, each finished before the next is copied:
    // 10,000 bytes go as 4096, 4096 and 1808.
    for (uint32_t at = 0; at < length;) {
        const uint32_t n = length - at < kTxBuffer ? length - at : kTxBuffer;
        memcpy(g_ch.tx, data + at, n);
        // A late completion of an earlier transmission must not count for this piece.
        tx_event_flags_set(&g_ch.events, ~kTxDone, TX_AND);
        uint32_t got = 0;
        if (g_ch.port == nullptr || g_ch.platform.transmit(g_ch.port, g_ch.tx, n, nullptr) != 0 ||
            tx_event_flags_get(&g_ch.events, kTxDone, TX_OR_CLEAR, &got, kDoneWait) != TX_SUCCESS) {
            g_ch.tx_stuck = g_ch.port != nullptr;
            uint32_t late = 0;   // it may have left in between
            // If on_tx ran just before tx_stuck was set above, its clearing was overwritten; the
            // flag it left shows that.
            if (tx_event_flags_get(&g_ch.events, kTxDone, TX_OR, &late, TX_NO_WAIT) == TX_SUCCESS) g_ch.tx_stuck = false;
            result = 0;
            break;
        }
        at += n;
    }
    give_token();
    return result;
}

// Must not be called from the channel's own thread, for instance inside the module's post: that
// thread alone sets kOpen, so the wait would not end.
int blv_uart_reconfig(uint32_t rate, uint32_t parity, uint32_t stop_bits) {
    if (!running()) return -1;
    g_ch.rate = rate;
    g_ch.parity = uint8_t(parity == 1 || parity == 2 ? parity : 0);
    g_ch.stop_bits = uint8_t(stop_bits == 2 ? 3 : 1);
    // Cleared before the request, or the wait below would end on the flag of the present opening.
    tx_event_flags_set(&g_ch.events, ~kOpen, TX_AND);
    tx_event_flags_set(&g_ch.events, kReopen, TX_OR);
    uint32_t got = 0;
    tx_event_flags_get(&g_ch.events, kOpen, TX_OR, &got, TX_WAIT_FOREVER);
    return running() ? 0 : -1;
}

int blv_uart_set_baudrate(uint32_t rate) {
    if (!running()) return -1;
    if (!take_token(kTokenWait)) return -1;
    tx_thread_sleep(kSettle);
    int result = -1;
    if (g_ch.port != nullptr && g_ch.platform.set_baud_rate(g_ch.port, rate) == 0) {
        // Kept only once the port has accepted it, so that a later reopening uses the same rate.
        g_ch.rate = rate;
        result = 0;
    }
    give_token();
    return result;
}

// The two values are judged separately: 200 ms with 32 bytes changes the threshold alone. A
// threshold of 0 posts every burst at once.
int at_UartConfigRxAccumulate(uint32_t timeout_ms, uint32_t threshold) {
    if (timeout_ms <= 100) g_ch.acc_timeout_ms = timeout_ms;
    if (threshold <= kAccMax) g_ch.threshold = threshold;
    return 0;
}

void blv_uart_rx_accumulate_get(uint32_t *timeout_ms, uint32_t *threshold) {
    if (timeout_ms != nullptr) *timeout_ms = g_ch.acc_timeout_ms;
    if (threshold != nullptr) *threshold = g_ch.threshold;
}

// With a capacity of 4096: 20 kept and 30 new are stored as 50; 50 kept and 100 new exceed 128 and
// go as one message of 150; 10 kept and 4090 new exceed the capacity and go as two. The caller's
// data may be overwritten.
void blv_uart_gather_put(blv_uart_gather *g, uint8_t *data, uint32_t n, uint32_t capacity, uint32_t threshold,
                         blv_uart_post_fn post) {
    if (g->fill + n <= BLV_UART_GATHER_MAX) {
        memcpy(g->buf + g->fill, data, n);
        g->fill += n;
        if (g->fill >= threshold) blv_uart_gather_flush(g, post);
    } else if (g->fill + n > capacity) {
        blv_uart_gather_flush(g, post);
        post(data, n);
    } else {
        // The buffer has room behind its bytes for the kept ones in front.
        memmove(data + g->fill, data, n);
        // Must follow the move, as it overwrites the start of the new bytes.
        memcpy(data, g->buf, g->fill);
        post(data, g->fill + n);
        g->fill = 0;
    }
}

void blv_uart_gather_flush(blv_uart_gather *g, blv_uart_post_fn post) {
    if (g->fill > 0) post(g->buf, g->fill);
    g->fill = 0;
}

// A refused power-off leaves the state unchanged, so the call can be repeated.
int blv_uart_suspend(void) {
    if (!g_ch.powered) return 0;
    if (g_ch.port == nullptr || g_ch.platform.power_off(g_ch.port) != 0) return -1;
    g_ch.powered = false;
    return 0;
}

int blv_uart_resume(void) {
    if (g_ch.powered || g_ch.port == nullptr) return g_ch.powered ? 0 : -1;
    if (g_ch.platform.power_on(g_ch.port) != 0) return -1;
    g_ch.powered = true;
    return 0;
}

}  // extern "C"

void blv_uart_pending_stop() {
    if (!g_ch.started || g_ch.failed) return;
    // Set before the request, or the thread would open the port again instead of ending.
    g_ch.stopping = true;
    tx_event_flags_set(&g_ch.events, kReopen, TX_OR);
    uint32_t got = 0;
    tx_event_flags_get(&g_ch.events, kStopped, TX_OR, &got, TX_WAIT_FOREVER);
    tx_thread_delete(&g_ch.thread);
    tx_event_flags_delete(&g_ch.events);
    // The thread has closed the port by now, so nothing receives into these buffers.
    release_buffers();
    g_ch.started = false;
}

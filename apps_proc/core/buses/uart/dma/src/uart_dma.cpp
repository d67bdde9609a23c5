// The UART's DMA layer: a state machine per direction over the transfer
// layer, with waiting for idle, flush and purge.
#include <cstring>
#include <initializer_list>

#include "uart_dma.h"
#include "uart_os.h"

namespace {

constexpr uint32_t kIdleWaitMs = 500;

// The lock guards state; the event wakes wait_for_idle() once the driver has serviced a
// completion.
struct Direction {
    uint8_t state;
    uart_os_mutex *lock;
    uart_os_event *event;
};

}  // namespace

// A null tal means closed. Neither direction's lock covers tal, so opening and closing must not
// overlap other calls on the same handle.
struct uart_dma {
    uart_dma_config config;
    tal_dma_handle tal;
    Direction rx, tx;
};

namespace {

class Held {
public:
    explicit Held(uart_os_mutex *m) : m_(m) { uart_os_mutex_lock(m_); }
    ~Held() { uart_os_mutex_unlock(m_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    uart_os_mutex *m_;
};

// Also serves dma_init() when creation fails midway; locks and events not yet created are then
// still null from its memset.
void release(uart_dma *d) {
    for (Direction *dir : {&d->rx, &d->tx}) {
        uart_os_mutex_destroy(dir->lock);
        uart_os_event_destroy(dir->event);
    }
    uart_os_free(d);
}

uint32_t start(uart_dma *d, Direction &dir, uart_dma_desc *desc, bool receive) {
    // Held across the check, the queueing and the state change. Otherwise a fast completion could
    // have its IDLE from intr_done() overwritten by TRANSFER, leaving the direction stuck.
    Held l(dir.lock);
    if (dir.state != UART_DMA_IDLE) {
        uart_os_log(0, receive ? "dma_receive: DMA not ready" : "dma_transmit: DMA not ready");
        return 0;
    }
    const int32_t r = d->tal == nullptr ? -1
                      : receive          ? tal_dma_rx_transfer(d->tal, desc)
                                         : tal_dma_tx_transfer(d->tal, desc);
    if (r != 0) {
        uart_os_log(0, receive ? "dma_receive: transfer failed" : "dma_transmit: transfer failed");
        return 0;
    }
    dir.state = UART_DMA_TRANSFER;
    return 1;
}

// Returns any state to IDLE. The state changes before the event is set, so a woken waiter reads
// IDLE, and the lock is dropped first so that the waiter does not block on it.
void intr_done(Direction &dir) {
    {
        Held l(dir.lock);
        dir.state = UART_DMA_IDLE;
    }
    uart_os_event_set(dir.event);
}

uint8_t state_of(Direction &dir) {
    Held l(dir.lock);
    return dir.state;
}

uint32_t wait_for_idle(Direction &dir, const char *failed) {
    // Cleared before the state is read: a completion serviced between the check and the wait then
    // leaves the event set. Clearing after the check could lose that wake-up and cost the full 500
    // ms.
    uart_os_event_clear(dir.event);
    if (state_of(dir) == UART_DMA_IDLE) return 1;
    if (uart_os_event_wait(dir.event, kIdleWaitMs) == 0 && state_of(dir) == UART_DMA_IDLE) return 1;
    uart_os_log(0, failed);
    Held l(dir.lock);
    // Lets the next start() be accepted. Only the state is forced; a transfer still queued is not
    // cancelled here.
    dir.state = UART_DMA_IDLE;
    return 0;
}

// The cancel runs without the direction's lock: it calls the device
// driver's completion, which may be waited for under that lock.
uint32_t purge(uart_dma *d, Direction &dir, bool receive) {
    bool cancel = false;
    {
        Held l(dir.lock);
        if (dir.state == UART_DMA_TRANSFER) {
            cancel = true;
            // Set before the cancel, so a second purge meanwhile finds PURGE and returns 1 without
            // cancelling again.
            dir.state = UART_DMA_PURGE;
        } else if (receive && dir.state == UART_DMA_FLUSH) {
            // The flush has already cancelled the transfer, so only the state moves on.
            dir.state = UART_DMA_PURGE;
        }
    }
    if (!cancel) return 1;
    // If the data completed first, the cancel finds nothing to report and returns 0. Either way
    // the state stays PURGE until the driver calls the intr_done function or a wait times out.
    const int32_t r = receive ? tal_dma_rx_cancel(d->tal) : tal_dma_tx_cancel(d->tal);
    return r == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

uart_dma_handle dma_init(const uart_dma_config *config) {
    if (config == nullptr) return nullptr;
    auto *d = static_cast<uart_dma *>(uart_os_malloc(sizeof(uart_dma)));
    if (d == nullptr) {
        uart_os_log(0, "dma_init: failed");
        return nullptr;
    }
    std::memset(d, 0, sizeof *d);
    // Copied, so the caller's structure need not outlive this call. No BAM pipe is touched until
    // dma_open().
    d->config = *config;
    d->rx.state = UART_DMA_IDLE;
    uart_os_log(2, "dma_init: rx_dma_state = IDLE");
    d->tx.state = UART_DMA_IDLE;
    uart_os_log(2, "dma_init: tx_dma_state = IDLE");
    for (Direction *dir : {&d->rx, &d->tx}) {
        dir->lock = uart_os_mutex_create();
        dir->event = uart_os_event_create();
        if (dir->lock == nullptr || dir->event == nullptr) {
            uart_os_log(0, "create_dma_objects: failed");
            uart_os_log(0, "dma_init: failed");
            release(d);
            return nullptr;
        }
    }
    return d;
}

void dma_deinit(uart_dma_handle h) {
    if (h == nullptr) return;
    dma_close(h);
    release(h);
}

uint32_t dma_open(uart_dma_handle h) {
    if (h == nullptr) return 0;
    // Opening twice is harmless: the existing transfer object is kept and 1 returned.
    if (h->tal != nullptr) return 1;
    // The driver's callbacks go straight to the transfer layer, so this layer does not see
    // completions; the driver must call dma_rx_intr_done() or dma_tx_intr_done() to bring the
    // state back to IDLE.
    const tal_dma_config c{h->config.device, h->config.rx_done, h->config.tx_done, h->config.ctx};
    if (tal_dma_open(&c, &h->tal) != 0) {
        uart_os_log(0, "dma_open: failed");
        h->tal = nullptr;
        return 0;
    }
    return 1;
}

// Leaves both direction states as they are, so bring them to IDLE before reopening, or the next
// start is refused.
void dma_close(uart_dma_handle h) {
    if (h == nullptr || h->tal == nullptr) return;
    tal_dma_close(h->tal);
    h->tal = nullptr;
}

uint32_t dma_receive(uart_dma_handle h, uart_dma_desc *desc) {
    return h == nullptr ? 0 : start(h, h->rx, desc, true);
}

uint32_t dma_rx_flush(uart_dma_handle h) {
    if (h == nullptr) return 0;
    {
        Held l(h->rx.lock);
        if (h->rx.state != UART_DMA_TRANSFER) return 1;
        // As in purge(), the state changes under the lock and the cancel runs outside it, since it
        // calls the driver's completion. A failed cancel leaves FLUSH until that completion is
        // serviced.
        h->rx.state = UART_DMA_FLUSH;
    }
    if (tal_dma_rx_cancel(h->tal) != 0) {
        uart_os_log(0, "dma_rx_flush: failed to flush RX DMA channel");
        return 0;
    }
    return 1;
}

uint32_t dma_rx_purge(uart_dma_handle h) { return h == nullptr ? 0 : purge(h, h->rx, true); }

void dma_rx_intr_done(uart_dma_handle h) {
    if (h != nullptr) intr_done(h->rx);
}

uint8_t dma_rx_state(uart_dma_handle h) { return h == nullptr ? uint8_t(UART_DMA_IDLE) : state_of(h->rx); }

uint32_t dma_rx_wait_for_idle(uart_dma_handle h) {
    return h == nullptr ? 0 : wait_for_idle(h->rx, "dma_rx_wait_for_idle: wait failed");
}

uint32_t dma_transmit(uart_dma_handle h, uart_dma_desc *desc) {
    return h == nullptr ? 0 : start(h, h->tx, desc, false);
}

uint32_t dma_tx_purge(uart_dma_handle h) { return h == nullptr ? 0 : purge(h, h->tx, false); }

void dma_tx_intr_done(uart_dma_handle h) {
    if (h != nullptr) intr_done(h->tx);
}

uint8_t dma_tx_state(uart_dma_handle h) { return h == nullptr ? uint8_t(UART_DMA_IDLE) : state_of(h->tx); }

// Returns 0 for a null handle, although dma_tx_state() reports the same handle as IDLE.
uint32_t dma_tx_wait_for_idle(uart_dma_handle h) {
    return h == nullptr ? 0 : wait_for_idle(h->tx, "dma_tx_wait_for_idle: wait failed");
}

}  // extern "C"

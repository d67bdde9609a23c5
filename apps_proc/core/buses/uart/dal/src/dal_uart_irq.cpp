// The UART device driver's interrupts: the controller's (handled in its
// deferred handler), and the receive line's wake-up and break detection.
#include "dal_uart_internal.h"

namespace dal_uart {

namespace {

struct isr_bit {
    uint32_t misr;
    uint32_t pending;
};
constexpr isr_bit kIsrBits[] = {
    {UART_INT_TXLEV, kPendTxLevel},       {UART_INT_RXSTALE, kPendStale},
    {UART_INT_RXLEV, kPendRxLevel},       {UART_INT_TX_READY, kPendTxReady},
    {UART_INT_RX_BREAK_START, kPendBreakStart},
};

// Interrupt context: only register reads, masks and the pending word.
void uart_isr(void *ctx) {
    auto *c = static_cast<dal_uart_ctx *>(ctx);
    uart_hal h = H(c);
    const uint32_t isr = h->ops->read_isr(h);
    const uint32_t misr = h->ops->read_misr(h);
    const uint32_t sr = h->ops->read_sr(h);
    log("isr=0x%08X, misr=0x%08X, sr=0x%04X", isr, misr, sr);
    uint32_t seen = 0, pend = 0;
    for (const isr_bit &b : kIsrBits) {
        if (misr & b.misr) {
            seen |= b.misr;
            pend |= b.pending;
        }
    }
    if (seen == 0) return;
    h->ops->int_disable(h, seen);
    tal_interrupt_lock(c->intr, &c->uart_irq);
    c->pending |= pend;
    tal_interrupt_unlock(c->intr, &c->uart_irq);
    tal_interrupt_signal(c->intr, &c->uart_irq);
}

void break_start(dal_uart_ctx *c) {
    send_event(c, DAL_UART_EVENT_BREAK_START);
    c->break_active = 1;
    check_line(c);
}

void uart_dpc(void *ctx) {
    auto *c = static_cast<dal_uart_ctx *>(ctx);
    tal_interrupt_lock(c->intr, &c->uart_irq);
    uint32_t pend = c->pending;
    c->pending = 0;
    tal_interrupt_unlock(c->intr, &c->uart_irq);
    if ((pend & kPendRxLevel) && (pend & kPendStale)) {
        log("RXLEV/RXSTALE both set - ignoring RXLEV");
        pend &= ~kPendRxLevel;
    }
    // The transfer engine's completions are acknowledged before any lock is
    // taken: a thread that halts a path holds its lock while it waits for
    // the idle state.
    if (pend & kPendRxDma) dma_rx_intr_done(c->dma);
    if (pend & kPendTxDma) dma_tx_intr_done(c->dma);
    uint32_t events = 0;
    bool data = false;
    if (pend & (kPendStale | kPendRxLevel)) {
        Held rx(c->rx_lock);
        if (pend & kPendStale) service_rx_stale(c, &events, &data);
        if (pend & kPendRxLevel) service_rx_watermark(c, &events, &data);
    }
    bool tx_done = false;
    if (pend & (kPendTxLevel | kPendTxReady)) {
        Held tx(c->tx_lock);
        if (pend & kPendTxLevel) service_tx_watermark(c);
        if (pend & kPendTxReady) {
            service_tx_ready(c);
            tx_done = true;
        }
    }
    if (pend & kPendRxDma) {
        Held rx(c->rx_lock);
        service_rx_dma(c, &events, &data);
    }
    if (pend & kPendTxDma) {
        Held tx(c->tx_lock);
        if (service_tx_dma(c)) tx_done = true;
    }
    // Callbacks without any lock held.
    if (events & DAL_UART_EVENT_RX_ERROR) send_event(c, DAL_UART_EVENT_RX_ERROR);
    if (data && c->rec.cb.rx_ready != nullptr) c->rec.cb.rx_ready(c->rec.ctx);
    if (tx_done) {
        if (c->rec.cb.tx_complete != nullptr) c->rec.cb.tx_complete(c->rec.ctx);
        send_event(c, DAL_UART_EVENT_TX_COMPLETE);
    }
    if (pend & kPendBreakStart) break_start(c);
}

void rx_isr(void *ctx) {
    auto *c = static_cast<dal_uart_ctx *>(ctx);
    tal_interrupt_lock(c->intr, &c->wake_irq);
    c->wake_pending |= c->wake_mode == kWakeOnIdle ? kWakeRising : kWakeFalling;
    tal_interrupt_unlock(c->intr, &c->wake_irq);
    tal_interrupt_signal(c->intr, &c->wake_irq);
}

void rx_dpc(void *ctx) {
    auto *c = static_cast<dal_uart_ctx *>(ctx);
    tal_interrupt_lock(c->intr, &c->wake_irq);
    const uint32_t pend = c->wake_pending;
    c->wake_pending = 0;
    tal_interrupt_unlock(c->intr, &c->wake_irq);
    if (pend == 0) return;
    deregister_wakeup(c);
    if (pend & kWakeFalling) {
        log("service_rx_falling");
        send_event(c, DAL_UART_EVENT_RX_WAKEUP);
    }
    if (pend & kWakeRising) {
        log("service_rx_rising");
        send_event(c, DAL_UART_EVENT_BREAK_END);
        c->break_active = 0;
        check_line(c);
    }
}

// A completion from the transfer layer (the BAM's deferred routine, or the
// thread that cancelled): the pending word is the interrupt handler's too,
// so it changes only under the interrupt's lock, never by a plain
// read-modify-write the handler could come between.
void dma_completion(dal_uart_ctx *c, uint32_t bit) {
    tal_interrupt_lock(c->intr, &c->uart_irq);
    c->pending |= bit;
    tal_interrupt_unlock(c->intr, &c->uart_irq);
    tal_interrupt_signal(c->intr, &c->uart_irq);
}

}  // namespace

void dma_rx_done(void *ctx) { dma_completion(static_cast<dal_uart_ctx *>(ctx), kPendRxDma); }

void dma_tx_done(void *ctx) { dma_completion(static_cast<dal_uart_ctx *>(ctx), kPendTxDma); }

void send_event(dal_uart_ctx *c, uint32_t event) {
    if (c->rec.cb.event != nullptr) c->rec.cb.event(c->rec.ctx, event);
}

bool register_uart_irq(dal_uart_ctx *c) {
    if (tal_interrupt_register(c->intr, &c->uart_irq, TAL_TRIGGER_HIGH, uart_isr, uart_dpc, c) != 0)
        return false;
    c->uart_irq_registered = 1;
    return true;
}

void deregister_uart_irq(dal_uart_ctx *c) {
    if (!c->uart_irq_registered) return;
    tal_interrupt_deregister(c->intr, &c->uart_irq);
    c->uart_irq_registered = 0;
}

bool register_wakeup(dal_uart_ctx *c, uint8_t mode) {
    if (c->wake_irq.gpio == 0 && c->wake_irq.irq == 0) return false;
    if (c->wake_registered) deregister_wakeup(c);
    c->wake_mode = mode;
    const uint32_t trigger = mode == kWakeOnIdle ? TAL_TRIGGER_RISING : TAL_TRIGGER_FALLING;
    if (tal_interrupt_register(c->intr, &c->wake_irq, trigger, rx_isr, rx_dpc, c) != 0) return false;
    c->wake_registered = 1;
    return true;
}

void deregister_wakeup(dal_uart_ctx *c) {
    if (!c->wake_registered) return;
    tal_interrupt_deregister(c->intr, &c->wake_irq);
    c->wake_registered = 0;
}

// The line's break state as the controller sees it, told to the client as
// it changes; then waits for the end of a break, or the start of the next.
void check_line(dal_uart_ctx *c) {
    if (c->detect_brk == 0 || c->line_detect_halted) return;
    for (;;) {
        uint32_t sr;
        {
            Held reg(c->reg_lock);
            sr = H(c)->ops->read_sr(H(c));
        }
        const uint8_t in_break = (sr & UART_SR_RX_BREAK) != 0;
        if (in_break == c->break_active) break;
        c->break_active = in_break;
        send_event(c, in_break ? DAL_UART_EVENT_BREAK_START : DAL_UART_EVENT_BREAK_END);
    }
    if (c->break_active) {
        register_wakeup(c, kWakeOnIdle);
    } else {
        Held reg(c->reg_lock);
        H(c)->ops->reset_break_start_int(H(c));
        mask_enable(c, UART_INT_RX_BREAK_START);
    }
}

void halt_line_detection(dal_uart_ctx *c, bool keep_wakeup) {
    c->line_detect_halted = 1;
    if (c->clocks_on) {
        Held reg(c->reg_lock);
        mask_disable(c, UART_INT_RX_BREAK_START);
    }
    if (!keep_wakeup) deregister_wakeup(c);
}

}  // namespace dal_uart

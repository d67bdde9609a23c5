// The UART device driver's power states and its close.
#include "dal_uart_internal.h"

namespace dal_uart {

namespace {

// Upper limit on the wait for the transmitter, with a sleep of 1 between polls.
constexpr uint32_t kIdlePolls = 500;

// Waits for the transmitter to empty, stops the host and lets the
// characters in flight arrive, then halts reception.
bool prepare_for_sleep(dal_uart_ctx *c) {
    c->sleep_pending = 1;
    bool idle = false;
    for (uint32_t i = 0; i < kIdlePolls && !idle; ++i) {
        {
            // Both locks are taken in the driver's order and dropped before the sleep, so the
            // deferred handler can take the transmit lock and finish the transfer.
            Held tx(c->tx_lock);
            Held reg(c->reg_lock);
            idle = !c->tx_busy && (H(c)->ops->read_sr(H(c)) & UART_SR_TXEMT) != 0;
        }
        if (!idle) uart_os_sleep(1);
    }
    if (!idle) {
        uart_hal_regs r{};
        {
            Held reg(c->reg_lock);
            H(c)->ops->snapshot(H(c), &r);
        }
        // A timeout is fatal only if a transfer is still active or the transmit FIFO status is
        // nonzero. Only sleep_pending has to be put back, since nothing else has changed yet.
        if (c->tx_busy || r.txfs != 0) {
            log("prepare_for_sleep: timeout waiting for TX idle");
            c->sleep_pending = 0;
            return false;
        }
    }
    {
        Held reg(c->reg_lock);
        apply_rts(c, DAL_UART_RFR_OFF);
    }
    const uint32_t rate = c->baud_rate != 0 ? c->baud_rate : 1;
    // Rounds 330000 / rate up: 3 at 115200, 35 at 9600. The fallback to 1 above avoids a division
    // by zero.
    uart_os_sleep((rate + 329999) / rate);
    {
        Held rx(c->rx_lock);
        halt_rx_path(c);
    }
    dma_close(c->dma);
    return true;
}

// Needs the clocks on. The ready line is restored last, once the receiver is enabled and a
// transfer has been started.
bool resume_from_sleep(dal_uart_ctx *c) {
    if (c->rec.dma_mode && dma_open(c->dma) == 0) {
        log("resume_from_sleep: dma_open() failed");
        return false;
    }
    {
        Held rx(c->rx_lock);
        {
            Held reg(c->reg_lock);
            H(c)->ops->rx_enable(H(c), 1);
        }
        c->rx_halted = 0;
        rx_transfer_start(c);
    }
    {
        Held reg(c->reg_lock);
        apply_rts(c, c->rts_control);
    }
    c->sleep_pending = 0;
    c->line_detect_halted = 0;
    // A wake-up still armed for the end of a break is left alone: rx_dpc reports that end and
    // calls check_line itself.
    if (!(c->wake_registered && c->wake_mode == kWakeOnIdle)) check_line(c);
    return true;
}

void rts_with_clocks(dal_uart_ctx *c, uint32_t control) {
    Held reg(c->reg_lock);
    apply_rts(c, control);
}

bool to_sleep(dal_uart_ctx *c) {
    if (c->power_state == DAL_UART_POWER_FULL) {
        if (!prepare_for_sleep(c)) return false;
        // Comes before the wake-up is armed, because it removes any registered one, and before the
        // clocks stop, because it masks the break interrupt only while they run.
        halt_line_detection(c, false);
        register_wakeup(c, kWakeOnActivity);
        // Lets the other side send, so that its first falling edge can raise the wake-up event.
        rts_with_clocks(c, DAL_UART_RFR_ON);
        clocks_disable(c);
        return true;
    }
    halt_line_detection(c, false);
    register_wakeup(c, kWakeOnActivity);
    // From the off state the clocks run just long enough to change the ready line.
    if (!clocks_enable(c)) return false;
    rts_with_clocks(c, DAL_UART_RFR_ON);
    clocks_disable(c);
    return true;
}

bool to_off(dal_uart_ctx *c) {
    if (c->power_state == DAL_UART_POWER_FULL) {
        if (!prepare_for_sleep(c)) return false;
        // Keeps an armed break-end wake-up, so the end of a break is still noticed while off. The
        // path from sleep below drops its activity wake-up instead.
        halt_line_detection(c, true);
        clocks_disable(c);
        return true;
    }
    halt_line_detection(c, false);
    if (!clocks_enable(c)) return false;
    rts_with_clocks(c, DAL_UART_RFR_OFF);
    clocks_disable(c);
    return true;
}

bool to_full(dal_uart_ctx *c) {
    if (c->power_state == DAL_UART_POWER_SLEEP) {
        halt_line_detection(c, false);
        if (!clocks_enable(c)) return false;
        // Sleep left the ready line on; it goes off until resume_from_sleep has reception running
        // again.
        rts_with_clocks(c, DAL_UART_RFR_OFF);
        return resume_from_sleep(c);
    }
    if (!clocks_enable(c)) return false;
    return resume_from_sleep(c);
}

}  // namespace

// Serves both a normal close and a failed open, so it handles any power state and handles that
// were never opened. The locks, mappings and transfer layer stay for the next open.
void close_procedure(dal_uart_ctx *c) {
    halt_line_detection(c, false);
    if (c->power_state == DAL_UART_POWER_FULL) {
        {
            Held rx(c->rx_lock);
            halt_rx_path(c);
        }
        Held tx(c->tx_lock);
        halt_tx_path(c);
    }
    deregister_uart_irq(c);
    dma_close(c->dma);
    if (c->clock != nullptr) {
        // After sleep or off the clocks come back only for the last register writes; if that
        // fails, the writes are skipped.
        if (!c->clocks_on) clocks_enable(c);
        if (c->clocks_on) {
            Held reg(c->reg_lock);
            if (c->is_cxm) H(c)->ops->cxm_config(H(c), 0, 0, 0, 0, 0);
            apply_rts(c, DAL_UART_RFR_OFF);
        }
        clocks_disable(c);
    }
    if (c->gpio != nullptr) tal_gpio_disable(c->gpio);
    tal_interrupt_close(c->intr);
    tal_gpio_close(c->gpio);
    tal_clock_close(c->clock);
    c->intr = nullptr;
    c->gpio = nullptr;
    c->clock = nullptr;
    // Freed only after the paths are halted, the interrupt is deregistered and the transfer layer
    // is closed, as these work with the buffers.
    uart_os_mem_release(c->buffers);
    c->buffers = nullptr;
    c->tx_buf = nullptr;
    for (rx_slot &s : c->slots) s = rx_slot{};
    c->power_state = DAL_UART_POWER_OFF;
}

}  // namespace dal_uart

using namespace dal_uart;

extern "C" uint32_t DalUart_PowerSet(DalUartHandle h, uint32_t state) {
    if (h == nullptr) return DAL_UART_FAILED;
    if (state != DAL_UART_POWER_FULL && state != DAL_UART_POWER_SLEEP && state != DAL_UART_POWER_OFF) {
        log("DalUart_PowerSet: invalid power state");
        return DAL_UART_FAILED;
    }
    if (!h->opened) return DAL_UART_FAILED;
    if (state == h->power_state) return DAL_UART_OK;
    bool ok = false;
    switch (state) {
    case DAL_UART_POWER_SLEEP: ok = to_sleep(h); break;
    case DAL_UART_POWER_OFF: ok = to_off(h); break;
    default: ok = to_full(h); break;
    }
    if (!ok) return DAL_UART_FAILED;
    // Changed only after success, because the transition functions read the old value to choose
    // their path.
    h->power_state = uint8_t(state);
    return DAL_UART_OK;
}

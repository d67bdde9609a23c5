// The UART device driver's transmit path: one transfer of at most 2048
// bytes at a time, fed to the FIFO as it drains.
#include "dal_uart_internal.h"

namespace dal_uart {

namespace {

constexpr uint32_t kSingleCharTries = 10000;

// Puts what fits of the rest into the FIFO, with the register lock held.
// The whole remainder in: the transfer ends once the controller has it;
// otherwise more goes in when the FIFO drains to its watermark. A FIFO still
// full from the previous transfer takes nothing yet: the transfer waits for
// it to drain rather than failing, or its bytes would stay with the client
// with nothing left to start them again.
void transmit_chunk(dal_uart_ctx *c) {
    uart_hal h = H(c);
    const uint32_t n = h->ops->write_fifo(h, c->tx_ptr, c->tx_left);
    c->tx_ptr += n;
    c->tx_left -= n;
    mask_enable(c, c->tx_left == 0 ? UART_INT_TX_READY : UART_INT_TXLEV);
}

}  // namespace

void service_tx_watermark(dal_uart_ctx *c) {
    if (!c->tx_busy || c->tx_left == 0) return;
    Held reg(c->reg_lock);
    transmit_chunk(c);
}

void service_tx_ready(dal_uart_ctx *c) {
    {
        Held reg(c->reg_lock);
        H(c)->ops->reset_tx_ready(H(c));
    }
    c->tx_busy = 0;
}

bool service_tx_dma(dal_uart_ctx *c) {
    // Only the transfer under way, once (a purged one was ended by its halt).
    if (!c->tx_busy || !c->tx_desc.done) return false;
    c->tx_desc.done = 0;
    if (c->tx_desc.error) {
        // Nothing of it reaches the FIFO, so no transmit-ready follows: the
        // transfer ends here rather than holding the port busy for good.
        log("service_tx_dma: error detected");
        service_tx_ready(c);
        return true;
    }
    Held reg(c->reg_lock);
    mask_enable(c, UART_INT_TX_READY);
    return false;
}

void halt_tx_path(dal_uart_ctx *c) {
    c->tx_halted = 1;
    if (c->rec.dma_mode) {
        {
            Held reg(c->reg_lock);
            H(c)->ops->tx_dma_enable(H(c), 0);
        }
        dma_tx_purge(c->dma);
        dma_tx_wait_for_idle(c->dma);
    }
    {
        Held reg(c->reg_lock);
        uart_hal h = H(c);
        mask_disable(c, UART_INT_TXLEV | UART_INT_TX_READY);
        h->ops->reset_tx(h);
        if (c->rec.dma_mode) h->ops->tx_dma_enable(h, 1);
    }
    c->tx_ptr = nullptr;
    c->tx_left = 0;
    c->tx_busy = 0;
}

}  // namespace dal_uart

using namespace dal_uart;

extern "C" {

uint32_t DalUart_Write(DalUartHandle h, const uint8_t *buf, uint32_t length, uint32_t *accepted) {
    if (h == nullptr || accepted == nullptr) return DAL_UART_FAILED;
    *accepted = 0;
    if (length == 0 || buf == nullptr) {
        log("DalUart_Write: No data to send");
        return DAL_UART_FAILED;
    }
    Held tx(h->tx_lock);
    if (h->tx_busy) {
        log("DalUart_Write: TX transfer in progress");
        return DAL_UART_FAILED;
    }
    if (h->tx_halted || h->sleep_pending || !h->clocks_on) {
        log("DalUart_Write: TX halt/wait in progress");
        return DAL_UART_FAILED;
    }
    const uint32_t n = length < DAL_UART_MAX_WRITE ? length : DAL_UART_MAX_WRITE;
    h->tx_busy = 1;
    uart_os_memcpy(h->tx_buf, buf, n);
    if (h->rec.dma_mode) {
        // The transfer is the engine's descriptor: the controller counts
        // its characters itself.
        {
            Held reg(h->reg_lock);
            H(h)->ops->tx_dma_start(H(h));
        }
        h->tx_desc = uart_dma_desc{h->tx_desc.phys, n, 0, 0, 0};
        if (dma_transmit(h->dma, &h->tx_desc) == 0) {
            h->tx_busy = 0;
            return DAL_UART_FAILED;
        }
        *accepted = n;
        return DAL_UART_OK;
    }
    h->tx_ptr = h->tx_buf;
    h->tx_left = n;
    Held reg(h->reg_lock);
    H(h)->ops->set_tx_count(H(h), n);
    transmit_chunk(h);
    *accepted = n;
    return DAL_UART_OK;
}

uint32_t DalUart_TxSingleChar(DalUartHandle h, uint8_t ch) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held tx(h->tx_lock);
    if (h->tx_busy) return DAL_UART_FAILED;   // the character count is the transfer's
    Held reg(h->reg_lock);
    uart_hal hal = H(h);
    hal->ops->set_tx_count(hal, 1);
    for (uint32_t i = 0; i < kSingleCharTries; ++i) {
        if (hal->ops->write_fifo(hal, &ch, 1) == 1) return DAL_UART_OK;
    }
    return DAL_UART_FAILED;
}

uint32_t DalUart_PurgeTx(DalUartHandle h) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held tx(h->tx_lock);
    halt_tx_path(h);
    {
        Held reg(h->reg_lock);
        H(h)->ops->tx_enable(H(h), 1);
    }
    h->tx_halted = 0;
    return DAL_UART_OK;
}

}  // extern "C"

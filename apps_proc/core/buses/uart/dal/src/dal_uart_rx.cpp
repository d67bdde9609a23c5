// The UART device driver's receive path: FIFO chunks into 16 slots, the
// stale event that ends a transfer, and the client's reads.
#include "dal_uart_internal.h"

namespace dal_uart {

namespace {

// Sets up the next chunk of the write slot: the receive-level interrupt
// comes once the chunk is in the FIFO.
void receive_chunk(dal_uart_ctx *c) {
    const rx_slot &s = c->slots[c->write_slot];
    const uint32_t room = kSlotSize - s.fill;
    const uint32_t fifo = c->rx_fifo_size > kChunkReserve ? c->rx_fifo_size - kChunkReserve : 4;
    c->chunk = room < fifo ? room : fifo;
    Held reg(c->reg_lock);
    H(c)->ops->set_rx_watermark(H(c), c->chunk);
    mask_enable(c, UART_INT_RXLEV);
}

// Reads up to n bytes of the FIFO into the write slot.
void fifo_to_slot(dal_uart_ctx *c, uint32_t n) {
    rx_slot &s = c->slots[c->write_slot];
    // A transfer never fills a slot beyond its end, whatever the count says;
    // what does not fit stays in the FIFO for the next transfer.
    if (n > kSlotSize - s.fill) n = kSlotSize - s.fill;
    if (n == 0) return;
    Held reg(c->reg_lock);
    s.fill += H(c)->ops->read_fifo(H(c), s.buf + s.fill, n);
}

// The end of a transfer: errors are counted, a slot with data is handed on,
// reception goes on.
void rx_transfer_complete(dal_uart_ctx *c, uint32_t *events, bool *data) {
    // A halted path was masked and reset already (and its clocks may be
    // going off): the slot is kept, the controller left alone.
    if (!c->rx_halted) {
        Held reg(c->reg_lock);
        uart_hal h = H(c);
        mask_disable(c, UART_INT_RXSTALE | UART_INT_RXLEV);
        const uint32_t sr = h->ops->read_sr(h);
        bool error = false;
        if (sr & UART_SR_OVERRUN) {
            ++c->overruns;
            c->error_flags |= kErrOverrun;
            log("check_rx_error: overrun detected");
            error = true;
        }
        if (sr & UART_SR_PAR_FRAME) {
            c->error_flags |= kErrParFrame;
            log("check_rx_error: parity/frame error detected");
            error = true;
        }
        if (error) {
            h->ops->reset_error_status(h);
            *events |= DAL_UART_EVENT_RX_ERROR;
        }
    }
    if (c->slots[c->write_slot].fill != 0) {
        c->write_slot = uint8_t((c->write_slot + 1) % kSlots);
        const rx_slot &next = c->slots[c->write_slot];
        if (next.fill != 0) c->out_of_buffers = 1;
        *data = true;
    }
    rx_transfer_start(c);
}

}  // namespace

bool rx_transfer_start(dal_uart_ctx *c) {
    if (c->rx_halted) {
        log("RX path is halted");
        return false;
    }
    if (c->out_of_buffers) {
        log("ran out of buffers");
        return false;
    }
    if (c->rec.dma_mode) {
        // The engine fills the write slot; the controller ends its
        // descriptor at the stale event, and starts the next transfer
        // itself once the first is armed.
        rx_slot &s = c->slots[c->write_slot];
        s.desc = uart_dma_desc{s.desc.phys, kSlotSize, 0, 0, 0};
        if (dma_receive(c->dma, &s.desc) == 0) {
            log("rx_transfer_start: dma transfer failed");
            return false;
        }
        Held reg(c->reg_lock);
        uart_hal h = H(c);
        if (!c->stale_armed) {
            h->ops->set_rx_transfer(h, kSlotSize);
            h->ops->stale_event(h, 1);
            c->stale_armed = 1;
        }
        h->ops->rx_dma_start(h);
        return true;
    }
    {
        Held reg(c->reg_lock);
        uart_hal h = H(c);
        mask_enable(c, UART_INT_RXSTALE);
        h->ops->set_rx_transfer(h, kSlotSize);
        h->ops->stale_event(h, 1);
    }
    c->stale_armed = 1;
    receive_chunk(c);
    return true;
}

void service_rx_watermark(dal_uart_ctx *c, uint32_t *events, bool *data) {
    // The level seen in the interrupt may be gone by now: a stale event that
    // ended the transfer since has drained the FIFO and may have put a
    // partial word in it, which only the stale handler can read rightly. The
    // FIFO is read only while the level still holds and no stale event is
    // latched; otherwise the watermark is armed again.
    uint32_t isr;
    {
        Held reg(c->reg_lock);
        isr = H(c)->ops->read_isr(H(c));
    }
    if ((isr & UART_INT_RXSTALE) != 0 && c->stale_armed) return;   // its handler comes
    if ((isr & UART_INT_RXLEV) == 0) {
        receive_chunk(c);
        return;
    }
    const rx_slot &s = c->slots[c->write_slot];
    const bool completes = s.fill + c->chunk >= kSlotSize;
    // Unless it ends the slot, a chunk leaves a word in the FIFO, so that the
    // stale event still finds the transfer's last bytes there.
    fifo_to_slot(c, completes ? c->chunk : c->chunk - kFifoTail);
    if (c->slots[c->write_slot].fill >= kSlotSize)
        rx_transfer_complete(c, events, data);
    else
        receive_chunk(c);
}

void service_rx_stale(dal_uart_ctx *c, uint32_t *events, bool *data) {
    uint32_t snap;
    {
        Held reg(c->reg_lock);
        snap = H(c)->ops->read_snap(H(c));
        H(c)->ops->reset_stale_int(H(c));
    }
    log("SNAP = 0x%08X", snap);
    c->stale_armed = 0;
    const uint32_t fill = c->slots[c->write_slot].fill;
    if (snap > fill) fifo_to_slot(c, snap - fill);
    rx_transfer_complete(c, events, data);
}

void service_rx_dma(dal_uart_ctx *c, uint32_t *events, bool *data) {
    rx_slot &s = c->slots[c->write_slot];
    // Only the write slot's own transfer, once: a completion that comes
    // after its path was restarted finds a new descriptor not done yet.
    if (!s.desc.done) return;
    s.desc.done = 0;
    if (s.desc.error)
        log("service_rx_dma: error detected");
    else
        s.fill = s.desc.transferred;
    rx_transfer_complete(c, events, data);
}

void halt_rx_path(dal_uart_ctx *c) {
    c->rx_halted = 1;
    if (c->rec.dma_mode) {
        {
            Held reg(c->reg_lock);
            H(c)->ops->rx_dma_enable(H(c), 0);
        }
        // Without the register lock: the deferred handler that marks the
        // transfer done may need it first.
        dma_rx_purge(c->dma);
        dma_rx_wait_for_idle(c->dma);
    }
    Held reg(c->reg_lock);
    uart_hal h = H(c);
    mask_disable(c, UART_INT_RXSTALE | UART_INT_RXLEV);
    h->ops->reset_rx(h);
    h->ops->rx_enable(h, 0);
    h->ops->stale_event(h, 0);
    c->stale_armed = 0;
    if (c->rec.dma_mode) h->ops->rx_dma_enable(h, 1);
}

void empty_slots(dal_uart_ctx *c) {
    for (rx_slot &s : c->slots) {
        s.fill = 0;
        s.read_pos = 0;
    }
    c->write_slot = c->read_slot = 0;
    c->out_of_buffers = 0;
}

}  // namespace dal_uart

using namespace dal_uart;

extern "C" {

uint32_t DalUart_Read(DalUartHandle h, uint8_t *buf, uint32_t length, uint32_t *read,
                      uint32_t *overruns) {
    if (h == nullptr || read == nullptr || (buf == nullptr && length != 0)) return DAL_UART_FAILED;
    Held rx(h->rx_lock);
    if (overruns != nullptr) *overruns = h->overruns;
    h->overruns = 0;
    uint32_t done = 0;
    for (;;) {
        rx_slot &s = h->slots[h->read_slot];
        if (s.read_pos < s.fill && done < length) {
            uint32_t n = s.fill - s.read_pos;
            if (n > length - done) n = length - done;
            uart_os_memcpy(buf + done, s.buf + s.read_pos, n);
            s.read_pos += n;
            done += n;
        }
        if (s.read_pos < s.fill || s.fill == 0) break;
        // A slot read out is free again, unless reception is still filling
        // it.
        if (h->read_slot == h->write_slot && !h->out_of_buffers) break;
        s.fill = 0;
        s.read_pos = 0;
        h->read_slot = uint8_t((h->read_slot + 1) % kSlots);
        if (h->out_of_buffers) {
            h->out_of_buffers = 0;
            rx_transfer_start(h);
        }
        if (done == length) break;
    }
    *read = done;
    return DAL_UART_OK;
}

uint32_t DalUart_PurgeRx(DalUartHandle h) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held rx(h->rx_lock);
    halt_rx_path(h);
    empty_slots(h);
    {
        Held reg(h->reg_lock);
        H(h)->ops->rx_enable(H(h), 1);
    }
    h->rx_halted = 0;
    return rx_transfer_start(h) ? DAL_UART_OK : DAL_UART_FAILED;
}

}  // extern "C"

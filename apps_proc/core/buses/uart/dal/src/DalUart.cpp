// The UART device driver: attach, open and close, the line's settings and
// the status reads.
#include "DalUart.h"

#include <cstring>

#include "dal_uart_internal.h"
#include "hw_io.h"
#include "hwio.h"

namespace dal_uart {

namespace {

// Baud rates, the controller input clock each needs and its divider.
struct baud {
    // One row per supported rate. The clock equals rate times divider, rounded for the odd rates:
    // 115200 * 64 = 7372800.
    uint32_t rate;
    uint32_t clock;
    uint32_t divider;
};
// Up to 460800 the clock stays at 7372800 and the divider shrinks; above that the divider stays at
// 16 and the clock rises. A new row has to keep the rate-times-divider relation.
constexpr baud kBauds[] = {
    {300, 7372800, 24576},      {600, 7372800, 12288},      {1200, 7372800, 6144},
    {2400, 7372800, 3072},      {4800, 7372800, 1536},      {9600, 7372800, 768},
    {14400, 7372800, 512},      {19200, 7372800, 384},      {28800, 7372800, 256},
    {38400, 7372800, 192},      {57600, 7372800, 128},      {115200, 7372800, 64},
    {153600, 7372800, 48},      {230400, 7372800, 32},      {460800, 7372800, 16},
    {921600, 14745600, 16},     {1000000, 16000000, 16},    {1200000, 19200000, 16},
    {1209677, 19354839, 16},    {1250000, 20000000, 16},    {1293103, 20689655, 16},
    {1339286, 21428571, 16},    {1388889, 22222222, 16},    {1442308, 23076923, 16},
    {1500000, 24000000, 16},    {1562500, 25000000, 16},    {1630435, 26086957, 16},
    {1704545, 27272727, 16},    {1785714, 28571429, 16},    {2000000, 32000000, 16},
    {2500000, 40000000, 16},    {3000000, 48000000, 16},    {3200000, 51200000, 16},
    {3500000, 56000000, 16},    {3686400, 58982400, 16},    {4000000, 64000000, 16},
};

constexpr uint32_t kAllInterrupts = 0x1FFFFu;
// Bytes mapped for the register block, and for the wrapper block when there is one.
constexpr uint32_t kRegionSize = 0x1000;

// Codes have a single bit set, so 0, 3 and combined values are refused.
bool format_code_ok(uint32_t code) { return code == 1 || code == 2 || code == 4 || code == 8; }

bool format_ok(const dal_uart_char_format &f) {
    return format_code_ok(f.parity) && format_code_ok(f.char_length) && format_code_ok(f.stop_bits);
}

// The rate's clock and divider, with the register lock held; nothing
// changes on failure.
bool set_baud_rate(dal_uart_ctx *c, uint32_t rate) {
    for (const baud &b : kBauds) {
        // The match is exact: 115200 is found, 115201 runs off the table and fails.
        if (b.rate != rate) continue;
        // The clock is the only step that can fail, so it goes before the divisor and the stored
        // rate. The break leads to the common failure path below.
        if (tal_clock_set_frequency(c->clock, b.clock) != 0) break;
        H(c)->ops->set_divisor(H(c), b.divider);
        // Kept because prepare_for_sleep works out its wait for incoming characters from it.
        c->baud_rate = rate;
        return true;
    }
    log("set_baud_rate: failed");
    return false;
}

// Only UartBase is required. The other properties are optional, apart from GsbiBase when
// GsbiControl is set.
bool read_properties(dal_uart_ctx *c) {
    const dal_device_id d = c->rec.device;
    // The result code is ignored on purpose: v starts at 0, so a property that is not delivered
    // reads as 0, which the driver takes as absent or off.
    auto opt = [d](const char *name) {
        uint32_t v = 0;
        uart_os_get_property(d, name, &v);
        return v;
    };
    if (uart_os_get_property(d, "UartBase", &c->uart_base) != 0 || c->uart_base == 0) return false;
    c->gsbi_control = opt("GsbiControl");
    c->gsbi_base = opt("GsbiBase");
    // Open writes the control value through the mapping of this base, so a value without a base
    // cannot be used.
    if (c->gsbi_control != 0 && c->gsbi_base == 0) return false;
    c->detect_brk = opt("DetectBrk");
    c->is_cxm = opt("IsCxm");
    c->irq_prop = opt("Irq");
    c->cxm_msg_irq = opt("CxmMsgIrq");
    c->cxm_misalign_irq = opt("CxmMisalignIrq");
    c->cxm_rat_irq = opt("CxmRatIrq");
    return true;
}

// Attach also calls this on a half-built context, where members not yet created still hold the
// zeros from its memset. The transfer layer goes first because it was given the context as its
// callback argument; the context itself goes last.
void release(dal_uart_ctx *c) {
    dma_deinit(c->dma);
    uart_os_mutex_destroy(c->reg_lock);
    uart_os_mutex_destroy(c->tx_lock);
    uart_os_mutex_destroy(c->rx_lock);
    uart_os_free(c);
}

// Controller set-up of an open, with the register lock held.
bool configure(dal_uart_ctx *c, const dal_uart_open_config &cfg) {
    uart_hal h = H(c);
    const uart_hal_ops &o = *h->ops;
    // The rate comes first as the only step here that can fail, so a refused rate leaves the other
    // settings unwritten.
    if (!set_baud_rate(c, cfg.baud_rate)) return false;
    o.set_char_format(h, cfg.format.char_length, cfg.format.stop_bits, cfg.format.parity);
    if (c->rec.dma_mode) {
        o.set_watermarks(h, kTxWatermark);
        o.set_rx_fifo_base(h, 32);
        o.rx_dma_enable(h, 1);
        o.tx_dma_enable(h, 1);
    } else {
        o.set_tx_watermark(h, kTxWatermark);
        // The FIFO memory in halves between receive and transmit.
        o.set_rx_fifo_base(h, (o.rx_fifo_size(h) + o.tx_fifo_size(h)) / 2);
        o.rx_dma_enable(h, 0);
        o.tx_dma_enable(h, 0);
    }
    c->rx_fifo_size = o.rx_fifo_size(h);
    c->tx_fifo_size = o.tx_fifo_size(h);
    log("RX FIFO size = %d", c->rx_fifo_size);
    log("TX FIFO size = %d", c->tx_fifo_size);
    // The level sits kRfrHeadroom below the receive FIFO's size: a size of 256 would give 252.
    o.set_rfr_level(h, c->rx_fifo_size - kRfrHeadroom);
    // Only the value 1 turns it on; any other value turns it off.
    o.cts_control(h, cfg.cts_control == 1);
    o.loopback(h, 0);
    o.mr2_option(h, 0);
    o.general_enable(h, 1);
    // All sources are masked here, before open_steps registers the handler. The helper takes the
    // interrupt's lock, so the interrupt handle and uart_irq must be set by now.
    mask_disable(c, kAllInterrupts);
    o.set_stale_timeout(h, kStaleChars);
    o.irda(h, 0);
    o.bcr(h, 1);
    o.rx_dma_control(h, c->rec.dma_mode && c->rec.controller_type == 1);
    o.dmen_bit5(h, 0);
    o.dmen_bit4(h, 0);
    if (c->is_cxm) o.cxm_config(h, 0, 0, 0, 0, 1);
    // Both directions are off while they are reset and the error status is cleared, and go on
    // again only after that.
    o.rx_enable(h, 0);
    o.tx_enable(h, 0);
    o.reset_rx(h);
    o.reset_tx(h);
    o.reset_error_status(h);
    o.rx_enable(h, 1);
    o.tx_enable(h, 1);
    return true;
}

// Interrupt ids of an open: the attach record's, else the properties'.
bool resolve_interrupts(dal_uart_ctx *c) {
    // A nonzero id in the attach record wins over the Irq property; with both at zero the open
    // fails.
    const uint32_t irq = c->rec.irq != 0 ? c->rec.irq : c->irq_prop;
    if (irq == 0) return false;
    c->uart_irq = tal_interrupt_id{irq, 0};
    uint32_t gpio = c->rec.wakeup_gpio;
    // Without a GPIO in the record the GPIO layer is asked, so its handle must already be open. A
    // failure does not stop the open: the id stays 0 and register_wakeup then refuses to arm.
    if (gpio == 0 && tal_gpio_rx_interrupt(c->gpio, &gpio) != 0) gpio = 0;
    c->wake_irq = tal_interrupt_id{0, gpio};
    return true;
}

// Returns at the first failing step without undoing anything; DalUart_Open runs close_procedure
// for that.
bool open_steps(dal_uart_ctx *c, const dal_uart_open_config &cfg) {
    if (!format_ok(cfg.format) || cfg.rts_control > DAL_UART_RFR_AUTO) {
        log("mu_open: invalid parameter");
        return false;
    }
    // The context outlives a close, so state left by the previous session is reset here.
    c->rts_control = cfg.rts_control;
    c->break_active = 0;
    c->overruns = 0;
    c->error_flags = 0;
    c->stale_armed = 0;
    c->rx_halted = 0;
    c->tx_halted = 0;
    c->sleep_pending = 0;
    // Closing sets this flag. Left set, it would make the check_line call at the end return at
    // once.
    c->line_detect_halted = 0;

    // One block holds the transmit buffer and the 16 receive slots: 17 * 2048 = 34816 bytes.
    c->buffers = uart_os_mem_alloc(kSlotSize * (kSlots + 1));
    if (c->buffers == nullptr) return false;
    c->tx_buf = c->buffers->virt;
    c->tx_desc = uart_dma_desc{c->buffers->phys, 0, 0, 0, 0};
    for (uint32_t i = 0; i < kSlots; ++i) {
        rx_slot &s = c->slots[i];
        s = rx_slot{};
        // The transmit buffer takes the first 2048 bytes, so slot 0 starts at offset 2048 and slot
        // 15 at 32768. The physical address below uses the same offset.
        s.buf = c->buffers->virt + kSlotSize * (i + 1);
        s.desc.phys = c->buffers->phys + kSlotSize * (i + 1);
    }
    c->write_slot = c->read_slot = 0;
    c->out_of_buffers = 0;

    // The first failure skips the remaining opens, whose handles are still null from attach or the
    // last close.
    if (tal_interrupt_open(c->rec.device, &c->intr) != 0 ||
        tal_gpio_open(c->rec.device, &c->gpio) != 0 ||
        tal_clock_open(c->rec.device, &c->clock) != 0) {
        log("open_devices: failed");
        return false;
    }
    if (!resolve_interrupts(c)) return false;
    // The clocks must run before configure touches the controller's registers.
    if (!clocks_enable(c)) return false;
    if (c->rec.dma_mode && dma_open(c->dma) == 0) return false;
    if (c->gsbi_control != 0) out_dword(c->gsbi, c->gsbi_control);
    if (tal_gpio_enable(c->gpio) != 0) {
        log("gpio_enable: failed");
        return false;
    }
    {
        Held reg(c->reg_lock);
        if (!configure(c, cfg)) return false;
    }
    // Registered only once configure has masked the sources and reset both directions.
    if (!register_uart_irq(c)) return false;
    // Set before reception starts, because close_procedure halts the two paths only in the full
    // state. A failure further up leaves the state off and skips that halt.
    c->power_state = DAL_UART_POWER_FULL;
    {
        Held rx(c->rx_lock);
        if (!rx_transfer_start(c)) {
            log("mu_open: failed to start RX transfer");
            return false;
        }
    }
    {
        Held reg(c->reg_lock);
        // The client's ready-line setting is applied only after a receive transfer is running.
        apply_rts(c, c->rts_control);
    }
    // Called with no lock held: it takes the register lock itself and may call the client's event
    // callback.
    check_line(c);
    return true;
}

}  // namespace

// Off and on set the line by hand and end automatic control. The default case is the automatic
// setting, as both places that store a client's value refuse anything above DAL_UART_RFR_AUTO.
void apply_rts(dal_uart_ctx *c, uint32_t control) {
    uart_hal h = H(c);
    switch (control) {
    case DAL_UART_RFR_OFF:
        h->ops->set_rfr(h, 0);
        h->ops->auto_rfr(h, 0);
        break;
    case DAL_UART_RFR_ON:
        h->ops->set_rfr(h, 1);
        h->ops->auto_rfr(h, 0);
        break;
    default:
        h->ops->auto_rfr(h, 1);
        break;
    }
}

// The clock handle is null before an open and after a close, which counts as failure. clocks_on is
// what the entry points test before they touch a register.
bool clocks_enable(dal_uart_ctx *c) {
    if (c->clock == nullptr || tal_clock_enable(c->clock) != 0) return false;
    c->clocks_on = 1;
    return true;
}

// Disables only what clocks_enable turned on, so a repeated call does not disable the clock twice.
void clocks_disable(dal_uart_ctx *c) {
    if (c->clock != nullptr && c->clocks_on) tal_clock_disable(c->clock);
    c->clocks_on = 0;
}

}  // namespace dal_uart

using namespace dal_uart;

extern "C" {

DalUartHandle DalUart_Attach(const dal_uart_attach_record *record) {
    if (record == nullptr || record->controller_type > 1) return nullptr;
    auto *c = static_cast<dal_uart_ctx *>(uart_os_malloc(sizeof(dal_uart_ctx)));
    if (c == nullptr) return nullptr;
    // The zeros matter: they mark the port as closed with its clocks off, and release relies on
    // them for members not yet created.
    std::memset(c, 0, sizeof *c);
    // The record is copied, so the caller's structure may go away; the callbacks and context
    // pointer in it must stay valid.
    c->rec = *record;
    c->power_state = DAL_UART_POWER_OFF;
    if (!read_properties(c)) {
        log("get_properties: failed");
        release(c);
        return nullptr;
    }
    // The wrapper block is mapped only when its control value is set; otherwise gsbi stays 0,
    // which DalUart_DumpRegs tests.
    if (hwio_map_region(c->uart_base, kRegionSize, 0, &c->regs) != 0 ||
        (c->gsbi_control != 0 && hwio_map_region(c->gsbi_base, kRegionSize, 0, &c->gsbi) != 0)) {
        log("map_hardware: failed");
        release(c);
        return nullptr;
    }
    c->reg_lock = uart_os_mutex_create();
    c->tx_lock = uart_os_mutex_create();
    c->rx_lock = uart_os_mutex_create();
    if (c->reg_lock == nullptr || c->tx_lock == nullptr || c->rx_lock == nullptr) {
        log("create_objects: failed");
        release(c);
        return nullptr;
    }
    // Type 0 (an older controller layout) has no register layer here.
    if (c->rec.controller_type != 1) {
        release(c);
        return nullptr;
    }
    uart_hal_init(&c->hal, c->regs, c->uart_base);
    if (c->rec.dma_mode) {
        uart_dma_config cfg{c->rec.device, 0, 0, dma_rx_done, dma_tx_done, c};
        // The engine needs the FIFOs' physical addresses, so the register layer must be
        // initialised first.
        c->hal.ops->fifo_phys(&c->hal, &cfg.rx_fifo_phys, &cfg.tx_fifo_phys);
        c->dma = dma_init(&cfg);
        if (c->dma == nullptr) {
            log("create_objects: failed");
            release(c);
            return nullptr;
        }
    }
    return c;
}

uint32_t DalUart_DeInit(DalUartHandle h) {
    if (h == nullptr) return DAL_UART_FAILED;
    // The port is closed first, while the locks and the transfer layer still exist. The handle is
    // invalid once release returns.
    if (h->opened) DalUart_Close(h);
    release(h);
    return DAL_UART_OK;
}

uint32_t DalUart_Open(DalUartHandle h, const dal_uart_open_config *config) {
    log("+DalUart_Open(0x%08p, 0x%08p)", h);
    if (h == nullptr || config == nullptr || h->opened) return DAL_UART_FAILED;
    // Set before the steps, so an open attempted from a client callback during them is refused.
    h->opened = 1;
    if (!open_steps(h, *config)) {
        // Copes with a partly finished open by testing the power state and handles; opened is
        // cleared only afterwards.
        close_procedure(h);
        h->opened = 0;
        log("-DalUart_Open(%d)", 1);
        return DAL_UART_FAILED;
    }
    log("-DalUart_Open(%d)", 0);
    return DAL_UART_OK;
}

void DalUart_Close(DalUartHandle h) {
    if (h == nullptr || !h->opened) return;
    close_procedure(h);
    h->opened = 0;
}

uint32_t DalUart_TxComplete(DalUartHandle h, uint32_t *complete) {
    // Registers are read only with the clocks on, so this fails on a closed port and in the sleep
    // and off states.
    if (h == nullptr || complete == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    *complete = (H(h)->ops->read_sr(H(h)) & UART_SR_TXEMT) != 0;
    return DAL_UART_OK;
}

uint32_t DalUart_RxActive(DalUartHandle h, uint32_t *active) {
    if (h == nullptr || active == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    *active = H(h)->ops->read_dmrx(H(h)) != 0;
    return DAL_UART_OK;
}

// Merges the errors collected by the receive path with the controller's current status. Reading
// consumes the errors: both sources are cleared.
uint32_t DalUart_GetStatus(DalUartHandle h, uint32_t *status) {
    if (h == nullptr || status == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    uint32_t s = 0;
    {
        Held rx(h->rx_lock);
        const rx_slot &slot = h->slots[h->read_slot];
        // Only the slot being read is looked at; it counts as empty once the read position reaches
        // the fill.
        if (slot.read_pos >= slot.fill) s |= DAL_UART_STATUS_RX_EMPTY;
        if (h->error_flags & kErrParFrame) s |= DAL_UART_STATUS_PAR_FRAME;
        if (h->error_flags & kErrOverrun) s |= DAL_UART_STATUS_OVERRUN;
        // Cleared under the receive lock in the same hold as the tests, so an error recorded by
        // the receive path is not lost between them.
        h->error_flags = 0;
    }
    Held reg(h->reg_lock);
    uart_hal hal = H(h);
    const uint32_t sr = hal->ops->read_sr(hal);
    // This bit and the three low ones below are moved to the client's positions: 0x80 and 0x1
    // together add 0x50.
    if (sr & 0x80u) s |= 0x10u;
    if (sr & UART_SR_RX_BREAK) s |= DAL_UART_STATUS_RX_BREAK;
    if (sr & UART_SR_PAR_FRAME) s |= DAL_UART_STATUS_PAR_FRAME;
    if (sr & UART_SR_OVERRUN) s |= DAL_UART_STATUS_OVERRUN;
    if (sr & UART_SR_TXEMT) s |= DAL_UART_STATUS_TX_EMPTY;
    if (sr & 0x4u) s |= 0x100u;
    if (sr & 0x2u) s |= 0x20u;
    if (sr & 0x1u) s |= 0x40u;
    // The sense is inverted: a clear bit means CTS is reported.
    if ((hal->ops->read_isr(hal) & UART_INT_CTS) == 0) s |= DAL_UART_STATUS_CTS;
    // Done after the status was read, so the errors just reported do not show up again.
    hal->ops->reset_error_status(hal);
    *status = s;
    return DAL_UART_OK;
}

uint32_t DalUart_GetCTS(DalUartHandle h, uint32_t *cts) {
    if (h == nullptr || cts == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    *cts = (H(h)->ops->read_isr(H(h)) & UART_INT_CTS) == 0;
    return DAL_UART_OK;
}

uint32_t DalUart_SetRate(DalUartHandle h, uint32_t baud_rate) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    // Takes effect at once, without waiting for the transmitter; an unknown rate leaves the
    // current one running.
    return set_baud_rate(h, baud_rate) ? DAL_UART_OK : DAL_UART_FAILED;
}

uint32_t DalUart_SetCharFormat(DalUartHandle h, const dal_uart_char_format *format) {
    if (h == nullptr || format == nullptr || !format_ok(*format) || !h->clocks_on)
        return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    H(h)->ops->set_char_format(H(h), format->char_length, format->stop_bits, format->parity);
    return DAL_UART_OK;
}

uint32_t DalUart_SetRtsControl(DalUartHandle h, uint32_t control) {
    if (h == nullptr || control > DAL_UART_RFR_AUTO) return DAL_UART_FAILED;
    // Stored even with the clocks off, for resume_from_sleep to apply. The next open replaces it
    // with its own configuration's value.
    h->rts_control = uint8_t(control);
    if (!h->clocks_on) return DAL_UART_OK;   // applied when the clocks come back
    Held reg(h->reg_lock);
    apply_rts(h, control);
    return DAL_UART_OK;
}

uint32_t DalUart_SetCtsControl(DalUartHandle h, uint32_t control) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    H(h)->ops->cts_control(H(h), control == 1);
    return DAL_UART_OK;
}

uint32_t DalUart_SetBreak(DalUartHandle h) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    // Nothing here times the break; the client ends it with DalUart_ClearBreak.
    H(h)->ops->start_break(H(h));
    return DAL_UART_OK;
}

uint32_t DalUart_ClearBreak(DalUartHandle h) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    H(h)->ops->stop_break(H(h));
    return DAL_UART_OK;
}

uint32_t DalUart_LoopbackSet(DalUartHandle h, uint32_t on) {
    if (h == nullptr || !h->clocks_on) return DAL_UART_FAILED;
    Held reg(h->reg_lock);
    // Does not outlast a close, because configure turns loopback off at each open.
    H(h)->ops->loopback(H(h), on);
    return DAL_UART_OK;
}

uint32_t DalUart_PowerCapabilities(DalUartHandle h, uint32_t *capabilities) {
    if (h == nullptr || capabilities == nullptr) return DAL_UART_FAILED;
    *capabilities = DAL_UART_POWER_CAPABILITIES;
    return DAL_UART_OK;
}

uint32_t DalUart_PowerGet(DalUartHandle h, uint8_t *state) {
    if (h == nullptr || state == nullptr) return DAL_UART_FAILED;
    *state = h->power_state;
    return DAL_UART_OK;
}

uint32_t DalUart_DumpRegs(DalUartHandle h) {
    if (h == nullptr) return DAL_UART_FAILED;
    // Read before the clock test, as this block is not covered by clocks_on.
    if (h->gsbi != 0) uart_os_log(2, "GSBIn_CTRL_REG=0x%08X", in_dword(h->gsbi));
    if (!h->clocks_on) {
        uart_os_log(2, "UART clocks are off");
        return DAL_UART_OK;
    }
    uart_hal_regs r{};
    {
        // All values are captured in one hold; the slower logging happens after the lock is
        // released.
        Held reg(h->reg_lock);
        H(h)->ops->snapshot(H(h), &r);
    }
    // In register-offset order.
    const struct {
        const char *name;
        uint32_t offset;
        uint32_t value;
    } lines[] = {
        {"MR1 ", 0x00, r.mr1},   {"MR2 ", 0x04, r.mr2},   {"IPR ", 0x18, r.ipr},
        {"TFWR", 0x1C, r.tfwr},  {"RFWR", 0x20, r.rfwr},  {"HCR ", 0x24, r.hcr},
        {"DMRX", 0x34, r.dmrx},  {"DMEN", 0x3C, r.dmen},  {"NCFT", 0x40, r.ncft},
        {"BADR", 0x44, r.badr},  {"TXFS", 0x4C, r.txfs},  {"RXFS", 0x50, r.rxfs},
        {"SIM ", 0x80, r.sim},   {"CSR ", 0xA0, r.csr},   {"SR  ", 0xA4, r.sr},
        {"MISR", 0xAC, r.misr},  {"IMR ", 0xB0, r.imr},   {"ISR ", 0xB4, r.isr},
        {"IRDA", 0xB8, r.irda},  {"SNAP", 0xBC, r.snap},  {"CCTL", 0xC4, r.cctl},
        {"BCR ", 0xC8, r.bcr},   {"RCTL", 0xCC, r.rctl},  {"DDBG", 0xD0, r.ddbg},
        {"FSM ", 0xD4, r.fsm},   {"VER ", 0xD8, r.ver},   {"GEN ", 0xDC, r.gen},
    };
    for (const auto &l : lines) uart_os_log(2, "UartDbg: %s (0x%02X) - 0x%08X", l.name, l.offset, l.value);
    return DAL_UART_OK;
}

}  // extern "C"

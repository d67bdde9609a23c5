// The UART device driver's insides: the device context and what the files
// of the driver share.
#pragma once

#include <cstdint>

#include "DalUart.h"
#include "uart_dma.h"
#include "uart_hal.h"
#include "uart_os.h"
#include "uart_tal.h"

namespace dal_uart {

constexpr uint32_t kSlots = 16;
constexpr uint32_t kSlotSize = 2048;
constexpr uint32_t kTxWatermark = 16;
constexpr uint32_t kStaleChars = 32;
constexpr uint32_t kChunkReserve = 128;    // a receive chunk leaves this much of the FIFO
constexpr uint32_t kFifoTail = 4;          // left in the FIFO unless a chunk ends the slot
constexpr uint32_t kRfrHeadroom = 4;       // automatic ready line drops this far from full

// Pending work of the controller interrupt and the DMA completions.
constexpr uint32_t kPendTxLevel = 0x1;
constexpr uint32_t kPendStale = 0x2;
constexpr uint32_t kPendRxLevel = 0x4;
constexpr uint32_t kPendTxReady = 0x8;
constexpr uint32_t kPendBreakStart = 0x10;
constexpr uint32_t kPendRxDma = 0x20;
constexpr uint32_t kPendTxDma = 0x40;
// Pending work of the receive wake-up interrupt, and its modes.
constexpr uint32_t kWakeFalling = 0x1;
constexpr uint32_t kWakeRising = 0x2;
constexpr uint8_t kWakeOnActivity = 1;
constexpr uint8_t kWakeOnIdle = 2;

// Error flags kept until the status is read.
constexpr uint32_t kErrParFrame = 0x3;
constexpr uint32_t kErrOverrun = 0x4;

struct rx_slot {
    uint8_t *buf;
    uart_dma_desc desc;
    uint32_t read_pos;
    uint32_t fill;
};

}  // namespace dal_uart

struct dal_uart_ctx {
    dal_uart_attach_record rec;
    tal_clock_handle clock;
    tal_gpio_handle gpio;
    tal_interrupt_handle intr;
    uart_dma_handle dma;           // transfer-engine mode only

    // Properties.
    uint32_t uart_base, gsbi_base, gsbi_control, detect_brk, is_cxm;
    uint32_t irq_prop, cxm_msg_irq, cxm_misalign_irq, cxm_rat_irq;

    uint32_t regs;                 // where the register block is reached
    uint32_t gsbi;                 // the wrapper block, when its control is set
    uart_hal_handle hal;
    uart_os_mutex *reg_lock, *tx_lock, *rx_lock;

    uint32_t baud_rate;
    uint8_t rts_control;
    uint8_t clocks_on;
    uint8_t power_state;
    uint8_t opened;

    tal_interrupt_id uart_irq;
    uint8_t uart_irq_registered;
    uint32_t pending;              // guarded by the interrupt's lock
    tal_interrupt_id wake_irq;
    uint8_t wake_registered;
    uint8_t wake_mode;
    uint32_t wake_pending;         // guarded by the wake-up interrupt's lock

    uint8_t break_active;
    uint8_t line_detect_halted;

    // Transmit.
    uart_os_mem *buffers;          // the transmit buffer, then the 16 receive slots
    uint8_t *tx_buf;
    uint32_t tx_fifo_size;
    uart_dma_desc tx_desc;
    const uint8_t *tx_ptr;
    uint32_t tx_left;
    uint8_t tx_busy;
    uint8_t tx_halted;
    uint8_t sleep_pending;

    // Receive.
    uint32_t rx_fifo_size;
    dal_uart::rx_slot slots[dal_uart::kSlots];
    uint8_t write_slot, read_slot;
    uint8_t out_of_buffers;
    uint32_t chunk;
    uint32_t dma_size;
    uint32_t overruns;
    uint32_t error_flags;
    uint8_t stale_armed;
    uint8_t rx_halted;
};

namespace dal_uart {

// RAII over the driver's locks (order: transmit or receive, then register).
class Held {
public:
    explicit Held(uart_os_mutex *m) : m_(m) { uart_os_mutex_lock(m_); }
    ~Held() { uart_os_mutex_unlock(m_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    uart_os_mutex *m_;
};

inline uart_hal H(dal_uart_ctx *c) { return &c->hal; }

// The interrupt handler masks what it saw in the mask register too: a
// thread's read-modify-write of it runs under the interrupt's lock, or the
// handler's change could be written over (register lock held).
inline void mask_enable(dal_uart_ctx *c, uint32_t bits) {
    tal_interrupt_lock(c->intr, &c->uart_irq);
    c->hal.ops->int_enable(&c->hal, bits);
    tal_interrupt_unlock(c->intr, &c->uart_irq);
}
inline void mask_disable(dal_uart_ctx *c, uint32_t bits) {
    tal_interrupt_lock(c->intr, &c->uart_irq);
    c->hal.ops->int_disable(&c->hal, bits);
    tal_interrupt_unlock(c->intr, &c->uart_irq);
}

// The driver's trace lines (level 0 errors, 2 trace), through the OS
// services' hook.
template <typename... A>
inline void log(const char *format, A... args) {
    uart_os_log(0, format, args...);
}

// dal_uart_rx.cpp (callers hold the receive lock unless noted)
bool rx_transfer_start(dal_uart_ctx *c);
void service_rx_watermark(dal_uart_ctx *c, uint32_t *events, bool *data);
void service_rx_stale(dal_uart_ctx *c, uint32_t *events, bool *data);
void service_rx_dma(dal_uart_ctx *c, uint32_t *events, bool *data);
void halt_rx_path(dal_uart_ctx *c);
void empty_slots(dal_uart_ctx *c);

// dal_uart_tx.cpp (callers hold the transmit lock)
void service_tx_watermark(dal_uart_ctx *c);
void service_tx_ready(dal_uart_ctx *c);
// True when the transfer ended there (the engine failed it).
bool service_tx_dma(dal_uart_ctx *c);
void halt_tx_path(dal_uart_ctx *c);

// dal_uart_irq.cpp
bool register_uart_irq(dal_uart_ctx *c);
void deregister_uart_irq(dal_uart_ctx *c);
void check_line(dal_uart_ctx *c);
void halt_line_detection(dal_uart_ctx *c, bool keep_wakeup);
bool register_wakeup(dal_uart_ctx *c, uint8_t mode);
void deregister_wakeup(dal_uart_ctx *c);
void send_event(dal_uart_ctx *c, uint32_t event);
// The transfer layer's completions (given to it at attach).
void dma_rx_done(void *ctx);
void dma_tx_done(void *ctx);

// DalUart.cpp
void apply_rts(dal_uart_ctx *c, uint32_t control);   // with the register lock
bool clocks_enable(dal_uart_ctx *c);
void clocks_disable(dal_uart_ctx *c);

// dal_uart_power.cpp
void close_procedure(dal_uart_ctx *c);

}  // namespace dal_uart

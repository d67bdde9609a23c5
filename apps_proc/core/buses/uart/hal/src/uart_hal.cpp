// The UART controller register layer of controller type 1.
#include "uart_hal.h"

#include <cstring>

#include "hw_io.h"

namespace {

// Commands (CR).
constexpr uint32_t kCrRxEnable = 0x1, kCrRxDisable = 0x2, kCrTxEnable = 0x4, kCrTxDisable = 0x8;
constexpr uint32_t kCrResetRx = 0x10, kCrResetTx = 0x20, kCrResetError = 0x30;
constexpr uint32_t kCrResetBreakChange = 0x40, kCrStartBreak = 0x50, kCrStopBreak = 0x60;
constexpr uint32_t kCrResetStale = 0x80, kCrRfrOn = 0xD0, kCrRfrOff = 0xE0;
constexpr uint32_t kCrGeneralOn = 0x100, kCrGeneralOff = 0x200, kCrResetTxReady = 0x300;
constexpr uint32_t kCrStaleOn = 0x500, kCrStaleOff = 0x600;
constexpr uint32_t kCrResetBreakStart = 0x820, kCrRxDmaStart = 0x850, kCrTxDmaStart = 0x860;

// MR1 splits the flow-control level around two flag bits: level bits 0 to 5 sit at the bottom, the
// CTS and automatic RFR flags take bits 6 and 7, and the remaining level bits start at bit 8.
constexpr uint32_t kMr1LevelLow = 0x3Fu, kMr1Cts = 0x40u, kMr1AutoRfr = 0x80u;
constexpr uint32_t kMr1LevelHigh = 0xFFFFFF00u;
constexpr uint32_t kMr2Format = 0x3Fu, kMr2Option = 0x100u, kMr2Loopback = 0x480u;
// Limits interrupt masks and interrupt status to the 17 low bits, both when reading and when
// writing.
constexpr uint32_t kStatusBits = 0x1FFFFu;

// Clock-select codes by baud-clock divisor.
struct Divisor {
    uint32_t divisor;
    uint32_t csr;
};
// Matched exactly and never rounded, so a divisor between two entries counts as a fault. The order
// of the rows does not matter.
constexpr Divisor kDivisors[] = {
    {16, 0xFF},   {32, 0xEE},   {48, 0xDD},   {64, 0xCC},    {96, 0xBB},    {128, 0xAA},
    {192, 0x99},  {256, 0x88},  {384, 0x77},  {512, 0x66},   {768, 0x55},   {1536, 0x44},
    {3072, 0x33}, {6144, 0x22}, {12288, 0x11}, {24576, 0x00},
};

uint32_t rd(uart_hal h, uint32_t off) { return in_dword(h->base + off); }
void wr(uart_hal h, uint32_t off, uint32_t v) { out_dword(h->base + off, v); }
// CR takes a whole command value per write, so there is no read first and no earlier command to
// preserve.
void cmd(uart_hal h, uint32_t c) { wr(h, UART_REG_CR, c); }
// Read-modify-write of every bit in mask together. Another writer between the read and the write
// would be undone, which is why the caller's register lock must cover the call.
void bits(uart_hal h, uint32_t off, uint32_t mask, uint32_t on) {
    const uint32_t v = rd(h, off);
    wr(h, off, on ? v | mask : v & ~mask);
}
// A FIFO state register's word count: low 7 bits and the rest from bit 14.
uint32_t fifo_words(uint32_t v) { return (v & 0x7Fu) + (v >> 14) * 128; }
// Driver codes 1, 2, 4, 8 as the 2-bit field 0..3.
uint32_t field(uint32_t code) { return code == 0 ? 0 : uint32_t(__builtin_ctz(code)) & 3u; }

// A later success does not reset last_error. It keeps the latest fault until uart_hal_init runs
// again.
bool fail(uart_hal h, uint32_t error) {
    h->last_error = error;
    return false;
}

// ---- slots 0 .. 16: commands and interrupts ----------------------------------
void rx_enable(uart_hal h, uint32_t on) { cmd(h, on ? kCrRxEnable : kCrRxDisable); }
void tx_enable(uart_hal h, uint32_t on) { cmd(h, on ? kCrTxEnable : kCrTxDisable); }
void reset_rx(uart_hal h) { cmd(h, kCrResetRx); }
void reset_tx(uart_hal h) { cmd(h, kCrResetTx); }
void reset_error_status(uart_hal h) { cmd(h, kCrResetError); }
void start_break(uart_hal h) { cmd(h, kCrStartBreak); }
void stop_break(uart_hal h) { cmd(h, kCrStopBreak); }
void general_enable(uart_hal h, uint32_t on) { cmd(h, on ? kCrGeneralOn : kCrGeneralOff); }
void stale_event(uart_hal h, uint32_t on) { cmd(h, on ? kCrStaleOn : kCrStaleOff); }

void int_enable(uart_hal h, uint32_t mask) {
    const uint32_t imr = rd(h, UART_REG_IMR);
    const uint32_t want = (imr | mask) & kStatusBits;
    // An unchanged mask costs one read and no write, so enabling bits that are already on is
    // cheap.
    if (want != imr) wr(h, UART_REG_IMR, want);
}

void int_disable(uart_hal h, uint32_t mask) {
    const uint32_t imr = rd(h, UART_REG_IMR);
    // Bits outside the mask stay enabled, so callers can switch their own interrupts off without
    // knowing which others are in use.
    const uint32_t want = imr & ~mask & kStatusBits;
    if (want != imr) wr(h, UART_REG_IMR, want);
}

uint32_t read_misr(uart_hal h) { return rd(h, UART_REG_MISR) & kStatusBits; }
uint32_t read_isr(uart_hal h) { return rd(h, UART_REG_ISR) & kStatusBits; }
void reset_stale_int(uart_hal h) { cmd(h, kCrResetStale); }
void reset_break_change_int(uart_hal h) { cmd(h, kCrResetBreakChange); }
void reset_break_start_int(uart_hal h) { cmd(h, kCrResetBreakStart); }
void reset_tx_ready(uart_hal h) { cmd(h, kCrResetTxReady); }

// ---- slots 17 .. 27: rate, format, FIFOs -------------------------------------
void set_divisor(uart_hal h, uint32_t divisor) {
    for (const Divisor &d : kDivisors) {
        if (d.divisor == divisor) {
            wr(h, UART_REG_CSR, d.csr);
            return;
        }
    }
    fail(h, UART_HAL_BAD_DIVISOR);
}

// Each argument is a one-bit code turned into its bit position. Length 4, stop 4 and parity 2
// become 2, 2 and 1, giving 0x20 | 0x08 | 0x01 = 0x29. Code 0 encodes the same as code 1.
void set_char_format(uart_hal h, uint32_t length, uint32_t stop, uint32_t parity) {
    // Only the six format bits are replaced, so the option and loopback bits in MR2 survive a
    // format change.
    const uint32_t mr2 = rd(h, UART_REG_MR2) & ~kMr2Format;
    wr(h, UART_REG_MR2, mr2 | field(parity) | field(stop) << 2 | field(length) << 4);
}

// BADR is the word index where the receive part of the shared FIFO memory begins, so it is also
// the transmit part's size in words.
uint32_t tx_fifo_size(uart_hal h) { return rd(h, UART_REG_BADR) * 4; }

uint32_t rx_fifo_size(uart_hal h) {
    // The low four bits of GEN give the total FIFO memory as a power of two. With 9 there and BADR
    // at 128, the receive part is (512 - 128) * 4 = 1536 bytes. BADR must not exceed the total, or
    // the subtraction wraps.
    const uint32_t words = 1u << (rd(h, UART_REG_GEN) & 0xFu);
    return (words - rd(h, UART_REG_BADR)) * 4;
}

void set_tx_watermark(uart_hal h, uint32_t bytes) {
    if (bytes % 4 != 0) {
        fail(h, UART_HAL_BAD_MULTIPLE);
        return;
    }
    wr(h, UART_REG_TFWR, bytes / 4);
}

void set_rx_watermark(uart_hal h, uint32_t bytes) {
    // The register holds words minus one, so zero has no encoding and would wrap. 4 bytes are
    // stored as 0 and 64 bytes as 15. The transmit watermark is stored without the minus one and
    // may be zero.
    if (bytes == 0 || bytes % 4 != 0) {
        fail(h, UART_HAL_BAD_MULTIPLE);
        return;
    }
    wr(h, UART_REG_RFWR, bytes / 4 - 1);
}

// Whole words while the buffer has room for them, then the bytes of one more
// that the length still asks for (the rest of that word is lost).
uint32_t read_fifo(uart_hal h, uint8_t *buf, uint32_t length) {
    // The fill level is sampled once. Words that arrive during the copy wait for the next call.
    const uint32_t available = fifo_words(rd(h, UART_REG_RXFS));
    const uint32_t n = available < length / 4 ? available : length / 4;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t w = rd(h, UART_REG_RF);
        // The lowest byte of a word is the earliest in the buffer: 0x44332211 is stored as 11 22
        // 33 44.
        for (uint32_t b = 0; b < 4; ++b) buf[4 * i + b] = uint8_t(w >> (8 * b));
    }
    uint32_t stored = 4 * n;
    // Reached only if a word remains after the whole-word loop. For length 10 with 3 words
    // available, two words give 8 bytes and the third gives 2, so 10 is returned. With 2 words
    // available the result is 8.
    if (length / 4 < available && length % 4 != 0) {
        const uint32_t w = rd(h, UART_REG_RF);
        for (uint32_t b = 0; b < length % 4; ++b) buf[stored + b] = uint8_t(w >> (8 * b));
        stored += length % 4;
    }
    return stored;
}

uint32_t write_fifo(uart_hal h, const uint8_t *buf, uint32_t length) {
    const uint32_t used = fifo_words(rd(h, UART_REG_TXFS));
    const uint32_t badr = rd(h, UART_REG_BADR);
    // BADR is the transmit capacity in words. The comparison keeps the unsigned subtraction from
    // wrapping if the state register reports more words than that.
    const uint32_t space = badr > used ? badr - used : 0;
    const uint32_t n = space < length / 4 ? space : length / 4;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w = 0;
        for (uint32_t b = 0; b < 4; ++b) w |= uint32_t(buf[4 * i + b]) << (8 * b);
        wr(h, UART_REG_TF, w);
    }
    uint32_t written = 4 * n;
    // The last 1 to 3 bytes take a full FIFO word whose upper bytes are zero. This function does
    // not write NCFT; the character count is set separately through set_tx_count.
    if (length / 4 < space && length % 4 != 0) {
        uint32_t w = 0;
        for (uint32_t b = 0; b < length % 4; ++b) w |= uint32_t(buf[written + b]) << (8 * b);
        wr(h, UART_REG_TF, w);
        written += length % 4;
    }
    return written;
}

void set_stale_timeout(uart_hal h, uint32_t chars) {
    // The timeout is split around bits 5 and 6, which are kept: its low five bits go to bits 0 to
    // 4 and the rest start at bit 7. 100 characters become 4 | 3 << 7 = 0x184.
    const uint32_t kept = rd(h, UART_REG_IPR) & 0x60u;
    wr(h, UART_REG_IPR, kept | (chars & 0x1Fu) | (chars >> 5) << 7);
}

uint32_t read_sr(uart_hal h) { return rd(h, UART_REG_SR) & 0xFFFu; }

void set_rfr_level(uart_hal h, uint32_t bytes) {
    if (bytes == 0 || bytes % 4 != 0) {
        fail(h, UART_HAL_BAD_MULTIPLE);
        return;
    }
    // Stored as words minus one, then split around the flag bits. 1024 bytes give 255, whose low
    // six bits are 0x3F and whose upper part is 3, so the level bits become 0x33F.
    const uint32_t w = bytes / 4 - 1;
    // Keeping these two flags lets auto_rfr and cts_control be called before or after the level is
    // set.
    const uint32_t kept = rd(h, UART_REG_MR1) & (kMr1Cts | kMr1AutoRfr);
    wr(h, UART_REG_MR1, kept | (w & kMr1LevelLow) | ((w >> 6) << 8 & kMr1LevelHigh));
}

// ---- slots 28 .. 47: lines, DMA, snapshot ------------------------------------
void set_rfr(uart_hal h, uint32_t on) { cmd(h, on ? kCrRfrOn : kCrRfrOff); }
void auto_rfr(uart_hal h, uint32_t on) { bits(h, UART_REG_MR1, kMr1AutoRfr, on); }
void cts_control(uart_hal h, uint32_t on) { bits(h, UART_REG_MR1, kMr1Cts, on); }
void irda(uart_hal h, uint32_t on) { bits(h, UART_REG_IRDA, 0x1u, on); }
void rx_dma_enable(uart_hal h, uint32_t on) { bits(h, UART_REG_DMEN, 0x8u, on); }
void tx_dma_enable(uart_hal h, uint32_t on) { bits(h, UART_REG_DMEN, 0x4u, on); }

// Moves the boundary between the transmit and receive parts, so tx_fifo_size, rx_fifo_size and the
// space seen by write_fifo all change with it. 512 bytes set BADR to 128 words.
void set_rx_fifo_base(uart_hal h, uint32_t bytes) {
    if (bytes % 16 != 0) {
        fail(h, UART_HAL_BAD_MULTIPLE);
        return;
    }
    wr(h, UART_REG_BADR, bytes / 4);
}

void set_tx_count(uart_hal h, uint32_t chars) { wr(h, UART_REG_NCFT, chars); }
void set_rx_transfer(uart_hal h, uint32_t bytes) { wr(h, UART_REG_DMRX, bytes); }
uint32_t read_snap(uart_hal h) { return rd(h, UART_REG_SNAP); }

// Gives physical addresses, unlike the register accesses here, which go through base. Either
// pointer may be null if the caller needs only one.
void fifo_phys(uart_hal h, uint32_t *rx, uint32_t *tx) {
    if (rx != nullptr) *rx = h->phys_base + UART_REG_RF;
    if (tx != nullptr) *tx = h->phys_base + UART_REG_TF;
}

void snapshot(uart_hal h, uart_hal_regs *out) {
    if (out == nullptr) return;
    // Must follow the field order of uart_hal_regs, because the values are copied over the
    // structure as one block. The FIFO data register is left out, so a snapshot consumes no
    // received data.
    static constexpr uint32_t kOrder[] = {
        UART_REG_MR1,  UART_REG_MR2,  UART_REG_SR,   UART_REG_MISR, UART_REG_ISR, UART_REG_IPR,
        UART_REG_TFWR, UART_REG_RFWR, UART_REG_HCR,  UART_REG_DMRX, UART_REG_SNAP, UART_REG_DMEN,
        UART_REG_NCFT, UART_REG_BADR, UART_REG_TXFS, UART_REG_RXFS, UART_REG_SIM, UART_REG_CSR,
        UART_REG_IMR,  UART_REG_IRDA, UART_REG_CCTL, UART_REG_BCR,  UART_REG_RCTL, UART_REG_DDBG,
        UART_REG_FSM,  UART_REG_VER,  UART_REG_GEN,
    };
    // Catches a missing or extra register, but not two entries in the wrong order.
    static_assert(sizeof kOrder / sizeof kOrder[0] * 4 == sizeof(uart_hal_regs));
    uint32_t words[sizeof kOrder / sizeof kOrder[0]];
    for (uint32_t i = 0; i < sizeof kOrder / sizeof kOrder[0]; ++i) words[i] = rd(h, kOrder[i]);
    std::memcpy(out, words, sizeof words);
}

// The sense is inverted: a non-zero argument clears the option bit and zero sets it.
void mr2_option(uart_hal h, uint32_t on) { bits(h, UART_REG_MR2, kMr2Option, !on); }
void loopback(uart_hal h, uint32_t on) { bits(h, UART_REG_MR2, kMr2Loopback, on); }

void cxm_mode(uart_hal h, uint32_t mode, uint32_t value) {
    // The value matters only in mode 2. It fills bits 1 to 10 of CTRL2, leaving bit 0 to
    // cxm_ctrl2_bit0, and is written before the mode bits change.
    if (mode == 2) {
        const uint32_t c2 = rd(h, UART_REG_CXM_CTRL2) & ~(0x3FFu << 1);
        wr(h, UART_REG_CXM_CTRL2, c2 | (value & 0x3FFu) << 1);
    }
    // Any mode other than 1 or 2 leaves both bits clear. Mode 1 also sets bit 1, which makes
    // cxm_transmit refuse to send.
    uint32_t c = rd(h, UART_REG_CXM_CTRL) & ~0x3u;
    if (mode == 1) c |= 0x3u;
    if (mode == 2) c |= 0x1u;
    wr(h, UART_REG_CXM_CTRL, c);
}

void rx_dma_start(uart_hal h) { cmd(h, kCrRxDmaStart); }
void tx_dma_start(uart_hal h) { cmd(h, kCrTxDmaStart); }
void rx_dma_control(uart_hal h, uint32_t on) { wr(h, UART_REG_RCTL, on ? 7u : 0u); }

// Both registers get the same word count, so RFWR ends up one higher than set_rx_watermark would
// make it: 64 bytes give 16 here and 15 there. Zero is accepted.
void set_watermarks(uart_hal h, uint32_t bytes) {
    if (bytes % 4 != 0) {
        fail(h, UART_HAL_BAD_MULTIPLE);
        return;
    }
    wr(h, UART_REG_TFWR, bytes / 4);
    wr(h, UART_REG_RFWR, bytes / 4);
}

void bcr(uart_hal h, uint32_t on) { wr(h, UART_REG_BCR, on ? 0x37u : 0u); }

// ---- slots 48 .. 63: the coexistence block and the rest -----------------------
void cxm_ctrl2_bit0(uart_hal h, uint32_t on) { bits(h, UART_REG_CXM_CTRL2, 0x1u, on); }

uint32_t cxm_status_bit0(uart_hal h, uint32_t clear) {
    const uint32_t set = rd(h, UART_REG_CXM_STATUS) & 0x1u;
    // Writing a one clears the status bit. The returned value is the state before the clear.
    if (clear && set) wr(h, UART_REG_CXM_STATUS, 0x1u);
    return set;
}

uint32_t cxm_transmit(uart_hal h, uint32_t value) {
    if ((rd(h, UART_REG_CXM_CTRL2) & 0x1u) || (rd(h, UART_REG_CXM_CTRL) & 0x2u)) return 0;
    const uint32_t tx = rd(h, UART_REG_CXM_TX);
    // Bit 0 still set means the previous message has not gone out, so its data must not be
    // overwritten.
    if (tx & 0x1u) return 0;
    uint32_t w = (tx & 0x00FF00FFu) | (value & 0xFFu) << 8 | 1u;
    // Bit 18, which cxm_config sets, adds a second data byte. With TX reading 0x40000, value
    // 0x1234 is written as 0x12043401.
    if (tx & (1u << 18)) w |= ((value >> 8) & 0xFFu) << 24;
    wr(h, UART_REG_CXM_TX, w);
    // The wait is bounded by register reads, not by time, and the caller's lock is held
    // throughout.
    for (uint32_t i = 0; i < 10000; ++i) {
        if ((rd(h, UART_REG_CXM_TX) & 0x1u) == 0) return 1;
    }
    // Here the message was already written but bit 0 did not clear in time. The earlier zero
    // returns wrote nothing.
    return 0;
}

void cxm_ctrl_bit2(uart_hal h, uint32_t on) { bits(h, UART_REG_CXM_CTRL, 0x4u, on); }
void cxm_ctrl_bit12_clear(uart_hal h) { bits(h, UART_REG_CXM_CTRL, 1u << 12, 0); }
void cxm_ctrl_bit12_set(uart_hal h) { bits(h, UART_REG_CXM_CTRL, 1u << 12, 1); }
uint32_t cxm_status_bit9(uart_hal h) { return (rd(h, UART_REG_CXM_STATUS) >> 9) & 1u; }

void cxm_ctrl_field(uart_hal h, uint32_t value) {
    const uint32_t c = rd(h, UART_REG_CXM_CTRL) & ~(0xFFu << 3);
    wr(h, UART_REG_CXM_CTRL, c | (value & 0xFFu) << 3);
}

void cxm_read_msg(uart_hal h, uart_hal_cxm_msg *out) {
    if (out == nullptr) return;
    // These are the eight status bits that cxm_ack clears, in the same order, so the id can be
    // passed to it directly.
    out->id = (rd(h, UART_REG_CXM_STATUS) >> 1) & 0xFFu;
    for (uint32_t i = 0; i < 8; ++i) out->data[i] = uint8_t(rd(h, UART_REG_CXM_RX0 + 4 * i));
}

void cxm_ack(uart_hal h, uint32_t bits_set) {
    for (uint32_t i = 0; i < 8; ++i) {
        // Bit i of the argument maps to status bit i + 1, with one write per bit: 0x05 writes 0x2
        // and then 0x8.
        if (bits_set & (1u << i)) wr(h, UART_REG_CXM_STATUS, (1u << i) << 1);
    }
}

uint32_t read_dmrx(uart_hal h) { return rd(h, UART_REG_DMRX); }
void cctl_bit9(uart_hal h, uint32_t on) { bits(h, UART_REG_CCTL, 1u << 9, on); }
void dmen_bit5(uart_hal h, uint32_t on) { bits(h, UART_REG_DMEN, 1u << 5, on); }
void dmen_bit4(uart_hal h, uint32_t on) { bits(h, UART_REG_DMEN, 1u << 4, on); }

void cxm_config(uart_hal h, uint32_t a, uint32_t f, uint32_t b, uint32_t c, uint32_t enable) {
    // Disabling clears only bit 17 of CTRL and ignores the other arguments, so the remaining
    // settings stay in the registers.
    if (!enable) {
        bits(h, UART_REG_CXM_CTRL, 1u << 17, 0);
        return;
    }
    wr(h, UART_REG_CXM_CTRL, (rd(h, UART_REG_CXM_CTRL) | 0x22000u) & ~(0x7u << 14));
    const uint32_t c2 = (rd(h, UART_REG_CXM_CTRL2) | 0x7E0000u) & ~(0x3FFu << 1);
    wr(h, UART_REG_CXM_CTRL2, c2 | (c & 0x3FFu) << 1);
    wr(h, UART_REG_CXM_TX, rd(h, UART_REG_CXM_TX) | 0x40000u);
    // Packs a into bits 0 to 2, f as both bits 3 and 4, and b into bit 5. With a = 3, f = 1 and b
    // = 1 the register gets 0x3B.
    wr(h, UART_REG_CXM_CONFIG, (a & 7u) | (f ? 0x18u : 0u) | (b & 1u) << 5);
}

uint32_t cxm_status_errors(uart_hal h) {
    const uint32_t v = rd(h, UART_REG_CXM_STATUS);
    // Writes back every bit that was set, including the message bits that cxm_read_msg turns into
    // the id, so a pending message should be read first.
    wr(h, UART_REG_CXM_STATUS, v);
    return (v >> 10) & 0x7u;
}

}  // namespace

extern "C" {

// Filled by position, so the order must match the structure in the header. Many slots share a
// signature, and swapping two of those would still compile.
const uart_hal_ops uart_hal_type1 = {
    rx_enable,           tx_enable,          reset_rx,             reset_tx,
    reset_error_status,  start_break,        stop_break,           general_enable,
    stale_event,         int_enable,         int_disable,          read_misr,
    read_isr,            reset_stale_int,    reset_break_change_int, reset_break_start_int,
    reset_tx_ready,      set_divisor,        set_char_format,      tx_fifo_size,
    rx_fifo_size,        set_tx_watermark,   set_rx_watermark,     read_fifo,
    write_fifo,          set_stale_timeout,  read_sr,              set_rfr_level,
    set_rfr,             auto_rfr,           cts_control,          irda,
    rx_dma_enable,       tx_dma_enable,      set_rx_fifo_base,     set_tx_count,
    set_rx_transfer,     read_snap,          fifo_phys,            snapshot,
    mr2_option,          loopback,           cxm_mode,             rx_dma_start,
    tx_dma_start,        rx_dma_control,     set_watermarks,       bcr,
    cxm_ctrl2_bit0,      cxm_status_bit0,    cxm_transmit,         cxm_ctrl_bit2,
    cxm_ctrl_bit12_clear, cxm_ctrl_bit12_set, cxm_status_bit9,     cxm_ctrl_field,
    cxm_read_msg,        cxm_ack,            read_dmrx,            cctl_bit9,
    dmen_bit5,           dmen_bit4,          cxm_config,           cxm_status_errors,
};
static_assert(sizeof(uart_hal_ops) == 64 * sizeof(void (*)()), "64 operations");

// Touches no register, so it may run before the block is reachable. A null handle is ignored.
void uart_hal_init(uart_hal_handle *h, uint32_t base, uint32_t phys_base) {
    if (h != nullptr) *h = uart_hal_handle{&uart_hal_type1, base, phys_base, UART_HAL_OK};
}

}  // extern "C"

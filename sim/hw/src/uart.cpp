#include "uart.h"

#include "clk_ctl.h"
#include "sim_chip.h"
#include "sim_tlmm.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr uint64_t kCountsPerSecond = SIM_TIMER_FREQ;
// Characters move in batches of at most this long (and at least one
// character): often enough for FIFO levels and the host to see a steady
// stream, seldom enough to keep alarms few at high rates.
constexpr uint64_t kBatchMin = kCountsPerSecond / 10000;   // 100 us
constexpr uint64_t kBatchMax = kCountsPerSecond / 1000;    // 1 ms
// How long a far side that still holds characters keeps the stale event
// back when none of them comes.
constexpr uint64_t kStaleHoldMax = kCountsPerSecond / 5;   // 200 ms

// CSR clock-select codes and the divisor each selects.
struct CsrCode {
    uint32_t code;
    uint32_t divisor;
};
constexpr CsrCode kCsr[] = {
    {0xFF, 16},   {0xEE, 32},   {0xDD, 48},   {0xCC, 64},    {0xBB, 96},    {0xAA, 128},
    {0x99, 192},  {0x88, 256},  {0x77, 384},  {0x66, 512},   {0x55, 768},   {0x44, 1536},
    {0x33, 3072}, {0x22, 6144}, {0x11, 12288}, {0x00, 24576},
};

uint32_t divisor_of(uint32_t csr) {
    for (const CsrCode &c : kCsr)
        if (c.code == (csr & 0xFFu)) return c.divisor;
    return 0;
}

// TXFS / RXFS: words in the FIFO, low 7 bits and the rest from bit 14.
uint32_t fifo_state(size_t words) {
    return uint32_t(words & 0x7Fu) | uint32_t(words >> 7) << 14;
}

constexpr uint32_t kFifoWords = 1u << (SIM_UART_GEN_VALUE & 0xFu);
constexpr uint32_t kStatusMask = 0x1FFFFu;

}  // namespace

Uart::Uart(uint32_t index, const ClockControl *clocks)
    : index_(index), line_(sim_uart_line(index)), clocks_(clocks) {
    alarm_.fire = fire;
    alarm_.ctx = this;
    reset_locked();
}

Uart::~Uart() { sim_alarm_cancel(&alarm_); }

void Uart::wire_loop(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    wired_loop_ = on;
}

void Uart::reset() {
    sim_alarm_cancel(&alarm_);
    std::lock_guard<std::mutex> g(mu_);
    rate_known_ = false;
    reset_locked();
    irq_high_ = false;
    sim_irq_set_level(SIM_UART_IRQ(index_), 0);
    // The pin block was reset with the chip: the idle line (or a held
    // break) is driven again.
    pin_low_ = !break_in_;
    update_outputs();
}

void Uart::reset_locked() {
    mr1_ = 0;
    mr2_ = 0x34;   // eight data bits, one stop bit, no parity
    ipr_ = tfwr_ = rfwr_ = hcr_ = dmen_ = ncft_ = sim_ = csr_ = imr_ = irda_ = snap_ = 0;
    cctl_ = bcr_ = rctl_ = ddbg_ = general_ = 0;
    badr_ = kFifoWords / 2;
    cxm_ = {};
    isr_latched_ = 0;
    overrun_ = break_seen_ = false;
    rx_en_ = tx_en_ = false;
    rfr_manual_ = false;
    break_out_ = false;
    tx_fifo_.clear();
    tx_left_ = 0;
    outbound_.clear();
    host_full_ = false;
    tx_ = Run{};
    rx_fifo_.clear();
    packer_ = RxWord{0, 0};
    inbound_.clear();
    rx_ = Run{};
    transfer_ = false;
    transfer_count_ = 0;
    transfer_length_ = 0;
    stale_armed_ = false;
    stale_recheck_ = 0;
    stale_hold_from_ = 0;
    last_rx_ = 0;
    wake_pulsed_ = false;
    alarm_at_ = 0;
    rx_chars_ = tx_chars_ = overruns_ = dropped_ = 0;
    transfers_.clear();
    kick_ = false;
    tx_engine_count_ = false;
    tx_pack_ = TxWord{{0, 0, 0, 0}, 0};
    tx_engine_waits_ = false;
    tx_refill_ = false;
    rx_engine_ends_ = false;
    rx_pushed_ = rx_taken_ = 0;
    rx_front_taken_ = 0;
    rx_ends_.clear();
}

// ---- timing -------------------------------------------------------------

uint32_t Uart::rate() const {
    if (rate_known_) return rate_;
    uint32_t hz = 0;
    const uint32_t div = divisor_of(csr_);
    rate_ = div == 0 || clocks_ == nullptr || !clocks_->uart_core(index_, &hz) ? 0 : hz / div;
    rate_known_ = true;
    return rate_;
}

uint32_t Uart::bits_16ths() const {
    static constexpr uint32_t kStop[] = {9, 16, 25, 32};
    const uint32_t data = 5 + ((mr2_ >> 4) & 3u);
    const uint32_t parity = (mr2_ & 3u) != 0 ? 16 : 0;
    return 16 + 16 * data + parity + kStop[(mr2_ >> 2) & 3u];
}

uint64_t Uart::char_end(const Run &r, uint64_t k) const {
    const uint32_t rt = rate();
    if (rt == 0) return UINT64_MAX;
    // k x bits / rate seconds, rounded up to the count.
    const unsigned __int128 num = (unsigned __int128)k * bits_16ths() * kCountsPerSecond;
    const unsigned __int128 den = (unsigned __int128)16 * rt;
    return r.epoch + uint64_t((num + den - 1) / den);
}

uint64_t Uart::chars_by(const Run &r, uint64_t now) const {
    const uint32_t rt = rate();
    if (rt == 0 || now <= r.epoch) return 0;
    const unsigned __int128 num = (unsigned __int128)(now - r.epoch) * 16 * rt;
    return uint64_t(num / ((unsigned __int128)bits_16ths() * kCountsPerSecond));
}

uint64_t Uart::batch() const {
    const uint32_t rt = rate();
    if (rt == 0) return 1;
    const uint64_t char_counts = uint64_t(bits_16ths()) * kCountsPerSecond / (16ull * rt);
    const uint64_t span = std::clamp<uint64_t>(16 * char_counts, kBatchMin, kBatchMax);
    return std::max<uint64_t>(1, span / std::max<uint64_t>(1, char_counts));
}

// ---- state --------------------------------------------------------------

uint32_t Uart::tx_capacity() const { return std::min(badr_, kFifoWords); }
uint32_t Uart::rx_capacity() const { return kFifoWords - tx_capacity(); }
uint32_t Uart::rx_bytes() const { return uint32_t(rx_fifo_.size()) * 4; }

bool Uart::ready_line() const {
    if (mr1_ & SIM_UART_MR1_AUTO_RFR) {
        const uint32_t level = ((mr1_ & 0x3Fu) | ((mr1_ >> 8) & 0xFFu) << 6) + 1;
        return rx_bytes() < level * 4;
    }
    return rfr_manual_;
}

bool Uart::receiver_running() const { return rx_en_ && rate() != 0; }

// The host sends while the line lets it: always on a line without flow
// control, otherwise while the ready line is up.
bool Uart::host_may_send() const { return !break_in_ && (!line_->flow_control || ready_line()); }

bool Uart::rx_may_run() const { return !inbound_.empty() && receiver_running() && host_may_send(); }

bool Uart::tx_may_run() const {
    if (!tx_en_ || break_out_ || host_full_ || rate() == 0) return false;
    if ((mr1_ & SIM_UART_MR1_CTS_CTL) && !cts_up_) return false;
    return !tx_fifo_.empty() && outbound_.size() < kOutbound;
}

uint32_t Uart::isr() const {
    uint32_t v = isr_latched_;
    if (tx_fifo_.size() <= tfwr_) v |= SIM_UART_INT_TXLEV;
    if (rx_fifo_.size() > rfwr_) v |= SIM_UART_INT_RXLEV;
    if (!cts_up_) v |= SIM_UART_INT_CTS_HIGH;
    return v & kStatusMask;
}

uint32_t Uart::sr() const {
    uint32_t v = 0;
    if (!rx_fifo_.empty()) v |= SIM_UART_SR_RXRDY;
    if (rx_fifo_.size() >= rx_capacity()) v |= SIM_UART_SR_RXFULL;
    if (tx_fifo_.size() < tx_capacity()) v |= SIM_UART_SR_TXRDY;
    if (tx_fifo_.empty() && outbound_.empty() && tx_pack_.count == 0) v |= SIM_UART_SR_TXEMT;
    if (overrun_) v |= SIM_UART_SR_OVERRUN;
    if (break_seen_) v |= SIM_UART_SR_BREAK_SEEN;
    if (break_in_) v |= SIM_UART_SR_RX_BREAK;
    return v & 0xFFFu;
}

// ---- the line -----------------------------------------------------------

void Uart::step(uint64_t now) {
    step_tx(now);
    step_rx(now);
    check_stale(now);
    update_outputs();
}

// The engine is asked for more once the transmit FIFO has room for a burst
// of half the FIFO, or for all it still has: it moves many words per run,
// and the last of a descriptor go in as early as they fit.
uint32_t Uart::engine_request_level() const {
    const uint32_t cap = tx_capacity();
    const uint32_t rest = (tx_engine_left_ + tx_pack_.count + 3) / 4;
    const uint32_t burst = std::max<uint32_t>(1, std::min(cap / 2, rest));
    return cap > burst ? cap - burst : 0;
}

// A transmitter whose FIFO ran dry while the engine held more bytes for it
// is not idle: an engine refills the FIFO as soon as it asks, so the line
// goes on at its rate once the engine's run brings them (the model's steps
// come later than the characters they move). Not for long: an engine that
// does not come within a batch's time leaves the line idle after all.
bool Uart::tx_awaits_engine(uint64_t now) const {
    if (!tx_.active || !tx_refill_ || !tx_fifo_.empty() || !tx_engine()) return false;
    if (!tx_en_ || break_out_ || host_full_ || rate() == 0) return false;
    if ((mr1_ & SIM_UART_MR1_CTS_CTL) && !cts_up_) return false;
    const uint64_t last = char_end(tx_, tx_.done);
    return now <= last || now - last <= kBatchMax;
}

void Uart::step_tx(uint64_t now) {
    if (!tx_may_run()) {
        if (!tx_awaits_engine(now)) tx_.active = false;
        // A held transmitter's last characters reach the host now.
        if (!host_full_) deliver();
        return;
    }
    if (!tx_.active) tx_ = Run{true, now, 0};
    const uint64_t due = chars_by(tx_, now);
    const bool loop = (mr2_ & SIM_UART_MR2_LOOPBACK) == SIM_UART_MR2_LOOPBACK || wired_loop_;
    while (tx_.done < due && !tx_fifo_.empty()) {
        if (outbound_.size() >= kOutbound) {
            deliver();
            if (host_full_) break;
        }
        TxWord &w = tx_fifo_.front();
        const uint8_t c = w.bytes[0];
        std::copy(w.bytes + 1, w.bytes + 4, w.bytes);
        if (--w.count == 0) {
            tx_fifo_.pop_front();
            // Room for the engine's bytes it could not put in: it is asked
            // once there is room for a burst, not for each word.
            if (tx_engine_waits_ && tx_fifo_.size() <= engine_request_level()) {
                tx_engine_waits_ = false;
                tx_refill_ = true;
                kick_ = true;
            }
        }
        ++tx_.done;
        ++tx_chars_;
        if (loop) {
            if (inbound_.size() < kInbound)
                inbound_.push_back(c);
            else
                ++dropped_;
        } else {
            outbound_.push_back(c);
        }
    }
    // The host takes the characters in batches: at the alarm, when half the
    // outbound buffer is due or when the transmitter ran dry (not when it
    // only waits for the engine's next burst). A write to the host per
    // register access would hand it a few characters at a time.
    if (flush_out_ || (tx_fifo_.empty() && !tx_awaits_engine(now)) || outbound_.size() >= kOutbound / 2) deliver();
    // A transmitter that ran dry (or is held) starts afresh when it can go
    // on: its next character begins then, not back in time.
    if ((!tx_may_run() || tx_.done < due) && !tx_awaits_engine(now)) tx_.active = false;
}

void Uart::deliver() {
    while (!outbound_.empty()) {
        uint8_t buf[kOutbound];
        const size_t n = std::min(outbound_.size(), sizeof buf);
        std::copy(outbound_.begin(), outbound_.begin() + long(n), buf);
        const size_t took = host_ != nullptr ? std::min(host_->take(buf, n), n) : n;
        outbound_.erase(outbound_.begin(), outbound_.begin() + long(took));
        if (took < n) {
            host_full_ = true;
            return;
        }
    }
}

void Uart::step_rx(uint64_t now) {
    if (!rx_may_run()) {
        rx_.active = false;
        return;
    }
    if (!rx_.active) rx_ = Run{true, now, 0};
    const uint64_t due = chars_by(rx_, now);
    while (rx_.done < due && rx_may_run()) {
        const uint8_t c = inbound_.front();
        inbound_.pop_front();
        ++rx_.done;
        receive_char(c, char_end(rx_, rx_.done));
        wake_pulsed_ = false;
    }
    if (!rx_may_run()) {
        rx_.active = false;
        if (rx_engine() && !rx_fifo_.empty()) kick_ = true;
    }
}

void Uart::receive_char(uint8_t c, uint64_t at) {
    last_rx_ = at;
    if (transfer_) ++transfer_count_;
    if (packer_.count == 4) {
        if (rx_fifo_.size() >= rx_capacity()) {
            // No room for the packed word: this character is lost.
            overrun_ = true;
            ++overruns_;
            ++dropped_;
            return;
        }
        flush_packer();
    }
    packer_.value |= uint32_t(c) << (8 * packer_.count);
    ++packer_.count;
    ++rx_chars_;
    if (packer_.count == 4) flush_packer();
    if (transfer_ && transfer_count_ >= transfer_length_) {
        // The transfer's last character: its word is complete, and no stale
        // event follows for it. What comes next belongs to the next one.
        end_transfer(at);
    }
}

void Uart::flush_packer() {
    if (packer_.count == 0 || rx_fifo_.size() >= rx_capacity()) return;
    rx_fifo_.push_back(packer_);
    rx_pushed_ += packer_.count;
    packer_ = RxWord{0, 0};
    // The engine is asked for a burst once the FIFO is above its watermark
    // (and for what is left once the line goes quiet), not for each word.
    if (rx_engine() && rx_fifo_.size() > std::min(rfwr_, rx_capacity() / 2)) kick_ = true;
}

// The receive transfer ended (at its length or at the stale event): its
// partial word goes in, the engine is told where it ended, and with RCTL
// bit 0 the next transfer starts.
void Uart::end_transfer(uint64_t at) {
    flush_packer();
    transfer_ = false;
    if (rx_engine_ends_) {
        // A partial word the full FIFO could not take yet still belongs to
        // this transfer.
        rx_ends_.push_back(rx_pushed_ + packer_.count);
    }
    if (rx_engine()) kick_ = true;
    if (rctl_ & 1u) {
        transfer_ = transfer_length_ != 0;
        transfer_count_ = 0;
        stale_armed_ = true;
        last_rx_ = std::max(last_rx_, at);
    }
}

void Uart::check_stale(uint64_t now) {
    if (!stale_armed_ || !transfer_ || transfer_count_ == 0 || rx_.active) return;
    const uint32_t timeout = (ipr_ & 0x1Fu) | (ipr_ >> 7) << 5;
    const uint64_t deadline = char_end(Run{true, last_rx_, 0}, timeout);
    if (deadline == UINT64_MAX || now < deadline || now < stale_recheck_) return;
    // Only where the processor reads the FIFO itself: a transfer engine
    // needs the stale event to end its descriptor before it makes room.
    const bool held_off = receiver_running() && !rx_engine() && line_->flow_control && !ready_line();
    const bool more = !inbound_.empty() || (host_ != nullptr && host_->holds());
    // A silence that began before the last character is a new one.
    if (stale_hold_from_ < last_rx_) stale_hold_from_ = 0;
    if (!break_in_ && more && (held_off || (host_may_send() && inbound_.empty()))) {
        // The far side has sent more that has not reached the receiver yet,
        // because the host thread runs late or the ready line holds it off
        // while the receiver is behind: it is not silent, and the transfer
        // goes on once its characters come. Not for ever: a far side that
        // holds characters it does not send (it waits for the line to move
        // first) is silent after all, and the event comes.
        if (stale_hold_from_ == 0) stale_hold_from_ = now;
        if (now - stale_hold_from_ < kStaleHoldMax) {
            stale_recheck_ = char_end(Run{true, now, 0}, timeout);
            return;
        }
    }
    stale_hold_from_ = 0;
    snap_ = transfer_count_;
    stale_armed_ = false;
    isr_latched_ |= SIM_UART_INT_RXSTALE;
    end_transfer(now);
}

// With mu_ held: the interrupt line, the receive pin and what the host may do.
void Uart::update_outputs() {
    const bool high = (isr() & imr_) != 0;
    if (high != irq_high_) {
        irq_high_ = high;
        sim_irq_set_level(SIM_UART_IRQ(index_), high);
    }
    if (line_->rx_pin >= 0) {
        if (break_in_ != pin_low_) {
            pin_low_ = break_in_;
            sim_tlmm_set_input(uint32_t(line_->rx_pin), break_in_ ? 0 : 1);
        } else if (!break_in_ && !wake_pulsed_ && !inbound_.empty() && host_may_send() &&
                   !receiver_running()) {
            // The first character waiting for a sleeping receiver: its start
            // bit reaches the pin.
            wake_pulsed_ = true;
            sim_tlmm_set_input(uint32_t(line_->rx_pin), 0);
            sim_tlmm_set_input(uint32_t(line_->rx_pin), 1);
        }
    }
    // The host waits for room once it found too little; it hears when there
    // is a step's worth again. Woken for every few characters the receiver
    // takes, it would send a few at a time.
    const size_t room = host_room_locked();
    if (room >= SIM_UART_HOST_ROOM_STEP && told_no_room_ && host_ != nullptr) host_->changed();
    told_no_room_ = room < SIM_UART_HOST_ROOM_STEP;
}

uint64_t Uart::next_event(uint64_t now) const {
    uint64_t at = UINT64_MAX;
    if (tx_.active && !tx_fifo_.empty()) {
        uint64_t chars = 0;
        for (const TxWord &w : tx_fifo_) chars += w.count;
        // Wake when the FIFO falls to its watermark, if that comes first.
        const uint64_t above = tx_fifo_.size() > tfwr_ ? (tx_fifo_.size() - tfwr_ - 1) * 4 + 1 : chars;
        // And when the engine is to be asked for its next burst.
        const uint32_t level = engine_request_level();
        const uint64_t burst = tx_engine_waits_ && tx_fifo_.size() > level
                                   ? (tx_fifo_.size() - level - 1) * 4 + tx_fifo_.front().count
                                   : chars;
        const uint64_t n = std::max<uint64_t>(1, std::min({chars, batch(), above, burst}));
        at = std::min(at, char_end(tx_, tx_.done + n));
    } else if (tx_awaits_engine(now)) {
        // An engine that does not come leaves the line idle: its characters
        // sent so far go to the host then.
        at = std::min(at, char_end(tx_, tx_.done) + kBatchMax + 1);
    }
    if (rx_.active) {
        const uint64_t n = std::max<uint64_t>(1, std::min<uint64_t>(inbound_.size(), batch()));
        at = std::min(at, char_end(rx_, rx_.done + n));
    }
    if (stale_armed_ && transfer_ && transfer_count_ != 0 && !rx_.active) {
        const uint32_t timeout = (ipr_ & 0x1Fu) | (ipr_ >> 7) << 5;
        at = std::min(at, std::max(char_end(Run{true, last_rx_, 0}, timeout), stale_recheck_));
    }
    return at <= now ? now + 1 : at;
}

void Uart::schedule(uint64_t now) {
    const uint64_t at = next_event(now);
    if (at == UINT64_MAX) {
        if (alarm_at_ != 0) sim_alarm_cancel(&alarm_);
        alarm_at_ = 0;
    } else if (alarm_at_ == 0 || at < alarm_at_) {
        // An alarm armed already that comes no later stays: it steps the
        // line then and arms the next. Arming wakes the clock's thread in
        // real time, and the next event moves with nearly every register
        // access.
        alarm_at_ = at;
        sim_alarm_arm(&alarm_, at);
    }
}

void Uart::fire(sim_alarm *, void *ctx) {
    auto *u = static_cast<Uart *>(ctx);
    Locked g(u);
    u->alarm_at_ = 0;
    const uint64_t now = sim_clock_now();
    u->flush_out_ = true;
    u->step(now);
    // The engine takes what is below the receive watermark at least once a
    // batch.
    if (u->rx_engine() && !u->rx_fifo_.empty()) u->kick_ = true;
    u->flush_out_ = false;
    u->schedule(now);
}

// ---- registers ----------------------------------------------------------

void Uart::push_tx_word(uint32_t value) {
    if (tx_fifo_.size() >= tx_capacity()) {
        // No room: the word is lost (and counted).
        dropped_ += tx_left_ != 0 ? std::min<uint32_t>(4, tx_left_) : 4;
        return;
    }
    TxWord w{{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}, 4};
    if (tx_left_ != 0) {
        w.count = uint8_t(std::min<uint32_t>(4, tx_left_));
        tx_left_ -= w.count;
        if (tx_left_ == 0) isr_latched_ |= SIM_UART_INT_TX_READY;
    }
    tx_fifo_.push_back(w);
}

uint32_t Uart::pop_rx_word() {
    if (rx_fifo_.empty()) return 0;
    const uint32_t v = rx_fifo_.front().value;
    rx_taken_ += rx_fifo_.front().count - rx_front_taken_;
    rx_front_taken_ = 0;
    rx_fifo_.pop_front();
    return v;
}

void Uart::command(uint32_t v) {
    if ((v & 0xF00u) == 0x800u) {
        // The extended commands.
        switch (v & 0xF0u) {
        case 0x20: isr_latched_ &= ~SIM_UART_INT_BREAK_START; break;
        case 0x50:   // receive transfers end the engine's descriptors
            rx_engine_ends_ = true;
            kick_ = true;
            break;
        case 0x60: tx_engine_count_ = true; break;   // the transfer is the engine's
        default: break;
        }
        return;
    }
    if (v & 0x1u) rx_en_ = true;
    if (v & 0x2u) rx_en_ = false;
    if (v & 0x4u) tx_en_ = true;
    if (v & 0x8u) tx_en_ = false;
    switch ((v >> 4) & 0xFu) {
    case 0x1:   // reset receiver
        rx_fifo_.clear();
        packer_ = RxWord{0, 0};
        transfer_ = false;
        stale_armed_ = false;
        rx_engine_ends_ = false;
        rx_pushed_ = rx_taken_ = 0;
        rx_front_taken_ = 0;
        rx_ends_.clear();
        break;
    case 0x2:   // reset transmitter
        tx_fifo_.clear();
        tx_left_ = 0;
        tx_pack_ = TxWord{{0, 0, 0, 0}, 0};
        tx_engine_count_ = false;
        tx_refill_ = false;
        if (tx_engine_waits_) {
            tx_engine_waits_ = false;
            kick_ = true;
        }
        break;
    case 0x3: overrun_ = break_seen_ = false; break;
    case 0x4: isr_latched_ &= ~SIM_UART_INT_BREAK_CHANGE; break;
    case 0x5: break_out_ = true; break;
    case 0x6: break_out_ = false; break;
    case 0x8: isr_latched_ &= ~SIM_UART_INT_RXSTALE; break;
    case 0xD: rfr_manual_ = true; break;
    case 0xE: rfr_manual_ = false; break;
    default: break;
    }
    switch ((v >> 8) & 0xFu) {
    case 0x1: general_ = 1; break;
    case 0x2: general_ = 0; break;
    case 0x3: isr_latched_ &= ~SIM_UART_INT_TX_READY; break;
    case 0x5: stale_armed_ = true; break;
    case 0x6: stale_armed_ = false; break;
    default: break;
    }
}

uint32_t Uart::read32(uint32_t offset) {
    Locked g(this);
    const uint64_t now = sim_clock_now();
    step(now);
    uint32_t v = 0;
    if (offset >= SIM_UART_RF && offset < SIM_UART_RF + 0x40u) {
        v = pop_rx_word();
    } else if (offset >= SIM_UART_CXM_FIRST && offset <= SIM_UART_CXM_LAST) {
        v = cxm_[(offset - SIM_UART_CXM_FIRST) / 4];
    } else {
        switch (offset) {
        case SIM_UART_MR1: v = mr1_; break;
        case SIM_UART_MR2: v = mr2_; break;
        case SIM_UART_IPR: v = ipr_; break;
        case SIM_UART_TFWR: v = tfwr_; break;
        case SIM_UART_RFWR: v = rfwr_; break;
        case SIM_UART_HCR: v = hcr_; break;
        case SIM_UART_DMRX: v = transfer_ ? transfer_count_ : 0; break;
        case SIM_UART_DMEN: v = dmen_; break;
        case SIM_UART_NCFT: v = ncft_; break;
        case SIM_UART_BADR: v = badr_; break;
        case SIM_UART_TXFS: v = fifo_state(tx_fifo_.size()); break;
        case SIM_UART_RXFS: v = fifo_state(rx_fifo_.size()); break;
        case SIM_UART_SIM: v = sim_; break;
        case SIM_UART_CSR: v = csr_; break;
        case SIM_UART_SR: v = sr(); break;
        case SIM_UART_MISR: v = isr() & imr_; break;
        case SIM_UART_IMR: v = imr_; break;
        case SIM_UART_ISR: v = isr(); break;
        case SIM_UART_IRDA: v = irda_; break;
        case SIM_UART_SNAP: v = snap_; break;
        case SIM_UART_CCTL: v = cctl_; break;
        case SIM_UART_BCR: v = bcr_; break;
        case SIM_UART_RCTL: v = rctl_; break;
        case SIM_UART_DDBG: v = ddbg_; break;
        case SIM_UART_VER: v = SIM_UART_VER_VALUE; break;
        case SIM_UART_GEN: v = SIM_UART_GEN_VALUE; break;
        default: break;
        }
    }
    step(now);
    schedule(now);
    return v;
}

void Uart::write32(uint32_t offset, uint32_t value) {
    Locked g(this);
    const uint64_t now = sim_clock_now();
    step(now);
    if (offset >= SIM_UART_TF && offset < SIM_UART_TF + 0x40u) {
        push_tx_word(value);
    } else if (offset >= SIM_UART_CXM_FIRST && offset <= SIM_UART_CXM_LAST) {
        uint32_t &r = cxm_[(offset - SIM_UART_CXM_FIRST) / 4];
        if (offset == 0x1ACu)
            r &= ~value;              // status: write one to clear
        else if (offset == 0x1B4u)
            r = value & ~1u;          // a message leaves at once: never busy
        else
            r = value;
    } else {
        switch (offset) {
        case SIM_UART_MR1: mr1_ = value & 0xFFFFu; break;
        case SIM_UART_MR2: mr2_ = value & 0x7FFu; break;
        case SIM_UART_IPR: ipr_ = value; break;
        case SIM_UART_TFWR: tfwr_ = value; break;
        case SIM_UART_RFWR: rfwr_ = value; break;
        case SIM_UART_HCR: hcr_ = value; break;
        case SIM_UART_DMRX: {
            // A transfer of this many characters starts with what the
            // receiver holds already.
            transfer_length_ = value;
            transfer_ = value != 0;
            uint32_t held = packer_.count;
            for (const RxWord &w : rx_fifo_) held += w.count;
            transfer_count_ = held;
            // The line's idle time for the stale event counts from here.
            last_rx_ = std::max(last_rx_, now);
            stale_recheck_ = 0;
            stale_hold_from_ = 0;
            break;
        }
        case SIM_UART_DMEN:
            dmen_ = value & 0x3Fu;
            kick_ = true;
            break;
        case SIM_UART_NCFT:
            ncft_ = value;
            tx_left_ = value;
            transfers_.push_back(value);
            if (transfers_.size() > kTransfers) transfers_.pop_front();
            break;
        case SIM_UART_BADR: badr_ = value; break;
        case SIM_UART_SIM: sim_ = value; break;
        case SIM_UART_CSR:
            csr_ = value & 0xFFu;
            rate_known_ = false;
            // A new rate starts with the next character.
            tx_.active = rx_.active = false;
            break;
        case SIM_UART_CR: command(value); break;
        case SIM_UART_IMR: imr_ = value & kStatusMask; break;
        case SIM_UART_IRDA: irda_ = value; break;
        case SIM_UART_CCTL: cctl_ = value; break;
        case SIM_UART_BCR: bcr_ = value; break;
        case SIM_UART_RCTL: rctl_ = value; break;
        case SIM_UART_DDBG: ddbg_ = value; break;
        default: break;
        }
    }
    if (offset == SIM_UART_MR2) tx_.active = rx_.active = false;   // a new character format
    step(now);
    schedule(now);
}

// ---- the host's end -------------------------------------------------------

size_t Uart::host_send(const uint8_t *data, size_t length) {
    Locked g(this);
    const uint64_t now = sim_clock_now();
    step(now);
    size_t n = 0;
    if (host_may_send()) {
        n = std::min(length, kInbound - inbound_.size());
        inbound_.insert(inbound_.end(), data, data + n);
    }
    step(now);
    schedule(now);
    return n;
}

size_t Uart::host_room() {
    Locked g(this);
    step(sim_clock_now());
    return host_room_locked();
}

size_t Uart::host_room_locked() const { return host_may_send() ? kInbound - inbound_.size() : 0; }

void Uart::host_break(bool on) {
    Locked g(this);
    const uint64_t now = sim_clock_now();
    step(now);
    if (on != break_in_) {
        break_in_ = on;
        isr_latched_ |= SIM_UART_INT_BREAK_CHANGE;
        if (on) {
            isr_latched_ |= SIM_UART_INT_BREAK_START;
            break_seen_ = true;
        }
        rx_.active = false;
    }
    step(now);
    schedule(now);
}

void Uart::host_cts(bool up) {
    Locked g(this);
    const uint64_t now = sim_clock_now();
    step(now);
    cts_up_ = up;
    step(now);
    schedule(now);
}

void Uart::attach(sim_uart::Host *host) {
    Locked g(this);
    host_ = host;
    told_no_room_ = true;
    const uint64_t now = sim_clock_now();
    step(now);
    schedule(now);
}

void Uart::output_ready() {
    Locked g(this);
    host_full_ = false;
    const uint64_t now = sim_clock_now();
    deliver();
    step(now);
    schedule(now);
}

void Uart::clock_changed() {
    Locked g(this);
    const uint64_t now = sim_clock_now();
    tx_.active = rx_.active = false;
    step(now);
    schedule(now);
}

void Uart::get_state(sim_uart_line_state *out) {
    Locked g(this);
    step(sim_clock_now());
    static constexpr char kParity[] = {'N', 'O', 'E', 'S'};
    static constexpr uint32_t kStop[] = {9, 16, 25, 32};
    uint32_t hz = 0;
    const bool on = clocks_ != nullptr && clocks_->uart_core(index_, &hz);
    *out = sim_uart_line_state{};
    out->rate = rate();
    out->input_hz = on ? hz : 0;
    out->divisor = divisor_of(csr_);
    out->data_bits = 5 + ((mr2_ >> 4) & 3u);
    out->parity = kParity[mr2_ & 3u];
    out->stop_16ths = kStop[(mr2_ >> 2) & 3u];
    out->rx_enabled = rx_en_;
    out->tx_enabled = tx_en_;
    out->ready = ready_line();
    out->ready_auto = (mr1_ & SIM_UART_MR1_AUTO_RFR) != 0;
    out->cts = cts_up_;
    out->cts_honoured = (mr1_ & SIM_UART_MR1_CTS_CTL) != 0;
    out->break_in = break_in_;
    out->break_out = break_out_;
    out->loopback = (mr2_ & SIM_UART_MR2_LOOPBACK) == SIM_UART_MR2_LOOPBACK;
    out->host_holds = host_full_;
    out->rx_chars = rx_chars_;
    out->tx_chars = tx_chars_;
    out->overruns = overruns_;
    out->dropped = dropped_;
}

size_t Uart::take_transfers(uint32_t *out, size_t max) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    while (n < max && !transfers_.empty()) {
        out[n++] = transfers_.front();
        transfers_.pop_front();
    }
    transfers_.clear();
    return n;
}

// ---- the transfer engine's side --------------------------------------------

void Uart::connect_bam(SimBam *bam, uint32_t tx_pipe, uint32_t rx_pipe) {
    std::lock_guard<std::mutex> g(mu_);
    bam_ = bam;
    tx_pipe_ = tx_pipe;
    rx_pipe_ = rx_pipe;
}

bool Uart::take_kick() {
    const bool kick = kick_ && bam_ != nullptr;
    kick_ = false;
    return kick;
}

// With mu_ held: the engine's bytes short of a word go in as one.
void Uart::push_engine_word() {
    TxWord w = tx_pack_;
    tx_pack_ = TxWord{{0, 0, 0, 0}, 0};
    if (tx_left_ != 0) {
        tx_left_ -= std::min<uint32_t>(w.count, tx_left_);
        if (tx_left_ == 0) isr_latched_ |= SIM_UART_INT_TX_READY;
    }
    tx_fifo_.push_back(w);
}

uint32_t Uart::bam_take(uint32_t pipe, const uint8_t *data, uint32_t len, bool eot) {
    Locked g(this);
    if (pipe != tx_pipe_ || !tx_engine()) return 0;
    const uint64_t now = sim_clock_now();
    step(now);
    uint32_t n = 0;
    while (n < len && tx_fifo_.size() < tx_capacity()) {
        const uint32_t k = std::min<uint32_t>(4u - tx_pack_.count, len - n);
        std::copy(data + n, data + n + k, tx_pack_.bytes + tx_pack_.count);
        tx_pack_.count = uint8_t(tx_pack_.count + k);
        n += k;
        if (tx_pack_.count == 4) push_engine_word();
    }
    if (n == len && eot && tx_pack_.count != 0) {
        if (tx_fifo_.size() < tx_capacity()) {
            push_engine_word();
        } else {
            // The transfer's last word waits for room: the engine offers
            // these bytes again.
            n -= tx_pack_.count;
            tx_pack_ = TxWord{{0, 0, 0, 0}, 0};
        }
    }
    // The engine has run: what it could bring is in.
    tx_refill_ = false;
    if (n < len) {
        tx_engine_waits_ = true;
        tx_engine_left_ = len - n;
    } else if (eot && tx_engine_count_) {
        // The engine's transfer is all in the FIFO.
        tx_engine_count_ = false;
        isr_latched_ |= SIM_UART_INT_TX_READY;
    }
    step(now);
    schedule(now);
    return n;
}

uint32_t Uart::bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) {
    *end = false;
    Locked g(this);
    if (pipe != rx_pipe_ || !rx_engine()) return 0;
    const uint64_t now = sim_clock_now();
    step(now);
    const uint64_t limit = rx_ends_.empty() ? UINT64_MAX : rx_ends_.front();
    uint32_t n = 0;
    while (n < len && !rx_fifo_.empty() && rx_taken_ < limit) {
        const RxWord &w = rx_fifo_.front();
        const uint64_t k = std::min<uint64_t>({uint64_t(w.count - rx_front_taken_), len - n, limit - rx_taken_});
        for (uint64_t i = 0; i < k; ++i) data[n + i] = uint8_t(w.value >> (8 * (rx_front_taken_ + i)));
        n += uint32_t(k);
        rx_taken_ += k;
        rx_front_taken_ += uint32_t(k);
        if (rx_front_taken_ == w.count) {
            rx_fifo_.pop_front();
            rx_front_taken_ = 0;
        }
    }
    if (!rx_ends_.empty() && rx_taken_ == rx_ends_.front()) {
        rx_ends_.pop_front();
        *end = true;
    }
    // Room in the FIFO: the ready line and the host may go on.
    step(now);
    schedule(now);
    return n;
}

void Uart::bam_pipe_reset(uint32_t pipe) {
    std::lock_guard<std::mutex> g(mu_);
    // A transmit descriptor given up: its bytes short of a word go with it.
    if (pipe == tx_pipe_) {
        tx_pack_ = TxWord{{0, 0, 0, 0}, 0};
        tx_engine_waits_ = false;
        tx_refill_ = false;
    }
}

// ---- the board ------------------------------------------------------------

namespace {

// The module's UART lines: the main UART with flow control on pins 0..3, the
// console on pins 20..21 without, and the application interface's two lines
// (with flow control, on the module's connector rather than the board's pin
// block).
constexpr sim_uart_line_info kLines[SIM_UART_CONTROLLERS] = {
    {"uart3", 0, -1, 1},
    {"uart1", 1, 1, 1},
    {"uart2", 2, 21, 0},
    {"uart4", 3, -1, 1},
};

}  // namespace

extern "C" const sim_uart_line_info *sim_uart_line(uint32_t n) {
    return n < SIM_UART_CONTROLLERS ? &kLines[n] : nullptr;
}

extern "C" int sim_uart_find_line(const char *name) {
    if (name == nullptr) return -1;
    for (const sim_uart_line_info &l : kLines)
        if (std::string_view(l.name) == name) return int(l.controller);
    return -1;
}

// Models of the debug-trace blocks.
#include "trace_blocks.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "hw_io.h"
#include "sim_kernel.h"
#include "sim_trace.h"
#include "zvdss_hw.h"

namespace sim_trace {
namespace {

// Separate from the blocks' locks and taken inside them, because write32 logs while holding its
// own mutex; nothing may call into a block with this one held.
std::mutex g_log_mu;
std::deque<std::string> g_log;
constexpr size_t kLogLines = 4096;
std::atomic<bool> g_debug_enabled{true};
// Bytes the router holds for the USB block before it drops new packets.
constexpr size_t kUsbBacklog = 256 * 1024;

// The width counts digits without the prefix: hex(5, 3) gives 0x005.
std::string hex(uint32_t v, int width = 8) {
    char b[16];
    snprintf(b, sizeof b, "0x%0*x", width, v);
    return b;
}

}  // namespace

void log_line(std::string line) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log.size() == kLogLines) g_log.pop_front();
    g_log.push_back(std::move(line));
}

std::vector<std::string> take_log() {
    std::lock_guard<std::mutex> g(g_log_mu);
    std::vector<std::string> out(g_log.begin(), g_log.end());
    g_log.clear();
    return out;
}

void set_debug_enabled_flag(bool on) { g_debug_enabled = on; }
void set_debug_enabled(bool on) { g_debug_enabled = on; }

// ---- common registers --------------------------------------------------------

uint32_t TraceBlock::read32(uint32_t offset) {
    uint32_t v = 0;
    // Asked before mu_ is taken: Tmc answers under its own mutex, and its other paths take a
    // block's mutex while holding that one, so the reverse order here could deadlock.
    if (special_read(offset, &v)) return v;
    std::lock_guard<std::mutex> g(mu_);
    switch (offset) {
    // Reads as the set of tags that exist, four here; the tags in force are read through the clear
    // register.
    case ZVDSS_CLAIMSET: return 0xFu;
    case ZVDSS_CLAIMCLR: return claims_;
    case ZVDSS_LOCK_STATUS: return 0x1u | (locked_ ? ZVDSS_LOCK_STATUS_LOCKED : 0u);
    case ZVDSS_AUTHSTATUS: return g_debug_enabled ? ZVDSS_AUTH_NSNID_ENABLED : 0x20u;
    default: return regs_[(offset & 0xFFFu) / 4];
    }
}

void TraceBlock::write32(uint32_t offset, uint32_t value) {
    offset &= 0xFFFu;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (offset == ZVDSS_LOCK_ACCESS) {
            // Any value but the key locks again, and repeating the current state logs nothing.
            const bool lock = value != ZVDSS_UNLOCK_KEY;
            if (lock != locked_) log_line((lock ? "lock " : "unlock ") + name_);
            locked_ = lock;
            return;
        }
        // Comes after the lock register, or a locked block could not be unlocked.
        if (locked_) {
            log_line(name_ + " locked write +" + hex(offset, 3) + " ignored");
            return;
        }
        if (offset == ZVDSS_CLAIMSET) {
            claims_ |= value & 0xFu;
        } else if (offset == ZVDSS_CLAIMCLR) {
            // Ones clear: tags 0x5 with 0x1 written leave 0x4.
            claims_ &= ~value;
        } else {
            regs_[offset / 4] = value;
            log_line(name_ + " +" + hex(offset, 3) + " = " + hex(value));
        }
    }
    // The hook may use reg and set_reg on this same block, as Tmc does, and the mutex is not
    // recursive. Lock writes and refused writes have returned before this point.
    written(offset, value);
}

void TraceBlock::reset() {
    {
        std::lock_guard<std::mutex> g(mu_);
        memset(regs_, 0, sizeof regs_);
        claims_ = 0;
        locked_ = true;
    }
    reset_more();
}

uint32_t TraceBlock::reg(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    return regs_[(offset & 0xFFFu) / 4];
}

void TraceBlock::set_reg(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    regs_[(offset & 0xFFFu) / 4] = value;
}

void Cti::written(uint32_t offset, uint32_t value) {
    const char *what = offset == ZVDSS_CTI_APPSET     ? "set"
                       : offset == ZVDSS_CTI_APPCLEAR ? "clear"
                       : offset == ZVDSS_CTI_APPPULSE ? "pulse"
                                                      : nullptr;
    if (what != nullptr) log_line(name() + " " + what + " " + hex(value, 2));
}

// ---- memory controller ---------------------------------------------------------

Tmc::Tmc() { reset(); }

// Connections made by connect_usb survive; capture state, counts and the USB backlog do not.
void Tmc::reset() {
    etb_.reset();
    etr_.reset();
    etb_.set_reg(ZVDSS_TMC_RAM_SIZE, ZVDSS_ETB_BYTES / 4);
    etb_.set_reg(ZVDSS_TMC_STATUS, ZVDSS_TMC_STATUS_READY);
    etr_.set_reg(ZVDSS_TMC_STATUS, ZVDSS_TMC_STATUS_READY);
    std::lock_guard<std::mutex> g(mu_);
    buffer_.clear();
    buffer_sizes_.clear();
    buffer_wrapped_ = false;
    ring_base_ = ring_words_ = 0;
    ring_written_ = 0;
    ring_starts_.clear();
    etb_on_ = etr_on_ = stopped_ = false;
    reading_.clear();
    read_valid_ = false;
    packets_ = 0;
    usb_.clear();
}

void Tmc::connect_usb(TraceBlock *ctrl, SimBam *bam) {
    std::lock_guard<std::mutex> g(mu_);
    ctrl_ = ctrl;
    bam_ = bam;
}

// Bytes leave the backlog as they are handed over, and end stays false because the backlog keeps
// no packet boundaries. An empty backlog gives 0.
uint32_t Tmc::bam_offer(uint32_t pipe, uint8_t *data, uint32_t len, bool *end) {
    *end = false;
    std::lock_guard<std::mutex> g(mu_);
    if (pipe != 0) return 0;
    const uint32_t n = uint32_t(std::min<size_t>(len, usb_.size()));
    std::copy(usb_.begin(), usb_.begin() + n, data);
    usb_.erase(usb_.begin(), usb_.begin() + n);
    return n;
}

void Tmc::bam_pipe_reset(uint32_t pipe) {
    std::lock_guard<std::mutex> g(mu_);
    if (pipe == 0) usb_.clear();
}

void Tmc::written(bool router, uint32_t offset, uint32_t value) {
    TraceBlock &b = router ? etr_ : etb_;
    if (offset == ZVDSS_TMC_CTL) {
        const bool on = value & 1u;
        const uint32_t base = etr_.reg(ZVDSS_TMC_DBALO);
        const uint32_t words = etr_.reg(ZVDSS_TMC_RAM_SIZE);
        std::lock_guard<std::mutex> g(mu_);
        bool &cur = router ? etr_on_ : etb_on_;
        // Only the step from off to on clears the capture, so writing 1 to a running half keeps
        // its data. The stop flag and the read-out are shared, so enabling either half resets
        // them.
        if (on && !cur) {
            // Capture starts afresh.
            stopped_ = false;
            read_valid_ = false;
            if (router) {
                ring_base_ = base;
                // Memory that cannot be resolved leaves a ring of zero words, which accept_locked
                // and the read-out treat as no ring at all.
                ring_words_ = sim_phys_range(base, words * 4) != nullptr ? words : 0;
                ring_written_ = 0;
                ring_starts_.clear();
            } else {
                buffer_.clear();
                buffer_sizes_.clear();
                buffer_wrapped_ = false;
            }
        }
        cur = on;
        b.set_reg(ZVDSS_TMC_STATUS, on ? 0u : ZVDSS_TMC_STATUS_READY);
    } else if (offset == ZVDSS_TMC_FFCR && (value & ZVDSS_TMC_FFCR_FLUSH)) {
        // The flush completes at once; stop on flush ends the capture.
        b.set_reg(ZVDSS_TMC_FFCR, value & ~ZVDSS_TMC_FFCR_FLUSH);
        // One flag stops capture for both halves until one of them is enabled afresh or the
        // controller is reset.
        if (value & ZVDSS_TMC_FFCR_STOP_ON_FLUSH) {
            std::lock_guard<std::mutex> g(mu_);
            stopped_ = true;
            b.set_reg(ZVDSS_TMC_FFSR, 0x2u);
            b.set_reg(ZVDSS_TMC_STATUS, ZVDSS_TMC_STATUS_READY);
        }
    } else if (offset == ZVDSS_TMC_RRP) {
        // The value written does not matter: the write takes a new snapshot and rewinds, so
        // packets arriving later do not shift a read-out under way.
        std::lock_guard<std::mutex> g(mu_);
        reading_.clear();
        if (router) {
            reading_ = router_words_locked();
        } else {
            reading_.assign(buffer_.begin(), buffer_.end());
        }
        read_pos_ = 0;
        read_valid_ = true;
    }
}

bool Tmc::special_read(bool router, uint32_t offset, uint32_t *value) {
    if (offset == ZVDSS_TMC_RRD) {
        std::lock_guard<std::mutex> g(mu_);
        // A first read without a rewind takes the snapshot itself. Two captured words then read as
        // those two words, followed by the end word on further reads.
        if (!read_valid_) {
            reading_ = router ? router_words_locked() : std::vector<uint32_t>(buffer_.begin(), buffer_.end());
            read_pos_ = 0;
            read_valid_ = true;
        }
        *value = read_pos_ < reading_.size() ? reading_[read_pos_++] : ZVDSS_TMC_END_WORD;
        return true;
    }
    if (offset == ZVDSS_TMC_RWP) {
        // The router's pointer wraps in bytes: 10 words written to an 8-word ring give base + 8.
        // The buffer's is just its fill.
        std::lock_guard<std::mutex> g(mu_);
        *value = router ? ring_base_ + uint32_t(ring_words_ ? (ring_written_ % ring_words_) * 4 : 0)
                        : uint32_t(buffer_.size() * 4);
        return true;
    }
    if (offset == ZVDSS_TMC_STATUS) {
        std::lock_guard<std::mutex> g(mu_);
        const bool on = router ? etr_on_ : etb_on_;
        const bool full = router ? (ring_words_ && ring_written_ >= ring_words_) : buffer_wrapped_;
        *value = (on && !stopped_ ? 0u : ZVDSS_TMC_STATUS_READY) | (full ? ZVDSS_TMC_STATUS_FULL : 0u);
        return true;
    }
    return false;
}

std::vector<uint32_t> Tmc::router_words_locked() {
    std::vector<uint32_t> out;
    if (ring_words_ == 0) return out;
    auto *ring = static_cast<uint32_t *>(sim_phys_range(ring_base_, ring_words_ * 4));
    if (ring == nullptr) return out;
    // From the oldest whole packet still in the ring.
    const uint64_t oldest = ring_written_ > ring_words_ ? ring_written_ - ring_words_ : 0;
    // With 8 words and three packets of 3, 9 are written and oldest is 1; the packet at 0 has lost
    // a word, so reading starts at 3 and yields 6 words. If no whole packet is left, the result is
    // empty.
    uint64_t start = ring_written_;
    for (uint64_t s : ring_starts_) {
        if (s >= oldest) {
            start = s;
            break;
        }
    }
    for (uint64_t i = start; i < ring_written_; ++i) out.push_back(ring[i % ring_words_]);
    return out;
}

void Tmc::accept(const std::vector<uint32_t> &packet) {
    bool kick_usb = false;
    SimBam *bam = nullptr;
    accept_locked(packet, kick_usb, bam);
    // The BAM's engine takes this block's lock: it runs after ours is let go.
    if (kick_usb && bam != nullptr) bam->kick();
}

// Takes mu_ itself, so the caller must not hold it. The BAM pointer and the kick go back through
// the references, to be used after the mutex is released.
void Tmc::accept_locked(const std::vector<uint32_t> &packet, bool &kick_usb, SimBam *&bam) {
    const uint32_t etb_mode = etb_.reg(ZVDSS_TMC_MODE);
    const uint32_t etr_mode = etr_.reg(ZVDSS_TMC_MODE);
    std::lock_guard<std::mutex> g(mu_);
    bam = bam_;
    // The buffer comes first on the path, so with it off the router gets nothing either.
    if (!etb_on_ || stopped_) return;
    if (etb_mode == ZVDSS_TMC_MODE_CIRCULAR) {
        buffer_.insert(buffer_.end(), packet.begin(), packet.end());
        buffer_sizes_.push_back(uint32_t(packet.size()));
        // Evicts whole packets so that a read-out begins on a packet header: one word too many
        // still removes the full packet at the front.
        while (buffer_.size() > ZVDSS_ETB_BYTES / 4) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + buffer_sizes_.front());
            buffer_sizes_.pop_front();
            buffer_wrapped_ = true;
        }
        ++packets_;
        return;
    }
    // Hardware FIFO: on to the router when it captures into memory or
    // sends to the USB block (the pins take what reaches them elsewhere).
    if (etr_on_ && etr_mode == ZVDSS_TMC_MODE_TO_USB) {
        if (bam_ == nullptr || ctrl_ == nullptr || ctrl_->reg(ZVDSS_TRACE_CTRL_USB_ROUTE) != 1) return;
        // The USB block takes the stream as it comes; while nobody takes
        // it, the newest bytes are what is lost.
        if (usb_.size() + packet.size() * 4 > kUsbBacklog) return;
        // Least significant byte first: 0x11223344 leaves as 44 33 22 11.
        for (uint32_t w : packet)
            for (int b = 0; b < 4; ++b) usb_.push_back(uint8_t(w >> (8 * b)));
        ++packets_;
        kick_usb = true;
        return;
    }
    // A packet longer than the ring would overwrite its own start.
    if (!etr_on_ || etr_mode != ZVDSS_TMC_MODE_CIRCULAR || ring_words_ == 0 ||
        packet.size() > ring_words_)
        return;
    auto *ring = static_cast<uint32_t *>(sim_phys_range(ring_base_, ring_words_ * 4));
    if (ring == nullptr) return;
    // Positions are running counts and the modulo picks the slot: position 9 in an 8-word ring is
    // slot 1. Starts whose first word has been overwritten are dropped below.
    ring_starts_.push_back(ring_written_);
    for (uint32_t w : packet) ring[ring_written_++ % ring_words_] = w;
    while (!ring_starts_.empty() && ring_starts_.front() + ring_words_ < ring_written_) ring_starts_.pop_front();
    ++packets_;
}

std::vector<uint32_t> Tmc::capture() {
    const uint32_t etb_mode = etb_.reg(ZVDSS_TMC_MODE);
    std::lock_guard<std::mutex> g(mu_);
    // In circular mode the packets stayed in the buffer; in other modes they could only have gone
    // on to the router. The read-out position is left alone.
    if (etb_mode == ZVDSS_TMC_MODE_CIRCULAR) return {buffer_.begin(), buffer_.end()};
    return router_words_locked();
}

// ---- stimulus ports ------------------------------------------------------------

void StimulusPorts::write_lanes(uint32_t offset, uint32_t value, uint32_t lanes) {
    const uint32_t tcsr = stm_->reg(ZVDSS_STM_TCSR);
    if (!(tcsr & ZVDSS_STM_TCSR_EN) || !g_debug_enabled) return;
    const uint32_t port = offset / ZVDSS_STIMULUS_PORT_SIZE;
    // Enable bits repeat every 32 ports: port 37 is governed by bit 5.
    if (!((stm_->reg(ZVDSS_STM_SPER) >> (port % 32)) & 1u)) return;
    // The remainder is taken first; then the invariant bit and the byte position drop out, so
    // narrow writes within a word reach the same channel.
    const uint32_t channel = offset % ZVDSS_STIMULUS_PORT_SIZE & ~ZVDSS_SP_INVARIANT & ~3u;
    uint32_t kind = 0;
    bool stamp = false;
    switch (channel) {
    case ZVDSS_SP_DATA_MARKER_TS: kind = ZVDSS_PKT_KIND_MARKER; stamp = true; break;
    case ZVDSS_SP_DATA_MARKER: kind = ZVDSS_PKT_KIND_MARKER; break;
    case ZVDSS_SP_DATA_TS: kind = ZVDSS_PKT_KIND_DATA; stamp = true; break;
    case ZVDSS_SP_DATA: kind = ZVDSS_PKT_KIND_DATA; break;
    case ZVDSS_SP_FLAG_TS: kind = ZVDSS_PKT_KIND_FLAG; stamp = true; break;
    case ZVDSS_SP_FLAG: kind = ZVDSS_PKT_KIND_FLAG; break;
    case ZVDSS_SP_TRIGGER_TS: kind = ZVDSS_PKT_KIND_TRIGGER; stamp = true; break;
    case ZVDSS_SP_TRIGGER: kind = ZVDSS_PKT_KIND_TRIGGER; break;
    default: return;   // no channel there
    }
    stamp = stamp && (tcsr & ZVDSS_STM_TCSR_TSEN);
    // Lanes is a bit mask: 0x00FF0000 gives one byte and a shift of 16, which brings the value
    // down to bit 0. It must have a bit set, as ctz has no result for zero.
    const uint32_t bytes = uint32_t(__builtin_popcount(lanes)) / 8;
    const uint32_t shift = uint32_t(__builtin_ctz(lanes));
    const uint32_t width_log2 = bytes >= 4 ? 2 : bytes == 2 ? 1 : 0;
    const uint32_t v = (value & lanes) >> shift;
    // The STM's path through the funnels to the memory controller.
    if (!f0_->port_on(7) || !f2_->port_on(0)) return;
    const uint32_t trace_id = (tcsr & ZVDSS_STM_TCSR_TRACEID_MASK) >> ZVDSS_STM_TCSR_TRACEID_SHIFT;
    // Leaving kind aside, width 2, no stamp, trace ID 0x10 and port 5 give 8 + 0x1000 + 0x50000 =
    // 0x51008.
    std::vector<uint32_t> packet = {kind | width_log2 << 2 | (stamp ? ZVDSS_PKT_STAMPED : 0u) |
                                        trace_id << 8 | (port & 0xFFFFu) << 16,
                                    v};
    // A stamped packet is four words, the low half of the time first; a plain one is two.
    if (stamp) {
        const uint64_t now = sim_clock_now();
        packet.push_back(uint32_t(now));
        packet.push_back(uint32_t(now >> 32));
    }
    tmc_->accept(packet);
}

}  // namespace sim_trace

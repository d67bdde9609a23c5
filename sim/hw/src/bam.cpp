// BAM DMA engine model: registers, the descriptor walk of each pipe, and
// the interrupt line.
#include "sim_bam.h"

#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"

#include <string.h>

#include <algorithm>

using namespace sim_bam;

namespace {

constexpr size_t kLogLimit = 65536;
// The timer register counts in these steps, so 19200 ticks since the restart read as 10.
constexpr uint64_t kTimerStep = 1920;  // 100 us of the 19.2 MHz counter

uint32_t ld32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void st32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

template <typename T>
void append_capped(std::vector<T> &v, const T &item) {
    // A full log drops its older half in one go, which spares a shift of the whole vector on each
    // later append. At 65536 entries the oldest 32768 go and the new one becomes entry 32769, so a
    // log holds recent history, not a complete record.
    if (v.size() >= kLogLimit) v.erase(v.begin(), v.begin() + kLogLimit / 2);
    v.push_back(item);
}

}  // namespace

// State of one pipe. The descriptor FIFO is a ring of 8-byte entries: sw_off is where the engine
// stands, and the low half of event is what the other side last wrote. For a system pipe or a
// consumer that is the end of the waiting work; for a BAM-to-BAM producer it is the consumer's
// acknowledgement. progress and commands_run let a descriptor that had to wait resume where it
// stopped.
struct SimBam::Pipe {
    SimBamPeripheral *peripheral = nullptr;
    uint32_t ctrl = 0, irq_status = 0, irq_enable = 0, timer_ctrl = 0;
    uint64_t timer_start = 0;
    uint32_t sw_off = 0, event = 0, desc_fifo = 0, sizes = 0, data_fifo = 0;
    uint32_t event_threshold = 0, peer = 0;
    uint32_t progress = 0;       // bytes of the current descriptor moved
    bool commands_run = false;   // elements of the current command descriptor done
    bool faulted = false;        // stopped by a bus error until reset
    // BAM-to-BAM producer: where the next bytes go, how much of the data
    // FIFO the consumer still holds, and how far it has acknowledged.
    uint32_t data_off = 0, data_used = 0, acked = 0;
    uint64_t offset_reads = 0;

    // Both FIFO sizes share one register: 0x08000040 gives a 64-byte descriptor ring and a
    // 2048-byte data FIFO.
    uint32_t desc_size() const { return sizes & 0xFFFFu; }
    uint32_t data_size() const { return sizes >> 16; }
    uint32_t event_offset() const { return event & 0xFFFFu; }
    bool enabled() const { return (ctrl & kPipeEnable) != 0; }
    bool producer() const { return (ctrl & kPipeProducer) != 0; }
    bool system_mode() const { return (ctrl & kPipeSystemMode) != 0; }
    // Guards next(), which divides by the ring size, and ensures that steps of 8 land exactly on
    // the wrap.
    bool ring_ok() const { return desc_size() != 0 && desc_size() % 8 == 0; }
    // In a 64-byte ring the entry after offset 56 is offset 0.
    uint32_t next(uint32_t off) const { return (off + 8) % desc_size(); }
};

// The pipe count is what fits between kPipeBase and the end of the register space, at most
// kMaxPipes. A space that ends at or before kPipeBase gives no pipes instead of an underflowed
// difference.
SimBam::SimBam(const Config &config)
    : config_(config),
      pipes_(std::min<uint32_t>(kMaxPipes, config.size > kPipeBase ? (config.size - kPipeBase) / kPipeStride : 0)),
      ee_mask_(config.ees, 0),
      pipe_(pipes_),
      storage_(config.size / 4, 0) {
    if (config_.enabled_at_reset) ctrl_ = 0x2;
}

SimBam::~SimBam() = default;

void SimBam::reset() {
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        ctrl_ = config_.enabled_at_reset ? 0x2 : 0;
        irq_status_ = irq_enable_ = 0;
        err_status_ = err_address_ = err_data_ = 0;
        test_bus_select_ = 0;
        std::fill(ee_mask_.begin(), ee_mask_.end(), 0);
        std::fill(storage_.begin(), storage_.end(), 0);
        // The peripherals hear of the reset while mu_ is held. The mutex is recursive, so a
        // peripheral may call back into this object from bam_pipe_reset on the same thread.
        for (uint32_t n = 0; n < pipes_; ++n) {
            reset_pipe_locked(pipe_[n], n);
            pipe_[n].offset_reads = 0;
        }
        reg_log_.clear();
        desc_log_.clear();
        // Doorbells queued before the reset must not reach the peer after it.
        peer_writes_.clear();
    }
    update_line();
}

// Clears a pipe by replacing it whole, but carries over the attached peripheral, which is wiring
// and not register state, and the read counter, which only reset() sets to zero. The peripheral is
// told last, when the pipe already has its reset values.
void SimBam::reset_pipe_locked(Pipe &p, uint32_t n) {
    SimBamPeripheral *peripheral = p.peripheral;
    const uint64_t reads = p.offset_reads;
    p = Pipe{};
    p.peripheral = peripheral;
    p.offset_reads = reads;
    if (peripheral != nullptr) peripheral->bam_pipe_reset(n);
}

void SimBam::attach(uint32_t pipe, SimBamPeripheral *peripheral) {
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (pipe >= pipes_) return;
        pipe_[pipe].peripheral = peripheral;
    }
    // Descriptors may have been queued before anything was attached; step_system leaves them
    // waiting, and this run picks them up.
    run();
}

void SimBam::kick() { run(); }

void SimBam::raise_pipe_status(uint32_t pipe, uint32_t bits) {
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (pipe >= pipes_) return;
        pipe_[pipe].irq_status |= bits;
    }
    update_line();
}

void SimBam::raise_bam_error(uint32_t bits, uint32_t address, uint32_t data) {
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        irq_status_ |= bits;
        // The status bits add up until they are cleared, while the error registers describe just
        // the latest error.
        err_status_ = bits;
        err_address_ = address;
        err_data_ = data;
    }
    update_line();
}

std::vector<SimBam::RegWrite> SimBam::register_log() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return reg_log_;
}

std::vector<SimBam::Descriptor> SimBam::descriptor_log() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return desc_log_;
}

void SimBam::clear_logs() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    reg_log_.clear();
    desc_log_.clear();
}

uint32_t SimBam::doorbells(uint32_t pipe) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Counts writes to the pipe's event register in the capped log, so the result falls when the
    // log is trimmed or cleared.
    const uint32_t at = kPipeBase + pipe * kPipeStride + kPipeEvent;
    return uint32_t(std::count_if(reg_log_.begin(), reg_log_.end(),
                                  [at](const RegWrite &w) { return w.offset == at; }));
}

uint64_t SimBam::offset_reads(uint32_t pipe) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return pipe < pipes_ ? pipe_[pipe].offset_reads : 0;
}

void SimBam::log_write(uint32_t offset, uint32_t value) { append_capped(reg_log_, RegWrite{offset, value}); }

// ---- registers ------------------------------------------------------------

uint32_t SimBam::pipe_timer_locked(const Pipe &p) const {
    // Saturates at 0xFFFF instead of wrapping, so a long idle time cannot look like a short one.
    return uint32_t(std::min<uint64_t>(0xFFFF, (sim_clock_now() - p.timer_start) / kTimerStep));
}

// One bit for each pipe with an enabled status pending, and bit 31 for the block's own status. The
// execution environment's mask is applied later, in line_locked(), so the sources register shows
// masked sources too.
uint32_t SimBam::sources_locked() const {
    uint32_t s = 0;
    for (uint32_t n = 0; n < pipes_; ++n) {
        if ((pipe_[n].irq_status & pipe_[n].irq_enable) != 0) s |= 1u << n;
    }
    if ((irq_status_ & irq_enable_) != 0) s |= 1u << 31;
    return s;
}

bool SimBam::line_locked() const {
    // One execution environment, config_.ee, drives the modelled line; the masks of the others can
    // be written and read back but do not affect it.
    return config_.ee < ee_mask_.size() && (sources_locked() & ee_mask_[config_.ee]) != 0;
}

// The level is given to the interrupt controller under the lock: the engine
// runs on whichever thread kicks it (the processor's register accesses, a
// peripheral's own timing), and a level computed on one thread must not
// reach the controller after a newer one computed on another, or the line
// stays high with no source behind it and the interrupt fires for ever.
void SimBam::update_line() {
    if (config_.irq == 0) return;
    std::lock_guard<std::recursive_mutex> g(mu_);
    line_ = line_locked();
    sim_irq_set_level(config_.irq, line_ ? 1 : 0);
}

// Modelled registers answer from live state. An offset without a case falls through to storage_,
// which returns the last value written there, and an offset beyond the register space reads as 0.
uint32_t SimBam::read32(uint32_t offset) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (offset >= kPipeBase && offset < kPipeBase + pipes_ * kPipeStride) {
        const uint32_t n = (offset - kPipeBase) / kPipeStride, r = (offset - kPipeBase) % kPipeStride;
        const Pipe &p = pipe_[n];
        switch (r) {
        case kPipeCtrl: return p.ctrl;
        case kPipeState: {
            // A pipe is idle when it has caught up with the event offset and no descriptor is half
            // done. The offsets alone are not enough, because sw_off stays on a descriptor until
            // it completes.
            const bool idle = p.sw_off == p.event_offset() && p.progress == 0 && !p.commands_run;
            return idle ? 0xCu : 0u;
        }
        case kPipeIrqStatus: return p.irq_status;
        case kPipeIrqEnable: return p.irq_enable;
        case kPipeTimer: return pipe_timer_locked(p);
        case kPipeTimerCtrl: return p.timer_ctrl;
        case kPipeSwOffset:
            // Counted so that offset_reads() can tell how often software polled this register.
            ++pipe_[n].offset_reads;
            return p.sw_off;
        case kPipeEvent: return p.event;
        case kPipeDescFifo: return p.desc_fifo;
        case kPipeFifoSizes: return p.sizes;
        case kPipeDataFifo: return p.data_fifo;
        case kPipeEventThreshold: return p.event_threshold;
        case kPipePeer: return p.peer;
        default: break;
        }
    } else if (offset >= kEeBase && offset < kEeBase + ee_mask_.size() * kEeStride) {
        const uint32_t e = (offset - kEeBase) / kEeStride, r = (offset - kEeBase) % kEeStride;
        switch (r) {
        case kEeSources: return sources_locked();
        case kEeSourceMask: return ee_mask_[e];
        case kEeEnable: return (ctrl_ & 0x2u) ? 0x80000000u : 0u;
        default: break;
        }
    } else {
        switch (offset) {
        case kCtrl: return ctrl_;
        case kIrqStatus: return irq_status_;
        case kIrqEnable: return irq_enable_;
        case kRevision: return (config_.version & 0xFFu) | ((config_.ees & 0xFu) << 8);
        case kNumPipes: return pipes_;
        case kTestBusValue: return 0xB0000000u | test_bus_select_;
        case kErrStatus: return err_status_;
        case kErrAddress: return err_address_;
        case kErrData: return err_data_;
        default: break;
        }
    }
    return offset / 4 < storage_.size() ? storage_[offset / 4] : 0;
}

// Takes the value into the registers under the lock, then lets the engine run and refreshes the
// interrupt line once the lock is released. Each write is logged and stored first, whether or not
// the offset has a case below.
void SimBam::write32(uint32_t offset, uint32_t value) {
    bool doorbell = false;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        log_write(offset, value);
        if (offset / 4 < storage_.size()) storage_[offset / 4] = value;
        if (offset >= kPipeBase && offset < kPipeBase + pipes_ * kPipeStride) {
            const uint32_t n = (offset - kPipeBase) / kPipeStride, r = (offset - kPipeBase) % kPipeStride;
            Pipe &p = pipe_[n];
            switch (r) {
            case kPipeCtrl:
                p.ctrl = value;
                doorbell = true;  // enabling may let waiting work run
                break;
            case kPipeReset:
                if (value & 1u) reset_pipe_locked(p, n);
                break;
            // Writing a 1 clears that bit: status 0x5 with 0x1 written leaves 0x4.
            case kPipeIrqClear: p.irq_status &= ~value; break;
            case kPipeIrqEnable: p.irq_enable = value; break;
            case kPipeTimerCtrl:
                // Bit 31 is a command to restart the count and is not kept in the register.
                p.timer_ctrl = value & ~0x80000000u;
                if (value & 0x80000000u) p.timer_start = sim_clock_now();
                break;
            case kPipeEvent:
                if (!p.system_mode() && p.producer() && p.ring_ok()) {
                    // The consumer's acknowledgement: its descriptors' bytes
                    // leave the data FIFO.
                    const uint32_t to = value & 0xFFFFu;
                    // Walks the descriptors between the old and the new acknowledgement and gives
                    // their bytes back. With acked at 0 and 16 written, the entries at 0 and 8 are
                    // freed; sizes of 256 and 128 lower data_used by 384.
                    for (uint32_t off = p.acked; off != to && off < p.desc_size(); off = p.next(off)) {
                        const uint8_t *d = static_cast<const uint8_t *>(sim_phys_range(p.desc_fifo + off, 8));
                        if (d == nullptr) break;
                        // The size is read back from memory that software can change, so the
                        // subtraction is limited to what is in use and cannot underflow.
                        p.data_used -= std::min(p.data_used, ld32(d + 4) & 0xFFFFu);
                    }
                    p.acked = to;
                }
                p.event = value;
                doorbell = true;
                break;
            case kPipeDescFifo: p.desc_fifo = value; break;
            case kPipeFifoSizes: p.sizes = value; break;
            case kPipeDataFifo: p.data_fifo = value; break;
            case kPipeEventThreshold: p.event_threshold = value; break;
            case kPipePeer: p.peer = value; break;
            default: break;
            }
        } else if (offset >= kEeBase && offset < kEeBase + ee_mask_.size() * kEeStride) {
            const uint32_t e = (offset - kEeBase) / kEeStride, r = (offset - kEeBase) % kEeStride;
            if (r == kEeSourceMask) ee_mask_[e] = value;
        } else {
            switch (offset) {
            case kCtrl:
                if (value & 1u) {
                    // Bit 0 resets the pipes and the interrupt state but, unlike reset(), leaves
                    // the logs, the stored register values and the read counters alone.
                    for (uint32_t n = 0; n < pipes_; ++n) reset_pipe_locked(pipe_[n], n);
                    irq_status_ = irq_enable_ = 0;
                    err_status_ = err_address_ = err_data_ = 0;
                    std::fill(ee_mask_.begin(), ee_mask_.end(), 0);
                }
                ctrl_ = value;
                break;
            case kIrqClear: irq_status_ &= ~value; break;
            case kIrqEnable: irq_enable_ = value; break;
            case kTestBusSelect: test_bus_select_ = value; break;
            default: break;
            }
        }
    }
    // Called without the lock because run() ends by writing to the peer, and that must not happen
    // while this thread still holds mu_.
    if (doorbell) run();
    // Still needed after run(): writes to masks, enables and clear registers change the level
    // without ringing a doorbell, and a nested run() returns before it updates the line.
    update_line();
}

// ---- the engine -----------------------------------------------------------

void SimBam::run() {
    // Work flows from a doorbell, attach() or kick() into this loop, through step_pipe() to one of
    // the two step functions, which move bytes between memory and the peripheral and retire
    // descriptors through complete(). Doorbells for peers are collected in peer_writes_ on the way
    // and sent at the end, when the lock is free.
    std::vector<std::pair<uint32_t, uint32_t>> peer_writes;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Other threads block on mu_ for the whole loop, so a set flag here means that this same
        // thread came back in through a peripheral callback. Recursing would step a pipe that is
        // in the middle of a step; again_ makes the outer loop take one more round instead.
        if (running_) {
            again_ = true;  // a peripheral kicked from inside a step
            return;
        }
        running_ = true;
        bool progress;
        do {
            again_ = false;
            progress = false;
            // Goes round until a full pass over the pipes moves nothing, since progress on one
            // pipe may give another something to do.
            for (uint32_t n = 0; n < pipes_; ++n) progress |= step_pipe(n);
        } while (progress || again_);
        running_ = false;
        peer_writes.swap(peer_writes_);
    }
    update_line();
    // The peer block runs in its own write; it may ring this one back.
    // A peer destination where no register is lies outside the chip: the
    // write is lost, as on the bus.
    for (const auto &w : peer_writes) sim_bus_try_write32(w.first, w.second);
}

bool SimBam::step_pipe(uint32_t n) {
    Pipe &p = pipe_[n];
    // Bit 1 of ctrl_ enables the whole block. A faulted pipe stays stopped until its reset clears
    // the flag, which also ends the loop in run() after a bus error.
    if (!p.enabled() || p.faulted || !p.ring_ok() || (ctrl_ & 0x2u) == 0) return false;
    if (!p.system_mode() && p.producer()) return step_b2b_producer(n, p);
    return step_system(n, p);
}

// Stops the pipe and records the failing address, with the pipe number as error data. The
// interrupt line is not touched here; run() updates it when its loop ends.
void SimBam::bus_error(uint32_t n, Pipe &p, uint32_t address) {
    p.faulted = true;
    irq_status_ |= kBamStatusBusError;
    err_status_ = kBamStatusBusError;
    err_address_ = address;
    err_data_ = n;
}

// Retires the descriptor at sw_off: logs it, raises the status its flags ask for, moves to the
// next slot and clears the resume state. Callers pass word1 as finally written, so a short
// transfer is logged with the bytes that arrived.
void SimBam::complete(uint32_t n, Pipe &p, uint32_t address, uint32_t word1) {
    append_capped(desc_log_, Descriptor{n, address, word1 & 0xFFFFu, word1 >> 24});
    if (word1 & kDescEot) p.irq_status |= kStatusEot;
    if (word1 & kDescInterrupt) p.irq_status |= kStatusInterruptDesc;
    p.sw_off = p.next(p.sw_off);
    p.progress = 0;
    p.commands_run = false;
}

// Runs a list of 16-byte elements: a word with the type in its top byte and the register in the
// lower 24 bits, then data and mask. Type 1 reads the register and stores the value at the
// physical address in data; type 0 writes data under the mask. Returns false after a bus error,
// with the elements before it already carried out.
bool SimBam::run_commands(Pipe &p, uint32_t n, uint32_t addr, uint32_t size) {
    // The whole list looked up once when one memory region holds it; else
    // element by element, so a bus error names the first element outside.
    const uint32_t whole = size & ~15u;
    const auto *list = whole != 0 ? static_cast<const uint8_t *>(sim_phys_range(addr, whole)) : nullptr;
    for (uint32_t at = 0; at + 16 <= size; at += 16) {
        const uint8_t *e = list != nullptr ? list + at : static_cast<const uint8_t *>(sim_phys_range(addr + at, 16));
        if (e == nullptr) {
            bus_error(n, p, addr + at);
            return false;
        }
        const uint32_t w0 = ld32(e), data = ld32(e + 4), mask = ld32(e + 8);
        const uint32_t type = w0 >> 24, reg = w0 & 0xFFFFFFu;
        if (type == 1) {
            const uint32_t v = p.peripheral ? p.peripheral->bam_reg_read(reg) : 0;
            uint8_t *dst = static_cast<uint8_t *>(sim_phys_range(data, 4));
            if (dst == nullptr) {
                bus_error(n, p, data);
                return false;
            }
            st32(dst, v);
        } else if (type == 0 && p.peripheral) {
            p.peripheral->bam_reg_write(reg, data & mask, mask);
        }
    }
    return true;
}

// A system-mode pipe, or the consumer of a BAM-to-BAM pair: descriptors
// from the software offset up to the event offset.
bool SimBam::step_system(uint32_t n, Pipe &p) {
    bool progressed = false;
    const uint32_t start = p.sw_off;
    // sw_off moves in steps of 8 inside the ring, so it could never meet an offset that is
    // unaligned or past the end, and the loop below would not stop.
    if (p.event_offset() >= p.desc_size() || p.event_offset() % 8 != 0) return false;
    while (p.sw_off != p.event_offset()) {
        uint8_t *d = static_cast<uint8_t *>(sim_phys_range(p.desc_fifo + p.sw_off, 8));
        if (d == nullptr) {
            bus_error(n, p, p.desc_fifo + p.sw_off);
            return true;
        }
        const uint32_t address = ld32(d);
        uint32_t word1 = ld32(d + 4);
        const uint32_t size = word1 & 0xFFFFu;
        SimBamPeripheral *per = p.peripheral;
        // With nothing attached the descriptor stays queued, and attach() runs the engine again.
        if (per == nullptr) break;
        if (word1 & kDescCommand) {
            if (!p.commands_run) {
                // Set before the commands run and kept until complete(), so a descriptor that
                // waits for bam_done() does not repeat its register writes on the next pass.
                p.commands_run = true;
                progressed = true;
                if (!run_commands(p, n, address, size)) return true;
            }
        } else if ((word1 & kDescImmediate) == 0) {
            // Moves as much as the peripheral takes or gives, in as many calls as that needs. If
            // it stalls after 100 of 512 bytes, progress stays at 100 and a later run continues at
            // address + 100.
            while (p.progress < size) {
                const uint32_t left = size - p.progress;
                uint8_t *buf = static_cast<uint8_t *>(sim_phys_range(address + p.progress, left));
                if (buf == nullptr) {
                    bus_error(n, p, address + p.progress);
                    return true;
                }
                uint32_t moved;
                bool end = false;
                if (p.producer()) {
                    // The peripheral's count is limited to the space left, so progress cannot pass
                    // the descriptor's size.
                    moved = std::min(left, per->bam_offer(n, buf, left, &end));
                } else {
                    moved = std::min(left, per->bam_take(n, buf, left, (word1 & kDescEot) != 0));
                }
                p.progress += moved;
                if (moved != 0) progressed = true;
                if (end) {
                    // The transfer ended inside this buffer: the descriptor
                    // tells software how much arrived.
                    word1 = (word1 & 0xFF000000u) | kDescEot | p.progress;
                    st32(d + 4, word1);
                    break;
                }
                if (moved == 0) return progressed;
            }
            // The loop above does nothing for an empty descriptor, yet the peripheral must still
            // see its end-of-transfer flag.
            if (size == 0 && !p.producer() && p.progress == 0) per->bam_take(n, nullptr, 0, (word1 & kDescEot) != 0);
        }
        // The descriptor is held back until the peripheral reports that it is done. Its resume
        // state is kept, and a later run, for example from kick(), tests again.
        if ((word1 & kDescNoWait) && !per->bam_done(n)) return progressed;
        complete(n, p, address, word1);
        progressed = true;
    }
    if (!p.system_mode() && p.sw_off != start && p.peer != 0)
        peer_writes_.emplace_back(p.peer, p.sw_off);  // tell the producer
    return progressed;
}

// The producer of a BAM-to-BAM pair: bytes from the peripheral into the
// data FIFO, a descriptor for each chunk, the peer rung.
bool SimBam::step_b2b_producer(uint32_t n, Pipe &p) {
    SimBamPeripheral *per = p.peripheral;
    const uint32_t dsize = p.data_size();
    if (per == nullptr || dsize == 0) return false;
    bool progressed = false;
    for (;;) {
        const uint32_t next = p.next(p.sw_off);
        // One slot always stays free, because a full ring would otherwise have equal offsets and
        // look empty. A 64-byte ring therefore holds at most 7 unacknowledged descriptors.
        if (next == p.acked) break;  // every descriptor slot is the consumer's
        // A chunk must be contiguous, fit the free space and fit the descriptor's 16-bit size
        // field. With a 2048-byte FIFO, data_off 1920 and 300 bytes in use, the room is min(1748,
        // 128) = 128, and the next chunk starts at offset 0.
        const uint32_t room = std::min({dsize - p.data_used, dsize - p.data_off, 0x7FFFu});
        if (room == 0) break;
        uint8_t *buf = static_cast<uint8_t *>(sim_phys_range(p.data_fifo + p.data_off, room));
        uint8_t *d = static_cast<uint8_t *>(sim_phys_range(p.desc_fifo + p.sw_off, 8));
        if (buf == nullptr || d == nullptr) {
            bus_error(n, p, buf == nullptr ? p.data_fifo + p.data_off : p.desc_fifo + p.sw_off);
            return true;
        }
        bool end = false;
        const uint32_t got = std::min(room, per->bam_offer(n, buf, room, &end));
        // Nothing offered ends the step, but an end without bytes still gets a descriptor of size
        // 0, so the consumer learns that the transfer is over.
        if (got == 0 && !end) break;
        const uint32_t address = p.data_fifo + p.data_off, word1 = got | (end ? kDescEot : 0u);
        st32(d, address);
        st32(d + 4, word1);
        p.data_off = (p.data_off + got) % dsize;
        p.data_used += got;
        complete(n, p, address, word1);
        progressed = true;
    }
    // One doorbell covers the chunks of this step. It is sent by run() after the lock is released,
    // when their descriptors are already in memory.
    if (progressed && p.peer != 0) peer_writes_.emplace_back(p.peer, p.sw_off);
    return progressed;
}

// ---- peripheral ends for tests ----------------------------------------------

uint32_t SimBamByteSink::bam_take(uint32_t, const uint8_t *data, uint32_t len, bool eot) {
    std::lock_guard<std::mutex> g(mu_);
    // Without keep_ the bytes are only counted, so long transfers do not fill memory.
    if (keep_ && len != 0) bytes_.insert(bytes_.end(), data, data + len);
    count_ += len;
    if (eot) ++transfers_;
    return len;
}

std::vector<uint8_t> SimBamByteSink::bytes() {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_;
}

uint64_t SimBamByteSink::count() {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
}

uint32_t SimBamByteSink::transfers() {
    std::lock_guard<std::mutex> g(mu_);
    return transfers_;
}

void SimBamByteSink::clear() {
    std::lock_guard<std::mutex> g(mu_);
    bytes_.clear();
    count_ = 0;
    transfers_ = 0;
}

uint32_t SimBamMemorySink::bam_take(uint32_t, const uint8_t *data, uint32_t len, bool) {
    for (uint32_t done = 0; done < len;) {
        // The position may rest at the end of the memory and goes back to 0 when more data comes.
        // With 1024 bytes and the position at 1000, a write of 100 puts 24 at the end and 76 at
        // the start.
        if (at_ == mem_.size()) at_ = 0;
        const uint32_t n = std::min<uint32_t>(len - done, uint32_t(mem_.size()) - at_);
        memcpy(mem_.data() + at_, data + done, n);
        at_ += n;
        done += n;
    }
    count_ += len;
    return len;
}

// Each block is one transfer. It is only queued here; the pipe fetches it the next time the engine
// runs.
void SimBamByteSource::push(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> g(mu_);
    blocks_.push_back(bytes);
}

uint32_t SimBamByteSource::bam_offer(uint32_t, uint8_t *data, uint32_t len, bool *end) {
    std::lock_guard<std::mutex> g(mu_);
    *end = false;
    if (blocks_.empty()) return 0;
    const std::vector<uint8_t> &b = blocks_.front();
    const uint32_t n = uint32_t(std::min<size_t>(len, b.size() - at_));
    if (n != 0) memcpy(data, b.data() + at_, n);
    at_ += n;
    // The end is reported together with the block's last bytes: a 300-byte block read into
    // 256-byte buffers gives 256 without an end, then 44 with it. An empty block gives 0 bytes and
    // an end.
    if (at_ == b.size()) {
        *end = true;
        blocks_.erase(blocks_.begin());
        at_ = 0;
    }
    return n;
}

size_t SimBamByteSource::pending() {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto &b : blocks_) n += b.size();
    // at_ counts the bytes already taken from the front block and is 0 when no block is left.
    return n - at_;
}

uint32_t SimBamRegisterWindow::bam_reg_read(uint32_t addr) { return get(addr); }

void SimBamRegisterWindow::bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) {
    std::lock_guard<std::mutex> g(mu_);
    writes_.emplace_back(addr, value);
    for (auto &r : regs_) {
        if (r.first == addr) {
            // Bits outside the mask keep their value: 0x1234 written with 0x56 under mask 0xFF
            // becomes 0x1256.
            r.second = (r.second & ~mask) | (value & mask);
            return;
        }
    }
    regs_.emplace_back(addr, value & mask);
}

bool SimBamRegisterWindow::bam_done(uint32_t) {
    std::lock_guard<std::mutex> g(mu_);
    // While busy is set, descriptors with the no-wait flag stay on the pipe. Clearing it does not
    // run the engine, so the pipe needs a kick() or a doorbell afterwards.
    return !busy_;
}

// Changes a register from the test's side, so it replaces the whole value and does not appear in
// writes().
void SimBamRegisterWindow::set(uint32_t addr, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &r : regs_) {
        if (r.first == addr) {
            r.second = value;
            return;
        }
    }
    regs_.emplace_back(addr, value);
}

uint32_t SimBamRegisterWindow::get(uint32_t addr) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &r : regs_) {
        if (r.first == addr) return r.second;
    }
    return 0;
}

std::vector<std::pair<uint32_t, uint32_t>> SimBamRegisterWindow::writes() {
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
}

void SimBamRegisterWindow::set_busy(bool busy) {
    std::lock_guard<std::mutex> g(mu_);
    busy_ = busy;
}

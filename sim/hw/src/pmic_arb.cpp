// PMIC arbiter model.
#include "pmic_arb.h"

#include "pmic.h"
#include "sim_chip.h"

namespace {

constexpr uint32_t kOwnership = 0xA700, kMapping = 0xF800;
constexpr uint32_t kStatusReg = 0xA028;
// Channels lie kChannelStride apart on each side, and within a channel each owner has a
// kOwnerStride page: owner 1's write command for channel 2 is at 0x400000 + 2 * 0x8000 + 0x1000 =
// 0x411000.
constexpr uint32_t kWriteSide = 0x400000, kReadSide = 0xC00000, kChannelStride = 0x8000, kOwnerStride = 0x1000;
constexpr uint32_t kIrqBase = 0x1800000, kIrqStride = 0x1000;
constexpr uint32_t kPendingBase = 0x1900000, kPendingOwnerStride = 0x1000;
constexpr uint32_t kDone = 1, kFailed = 2, kDenied = 8;
constexpr uint32_t kOpWrite = 0, kOpRead = 1;

// The PMICs' peripherals, in channel order: slave 0 the main PMIC (revision,
// power-on, interrupts, USB, RTC, alarm, clocks, ...), slave 1 its regulators.
// The last two belong to another execution environment (owner 1), on a
// slave of a PMIC this side does not use.
struct Periph {
    uint8_t slave, periph, owner;
};
// The position in the table is the channel number, so {0, 0x08} is channel 2; an entry inserted in
// the middle renumbers the channels after it. reset() copies the table without a bound check, so
// it must not outgrow kChannels.
constexpr Periph kPeriphs[] = {
    {0, 0x01, 0}, {0, 0x05, 0}, {0, 0x08, 0}, {0, 0x09, 0}, {0, 0x13, 0}, {0, 0x24, 0}, {0, 0x28, 0},
    {0, 0x2C, 0}, {0, 0x31, 0}, {0, 0x50, 0}, {0, 0x5A, 0}, {0, 0x60, 0}, {0, 0x61, 0}, {0, 0x62, 0},
    {0, 0xA0, 0}, {0, 0xA1, 0}, {0, 0xC0, 0}, {0, 0xC1, 0}, {0, 0xC2, 0}, {0, 0xC3, 0}, {1, 0x14, 0},
    {1, 0x17, 0}, {1, 0x1A, 0}, {1, 0x1D, 0},
    {1, 0x40, 0}, {1, 0x41, 0}, {1, 0x42, 0}, {1, 0x43, 0}, {1, 0x44, 0}, {1, 0x45, 0}, {1, 0x46, 0},
    {1, 0x47, 0}, {1, 0x48, 0}, {1, 0x49, 0}, {1, 0x4A, 0}, {1, 0x4B, 0}, {1, 0x4C, 0}, {1, 0x4D, 0},
    {1, 0x4E, 0}, {1, 0x4F, 0}, {2, 0xC0, 1}, {2, 0xC1, 1},
};

}  // namespace

void PmicArbiter::reset() {
    bool was;
    {
        std::lock_guard<std::mutex> g(mu_);
        ch_ = {};
        uint32_t c = 0;
        for (const Periph &p : kPeriphs) {
            ch_[c].slave = p.slave;
            ch_[c].periph = p.periph;
            ch_[c].owner = p.owner;
            ch_[c].mapped = true;
            ++c;
        }
        was = line_;
        line_ = false;
    }
    // The old level is noted under the lock and the interrupt lowered after it, so the kernel is
    // not called with mu_ held.
    if (was) sim_irq_lower(SIM_PMIC_ARB_IRQ);
}

// Takes no lock itself: raise_locked() calls it with mu_ held, and a std::mutex cannot be locked
// twice by one thread.
int PmicArbiter::channel_of(uint32_t slave, uint32_t periph) const {
    for (uint32_t c = 0; c < kChannels; ++c)
        if (ch_[c].mapped && ch_[c].slave == slave && ch_[c].periph == periph) return int(c);
    return -1;
}

// Computes the level afresh from the channels. Bits latched on a disabled channel do not count
// until its enable bit is set, and channels of owners other than 0 do not drive this line.
bool PmicArbiter::line_locked() const {
    for (const Channel &c : ch_)
        if (c.owner == 0 && (c.irq_enable & 1u) && c.irq_status != 0) return true;
    return false;
}

void PmicArbiter::update_line(bool high) { sim_irq_set_level(SIM_PMIC_ARB_IRQ, high ? 1 : 0); }

namespace {
// Set while this thread runs a command on the PMIC's registers with the
// arbiter's lock held: a write there that raises an interrupt (enabling a
// latched one) comes back here on the same thread.
thread_local bool t_in_command = false;
}  // namespace

// Bits for a peripheral without a channel are dropped. Otherwise they are latched even while the
// channel is disabled, and true comes back only when line_ flips: a second interrupt while the
// line is high returns false.
bool PmicArbiter::raise_locked(uint32_t slave, uint32_t periph, uint8_t bits) {
    const int c = channel_of(slave, periph);
    if (c < 0) return false;
    ch_[c].irq_status |= bits;
    const bool high = line_locked();
    const bool changed = high != line_;
    line_ = high;
    return changed;
}

void PmicArbiter::raise(uint32_t slave, uint32_t periph, uint8_t bits) {
    // This thread already holds mu_ through write32(), so taking the lock again would deadlock.
    // The latch is updated directly and the level change left in line_deferred_ for write32() to
    // deliver.
    if (t_in_command) {
        // The line is set once the command's caller lets the lock go.
        if (raise_locked(slave, periph, bits)) line_deferred_ = true;
        return;
    }
    bool changed, high;
    {
        std::lock_guard<std::mutex> g(mu_);
        changed = raise_locked(slave, periph, bits);
        high = line_;
    }
    if (changed) update_line(high);
}

// The command runs at once on the PMIC's registers; the side's status says
// how it ended.
void PmicArbiter::command_locked(uint32_t c, uint32_t e, bool read_side, uint32_t value) {
    // Bits 27 and up hold the operation, bits 4 to 11 the register offset and bits 0 to 2 the byte
    // count less one: 0x08000081 is a read (1) of 2 bytes from offset 0x08.
    Channel &ch = ch_[c];
    Side &s = read_side ? ch.read[e] : ch.write[e];
    s.command = value;
    const uint32_t op = value >> 27, offset = (value >> 4) & 0xFFu, count = (value & 7u) + 1;
    // An injected failure comes before the other checks and is used up by one command on whichever
    // channel comes next; no PMIC register is touched.
    if (fail_next_ != 0) {
        s.status = kDone | fail_next_;
        fail_next_ = 0;
        return;
    }
    // Only the channel's owner gets through. Another environment's command ends with status 1 | 8
    // = 9.
    if (!ch.mapped || ch.owner != e) {
        s.status = kDone | kDenied;
        return;
    }
    if ((read_side && op != kOpRead) || (!read_side && op != kOpWrite)) {
        s.status = kDone | kFailed;
        return;
    }
    // Up to 8 bytes move, lowest first: byte 5 sits in bits 8 to 15 of data[1]. The offset wraps
    // inside the peripheral, so 2 bytes from 0xFF touch 0xFF and then 0x00, not the next
    // peripheral.
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t addr = (ch.periph << 8) | ((offset + k) & 0xFFu);
        const uint32_t word = ((ch.slave << 16) | addr) * 4;
        uint32_t &data = read_side ? s.data[k / 4] : ch.write[e].data[k / 4];
        if (read_side) {
            // Clearing each word at its first byte leaves zeros above a short read instead of old
            // data. A read of 4 bytes or fewer does not touch data[1].
            if (k % 4 == 0) data = 0;
            data |= (pmic_->read32(word) & 0xFFu) << (8 * (k % 4));
        } else {
            pmic_->write32(word, (data >> (8 * (k % 4))) & 0xFFu);
        }
    }
    s.status = kDone;
}

void PmicArbiter::fail_next(uint32_t bits) {
    std::lock_guard<std::mutex> g(mu_);
    // Bit 0 is masked off because command_locked() adds done itself; passing 0 cancels a failure
    // not yet used.
    fail_next_ = bits & 0xEu;
}

uint64_t PmicArbiter::accesses() {
    std::lock_guard<std::mutex> g(mu_);
    return accesses_;
}

uint32_t PmicArbiter::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    ++accesses_;
    if (offset >= kOwnership && offset < kOwnership + 4 * kChannels) return ch_[(offset - kOwnership) / 4].owner;
    if (offset >= kMapping && offset < kMapping + 4 * kChannels) {
        const Channel &c = ch_[(offset - kMapping) / 4];
        // Channel 24, {1, 0x40}, reads as 0x14000; a channel outside the table keeps its defaults
        // and reads as 0xFFF00.
        return (c.slave << 16) | (c.periph << 8);
    }
    if (offset == kStatusReg) return 0;
    for (const bool read_side : {false, true}) {
        const uint32_t base = read_side ? kReadSide : kWriteSide;
        if (offset < base || offset >= base + kChannels * kChannelStride) continue;
        const uint32_t c = (offset - base) / kChannelStride, e = ((offset - base) % kChannelStride) / kOwnerStride;
        const uint32_t r = offset % kOwnerStride;
        if (e >= 8) return 0;
        const Side &s = read_side ? ch_[c].read[e] : ch_[c].write[e];
        switch (r) {
        case 0x0: return s.command;
        case 0x4: return ch_[c].config;
        case 0x8: return s.status;
        // 0x10 and 0x14 give the write side's data through either window, while 0x18 and 0x1C give
        // the data of the side addressed.
        case 0x10: return ch_[c].write[e].data[0];
        case 0x14: return ch_[c].write[e].data[1];
        case 0x18: return s.data[0];
        case 0x1C: return s.data[1];
        default: return 0;
        }
    }
    if (offset >= kIrqBase && offset < kIrqBase + kChannels * kIrqStride) {
        const Channel &c = ch_[(offset - kIrqBase) / kIrqStride];
        switch (offset % kIrqStride) {
        case 0x0: return c.irq_enable;
        case 0x4: return c.irq_status;
        default: return 0;
        }
    }
    if (offset >= kPendingBase && offset < kPendingBase + 8 * kPendingOwnerStride) {
        const uint32_t e = (offset - kPendingBase) / kPendingOwnerStride, i = (offset % kPendingOwnerStride) / 4;
        uint32_t w = 0;
        // Word i covers channels 32 * i to 32 * i + 31, so channel 40 is bit 8 of word 1. The
        // kChannels bound keeps higher words of the page from indexing past ch_; they read 0.
        for (uint32_t j = 0; j < 32 && 32 * i + j < kChannels; ++j) {
            const Channel &c = ch_[32 * i + j];
            if (c.owner == e && (c.irq_enable & 1u) && c.irq_status != 0) w |= 1u << j;
        }
        return w;
    }
    return 0;
}

void PmicArbiter::write32(uint32_t offset, uint32_t value) {
    bool changed = false, high = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        ++accesses_;
        for (const bool read_side : {false, true}) {
            const uint32_t base = read_side ? kReadSide : kWriteSide;
            if (offset < base || offset >= base + kChannels * kChannelStride) continue;
            const uint32_t c = (offset - base) / kChannelStride, e = ((offset - base) % kChannelStride) / kOwnerStride;
            if (e >= 8) return;
            switch (offset % kOwnerStride) {
            case 0x0:
                // The flag covers just the command, during which the PMIC may call raise() on this
                // thread while mu_ is held.
                t_in_command = true;
                command_locked(c, e, read_side, value);
                t_in_command = false;
                // Take the deferred change and clear it under the same lock, so that it is
                // delivered once, after the lock is released.
                changed = line_deferred_;
                high = line_;
                line_deferred_ = false;
                break;
            case 0x4: ch_[c].config = value & 1u; break;
            case 0x10: ch_[c].write[e].data[0] = value; break;
            case 0x14: ch_[c].write[e].data[1] = value; break;
            default: break;
            }
            break;
        }
        if (offset >= kIrqBase && offset < kIrqBase + kChannels * kIrqStride) {
            Channel &c = ch_[(offset - kIrqBase) / kIrqStride];
            switch (offset % kIrqStride) {
            case 0x0: c.irq_enable = value & 1u; break;
            // Writing ones clears: status 0x05 with 0x01 written leaves 0x04.
            case 0x8: c.irq_status &= ~(value & 0xFFu); break;
            default: break;
            }
            // Either an enable or a clear can move the line in either direction, so it is worked
            // out again from all channels.
            high = line_locked();
            changed = high != line_;
            line_ = high;
        }
    }
    if (changed) update_line(high);
}

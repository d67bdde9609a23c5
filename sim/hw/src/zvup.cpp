// Serial-engine model.
#include "zvup.h"

#include <string.h>

#include "sim_chip.h"
#include "sim_accel.h"
#include "sim_zvup.h"
#include "zvup_regs.h"

namespace {

// Geometry fields read back from the modes register: blocks of 4 words
// (field 1), FIFOs of 8 blocks (field 2), both directions.
constexpr uint32_t kGeometry = (1u << ZVUP_IO_OUTPUT_BLOCK_SHIFT) | (2u << ZVUP_IO_OUTPUT_FIFO_SHIFT) |
                               (1u << ZVUP_IO_INPUT_BLOCK_SHIFT) | (2u << ZVUP_IO_INPUT_FIFO_SHIFT);
constexpr uint32_t kVersion = 0x20000001u;
constexpr uint32_t kIoWritable = 0x1FC00u;
// Only these two bits of op_ can raise the interrupt. The block-done and count-reached flags are
// therefore set together with one of them.
constexpr uint32_t kServices = ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_INPUT_SERVICE;
// Clock and data state fields while the master holds the clock low.
constexpr uint32_t kHeldLow = (5u << ZVUP_I2C_ST_CLK_STATE_SHIFT) | (1u << ZVUP_I2C_ST_DATA_STATE_SHIFT);
constexpr uint32_t kBusStateActive = 2u << ZVUP_I2C_ST_BUS_STATE_SHIFT;

}  // namespace

// Runs soft_reset_locked for the transfer state and clears here what a soft reset leaves alone.
// The interrupt line is lowered after the lock is dropped, and irq_high_ is cleared with it so
// that the next request is seen as a change.
void SerialEngine::reset() {
    {
        std::lock_guard<std::mutex> g(mu_);
        accesses_ = 0;
        config_ = io_modes_ = op_mask_ = err_en_ = 0;
        spi_cfg_ = spi_io_ = spi_deassert_ = 0;
        i2c_clk_ = i2c_master_cfg_ = 0;
        soft_reset_locked();
        irq_high_ = false;
    }
    sim_irq_lower(SIM_ZVUP_IRQ(index_));
}

uint64_t SerialEngine::accesses() {
    std::lock_guard<std::mutex> g(mu_);
    return accesses_;
}

// The caller holds mu_. Configuration, modes, masks and clock settings survive, and the interrupt
// line is not touched: write32 works it out again after its switch, and reset lowers it itself.
void SerialEngine::soft_reset_locked() {
    state_ = ZVUP_STATE_RESET;
    op_ = err_ = 0;
    out_count_ = out_counter_ = write_count_ = write_counter_ = 0;
    in_count_ = in_counter_ = read_count_ = read_counter_ = 0;
    out_units_.clear();
    in_words_.clear();
    in_partial_ = in_partial_units_ = 0;
    out_blocks_pending_ = in_blocks_pending_ = in_units_since_block_ = 0;
    out_asked_ = 0;
    out_done_ = in_done_ = false;
    bam_in_.clear();
    bam_out_end_ = false;
    i2c_status_ = 0;
    end_i2c_locked(true);
    tag_ = Tag::Idle;
    reading_ = nacked_ = false;
    if (spi_selected_) slaves_->spi_select(index_, (spi_io_ & ZVUP_SPI_IO_CS_MASK) >> ZVUP_SPI_IO_CS_SHIFT, false);
    spi_selected_ = false;
}

// Bytes of a FIFO word that one unit takes. Without packing a unit fills a whole word. With it the
// N field holds the width less one: 7 means 8 bits and gives 1, 15 gives 2, 16 means 17 bits and
// gives 4. The result is 1, 2 or 4, so 4 / unit_bytes() has no remainder.
uint32_t SerialEngine::unit_bytes() const {
    if ((io_modes_ & ZVUP_IO_PACK_EN) == 0) return 4;
    const uint32_t n = (config_ & ZVUP_CONFIG_N_MASK) + 1;
    return n <= 8 ? 1 : n <= 16 ? 2 : 4;
}

// FIFO mode takes its limit from the write count, the other modes from the output count. Both are
// measured against the one out_counter_, and in_limit does the same for input.
uint32_t SerialEngine::out_limit() const {
    return (mode_out() == ZVUP_MODE_FIFO ? write_count_ : out_count_) & ZVUP_COUNT_MASK;
}
uint32_t SerialEngine::in_limit() const {
    return (mode_in() == ZVUP_MODE_FIFO ? read_count_ : in_count_) & ZVUP_COUNT_MASK;
}

bool SerialEngine::irq_wanted_locked() const {
    // Errors are not subject to op_mask_: one bit in err_ holds the line high until it is
    // acknowledged.
    return (op_ & kServices & ~op_mask_) != 0 || err_ != 0;
}

void SerialEngine::end_i2c_locked(bool stop) {
    // A slave stretching the clock keeps the bus until it is cleared.
    if (stalled_) return;
    if (stop) bus_active_ = false;
    addressed_ = false;
}

// The caller holds mu_ and pumps afterwards. Going from RESET to RUN sets up a new transfer, while
// PAUSE to RUN only resumes one.
void SerialEngine::set_state_locked(uint32_t value) {
    switch (value & ZVUP_STATE_MASK) {
    case ZVUP_STATE_RUN: {
        const bool was_reset = state_ == ZVUP_STATE_RESET;
        state_ = ZVUP_STATE_RUN;
        // Coming back from PAUSE must not count the output blocks again, since some may already
        // have been written.
        if (!was_reset) break;
        out_done_ = in_done_ = false;
        const uint32_t core = (config_ & ZVUP_CONFIG_MINI_CORE_MASK) >> ZVUP_CONFIG_MINI_CORE_SHIFT;
        // The select goes on once per transfer and stays through PAUSE, so the slave sees one
        // unbroken transaction until RESET.
        if (core == ZVUP_MINI_CORE_SPI && !spi_selected_) {
            spi_selected_ = true;
            slaves_->spi_select(index_, (spi_io_ & ZVUP_SPI_IO_CS_MASK) >> ZVUP_SPI_IO_CS_SHIFT, true);
        }
        if (mode_out() == ZVUP_MODE_BLOCK) {
            // Rounds up twice, units to words and words to blocks. With 1-byte units, a count of
            // 18 makes 5 words and so 2 blocks, the second one partly filled.
            const uint32_t per_word = 4 / unit_bytes();
            const uint32_t words = (out_limit() + per_word - 1) / per_word;
            out_blocks_pending_ = (words + kBlockWords - 1) / kBlockWords;
            out_asked_ = 0;
            if (out_blocks_pending_ != 0) {
                // The first block is asked for here. While its flag stands, pump_locked asks for
                // no other.
                op_ |= ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_OUTPUT_BLOCK_DONE;
                out_asked_ = kBlockWords;
            }
        }
        break;
    }
    case ZVUP_STATE_PAUSE: state_ = ZVUP_STATE_PAUSE; break;
    // Any value other than RUN and PAUSE lands here. Unlike a soft reset, this keeps the
    // programmed counts, err_ and the I2C error bits, so a driver can still read why a transfer
    // failed.
    default: {
        // RESET: what was queued goes; the bus is released with a STOP.
        state_ = ZVUP_STATE_RESET;
        out_units_.clear();
        in_words_.clear();
        in_partial_ = in_partial_units_ = in_units_since_block_ = 0;
        out_counter_ = in_counter_ = 0;
        op_ = 0;
        out_blocks_pending_ = in_blocks_pending_ = 0;
        out_asked_ = 0;
        bam_in_.clear();
        bam_out_end_ = false;
        end_i2c_locked(true);
        tag_ = Tag::Idle;
        reading_ = nacked_ = false;
        if (spi_selected_) slaves_->spi_select(index_, (spi_io_ & ZVUP_SPI_IO_CS_MASK) >> ZVUP_SPI_IO_CS_SHIFT, false);
        spi_selected_ = false;
        break;
    }
    }
}

// Takes one received unit. In BAM mode its bytes go straight to bam_in_, low byte first. Otherwise
// units gather in in_partial_ until a word is full. Room is not checked here but by the caller.
void SerialEngine::push_input_locked(uint32_t unit) {
    const uint32_t ub = unit_bytes();
    if (mode_in() == ZVUP_MODE_BAM) {
        for (uint32_t k = 0; k < ub; ++k) bam_in_.push_back(uint8_t(unit >> (8 * k)));
        ++in_counter_;
        return;
    }
    // Packs from the low end: bytes 0x11, 0x22, 0x33, 0x44 become 0x44332211. A 4-byte unit skips
    // the mask because shifting a 32-bit one by 32 is undefined.
    in_partial_ |= (ub == 4 ? unit : (unit & ((1u << (8 * ub)) - 1))) << (8 * ub * in_partial_units_);
    ++in_counter_;
    if (++in_partial_units_ == 4 / ub) flush_input_locked();
}

// Called for a full word, and at the end of the input count for a short one, whose unused upper
// bytes are zero. An empty partial word adds nothing.
void SerialEngine::flush_input_locked() {
    if (in_partial_units_ == 0) return;
    in_words_.push_back(in_partial_);
    in_partial_ = in_partial_units_ = 0;
    if (mode_in() == ZVUP_MODE_BLOCK) {
        // Counts words, not units. Block mode reports input only for each 4 words, while FIFO mode
        // asks for service at each word.
        if (++in_units_since_block_ == kBlockWords) {
            in_units_since_block_ = 0;
            // The flag is a single bit, so the number of blocks waiting is kept apart. The
            // acknowledge in write32 uses it to raise the flag again.
            ++in_blocks_pending_;
            op_ |= ZVUP_OP_INPUT_SERVICE | ZVUP_OP_INPUT_BLOCK_DONE;
        }
    } else {
        op_ |= ZVUP_OP_INPUT_SERVICE;
    }
}

void SerialEngine::raise_out_done_locked() {
    out_done_ = true;
    // The service bit has to go with the count flag, as irq_wanted_locked looks at the service
    // bits alone.
    op_ |= ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_OUTPUT_COUNT_REACHED;
}

// Only the error bits are stored; the bus bits are worked out at each read from the present state.
uint32_t SerialEngine::i2c_status_locked() const {
    uint32_t s = i2c_status_ & ZVUP_I2C_STATUS_ERRORS;
    if (bus_active_) {
        s |= ZVUP_I2C_ST_BUS_ACTIVE | kBusStateActive;
        // The master holds the clock when it is not running, when a slave stalls it, or when it
        // has neither output to send nor a read under way.
        if (state_ != ZVUP_STATE_RUN || stalled_ || (out_units_.empty() && !reading_)) s |= kHeldLow;
    } else {
        s |= ZVUP_I2C_ST_SDA_HIGH | ZVUP_I2C_ST_SCL_HIGH;
    }
    return s;
}

// One byte of the tag stream; false when the stream stops here.
bool SerialEngine::i2c_byte_locked(uint8_t b) {
    if (nacked_) return true;   // the master abandoned the sequence
    // A small parser that takes one byte per call. The stream 81 A0 83 02 10 55 starts a write to
    // address 0x50, then sends the two bytes 10 and 55, and 0x83 ends it with a STOP.
    switch (tag_) {
    case Tag::Idle:
        // Kept because the STOP is decided later, after the address, the count or the last data
        // byte, when the tag itself has gone by.
        last_tag_ = b;
        switch (b) {
        case 0x81:
        case 0x8A: tag_ = Tag::Address; break;
        case 0x82:
        case 0x83:
            if (!addressed_) break;
            tag_ = Tag::WriteCount;
            break;
        case 0x85:
        case 0x86:
        case 0x87:
            if (!addressed_) break;
            tag_ = Tag::ReadCount;
            break;
        // Accepted without any effect, so they do not count as bad tags.
        case 0x96:
        case 0x0F:
        case 0x93: break;
        default:
            i2c_status_ |= ZVUP_I2C_ST_BAD_TAG;
            // From here on the bytes are swallowed until a reset clears nacked_. They still
            // advance out_counter_, so the output count is reached even when a transfer fails.
            nacked_ = true;
            end_i2c_locked(true);
            break;
        }
        return true;
    case Tag::Address: {
        const bool read = (b & 1u) != 0;
        // The address byte carries the direction in bit 0 and the 7-bit address above it: 0xA1 is
        // a read from 0x50.
        address_ = uint8_t(b >> 1);
        bus_active_ = true;
        tag_ = Tag::Idle;
        if (!slaves_->i2c_start(index_, address_, read)) {
            i2c_status_ |= ZVUP_I2C_ST_ADDR_NACK;
            nacked_ = true;
            end_i2c_locked(true);
            return true;
        }
        addressed_ = true;
        if (last_tag_ == 0x8A) end_i2c_locked(true);
        return true;
    }
    case Tag::WriteCount:
        chunk_left_ = b;
        // A count of 0 must skip WriteData, where the decrement would wrap to 0xFFFFFFFF. The STOP
        // of tag 0x83 is then made at once.
        tag_ = chunk_left_ != 0 ? Tag::WriteData : Tag::Idle;
        if (chunk_left_ == 0 && last_tag_ == 0x83) end_i2c_locked(true);
        return true;
    case Tag::WriteData:
        slaves_->i2c_write(index_, address_, b);
        if (--chunk_left_ == 0) {
            tag_ = Tag::Idle;
            if (last_tag_ == 0x83) end_i2c_locked(true);
        }
        return true;
    case Tag::ReadCount:
        tag_ = Tag::Idle;
        // The tag and its count are echoed into the input ahead of the data. A read of 4 bytes
        // thus delivers 6 units, and the input count has to allow for the two extra.
        push_input_locked(last_tag_);
        push_input_locked(b);
        chunk_left_ = b;
        // No data moves here. The flag makes pump_locked fetch the bytes before it takes another
        // tag.
        reading_ = chunk_left_ != 0;
        if (!reading_ && last_tag_ == 0x87) end_i2c_locked(true);
        return true;
    }
    return true;
}

// Moves units between the queues and the bus until something blocks. Whatever may unblock it has
// to call it: a state write, FIFO traffic, an output acknowledge, the BAM pipes. The caller holds
// mu_, and the slaves take their own lock inside it, so slave code must not call back into the
// engine.
void SerialEngine::pump_locked() {
    if (state_ != ZVUP_STATE_RUN) return;
    const uint32_t core = (config_ & ZVUP_CONFIG_MINI_CORE_MASK) >> ZVUP_CONFIG_MINI_CORE_SHIFT;
    const uint32_t cs = (spi_io_ & ZVUP_SPI_IO_CS_MASK) >> ZVUP_SPI_IO_CS_SHIFT;
    const uint32_t ub = unit_bytes();
    for (;;) {
        const bool room = in_words_.size() < kFifoWords;
        if (core == ZVUP_MINI_CORE_I2C) {
            if (stalled_) break;
            // A read under way goes first, so the tags behind it wait in out_units_ until its last
            // byte is in.
            if (reading_) {
                if (!room) break;
                uint8_t b = 0;
                if (!slaves_->i2c_read(index_, address_, &b)) {
                    // The chunk count is left as it is and the pump stops. Only a bus clear ends
                    // the stall, and it gives up the rest of the read.
                    stalled_ = true;
                    break;
                }
                push_input_locked(b);
                if (--chunk_left_ == 0) {
                    reading_ = false;
                    if (last_tag_ == 0x87) end_i2c_locked(true);
                }
                continue;
            }
            if (out_units_.empty()) break;
            const uint32_t b = out_units_.front();
            out_units_.pop_front();
            // The count is reached when the last unit leaves the queue, not when it is written to
            // the FIFO.
            if (++out_counter_ == out_limit()) raise_out_done_locked();
            i2c_byte_locked(uint8_t(b));
            continue;
        }
        if (core == ZVUP_MINI_CORE_SPI) {
            // In BAM mode an input count of 0 means input follows output;
            // the output's end is the transfer's end from the pipe.
            const bool bam_in = mode_in() == ZVUP_MODE_BAM, bam_out = mode_out() == ZVUP_MODE_BAM;
            const bool follow = bam_in && in_limit() == 0;
            const bool want_in = (config_ & ZVUP_CONFIG_NO_INPUT) == 0 && (follow || in_counter_ < in_limit());
            // Checked before an output unit is taken. SPI shifts both ways at once, so clocking
            // without room would lose the answer. BAM input is held to the same size in bytes, 4 *
            // 32 = 128.
            if (want_in && !(bam_in ? bam_in_.size() < 4 * kFifoWords : room)) break;
            const bool out_over = bam_out ? bam_out_end_ || (config_ & ZVUP_CONFIG_NO_OUTPUT) != 0
                                          : out_counter_ >= out_limit();
            // Stays 0 when the output is finished but input is still due. With an output count of
            // 1 and an input count of 4, the last three units are clocked against zeros.
            uint32_t out = 0;
            if (!out_units_.empty()) {
                out = out_units_.front();
                out_units_.pop_front();
                ++out_counter_;
                // A BAM transfer ends when the queue runs dry after the ending descriptor; the
                // other modes end at the count.
                if (bam_out ? out_units_.empty() && bam_out_end_ : out_counter_ == out_limit())
                    raise_out_done_locked();
            } else if (!want_in || !out_over || follow) {
                break;   // waits for output, or nothing left to clock
            }
            uint32_t in = out;
            // In loop-back the unit comes straight back as input and no slave sees it.
            if ((spi_cfg_ & ZVUP_SPI_CFG_LOOPBACK) == 0) {
                in = 0;
                // The low byte goes first, and each answer byte returns to the same place in the
                // unit.
                for (uint32_t k = 0; k < ub; ++k)
                    in |= uint32_t(slaves_->spi_exchange(index_, cs, uint8_t(out >> (8 * k)))) << (8 * k);
            }
            if (want_in) push_input_locked(in);
            continue;
        }
        break;
    }
    // Reported once per transfer. Without in_done_ each later pump would set the flags again after
    // the driver had acknowledged them. A count of 0 never reports.
    if (!in_done_ && in_limit() != 0 && in_counter_ >= in_limit()) {
        in_done_ = true;
        flush_input_locked();
        // A short last block needs an acknowledge of its own: 20 one-byte units make 5 words, so
        // one full block and one with a single word, 2 pending in all.
        if (mode_in() == ZVUP_MODE_BLOCK && in_units_since_block_ != 0) {
            in_units_since_block_ = 0;
            ++in_blocks_pending_;
        }
        op_ |= ZVUP_OP_INPUT_SERVICE | ZVUP_OP_INPUT_COUNT_REACHED | (mode_in() == ZVUP_MODE_BLOCK ? ZVUP_OP_INPUT_BLOCK_DONE : 0u);
    }
    // A block of room again: the next output block is asked for.
    // Blocks asked for and not yet written count as taken room.
    if (mode_out() == ZVUP_MODE_BLOCK && out_blocks_pending_ != 0 && (op_ & ZVUP_OP_OUTPUT_BLOCK_DONE) == 0 &&
        out_units_.size() * ub / 4 + out_asked_ + kBlockWords <= kFifoWords) {
        // With 24 words queued and 4 asked for, another 4 just fit in 32. With 25 queued the
        // request waits until the bus has taken a word.
        op_ |= ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_OUTPUT_BLOCK_DONE;
        out_asked_ += kBlockWords;
    }
}

uint32_t SerialEngine::read32(uint32_t offset) {
    uint32_t v = 0;
    bool irq;
    {
        std::lock_guard<std::mutex> g(mu_);
        ++accesses_;
        switch (offset) {
        case ZVUP_CONFIG: v = config_; break;
        // The valid bit is always set because a state write takes effect before write32 returns.
        case ZVUP_STATE: v = state_ | ZVUP_STATE_VALID; break;
        case ZVUP_IO_MODES: v = (io_modes_ & kIoWritable) | kGeometry; break;
        case ZVUP_OPERATIONAL: v = op_; break;
        case ZVUP_ERROR_FLAGS: v = err_; break;
        case ZVUP_ERROR_FLAGS_EN: v = err_en_; break;
        case ZVUP_OPERATIONAL_MASK: v = op_mask_; break;
        case ZVUP_HW_VERSION: v = kVersion; break;
        case ZVUP_OUTPUT_COUNT: v = out_count_; break;
        case ZVUP_WRITE_COUNT: v = write_count_; break;
        case ZVUP_OUTPUT_COUNTER:
        case ZVUP_WRITE_COUNTER: v = out_counter_ & ZVUP_COUNT_MASK; break;
        case ZVUP_OUTPUT_FIFO_WORDS: {
            const uint32_t per_word = 4 / unit_bytes();
            // Rounded up, as a partly used word still takes a place: 5 one-byte units show as 2
            // words.
            v = uint32_t((out_units_.size() + per_word - 1) / per_word);
            break;
        }
        case ZVUP_INPUT_COUNT: v = in_count_; break;
        case ZVUP_READ_COUNT: v = read_count_; break;
        case ZVUP_INPUT_COUNTER:
        case ZVUP_READ_COUNTER: v = in_counter_ & ZVUP_COUNT_MASK; break;
        case ZVUP_INPUT_FIFO_WORDS: v = uint32_t(in_words_.size()); break;
        case ZVUP_INPUT_FIFO:
            // An empty FIFO reads as 0 and sets the underrun error, which also raises the
            // interrupt.
            if (in_words_.empty()) {
                err_ |= ZVUP_ERR_INPUT_UNDERRUN;
            } else {
                v = in_words_.front();
                in_words_.pop_front();
                // The word just freed may let a transfer go on that had stopped for lack of room.
                pump_locked();
            }
            break;
        case ZVUP_SPI_CONFIG: v = spi_cfg_; break;
        case ZVUP_SPI_IO_CONTROL: v = spi_io_; break;
        case ZVUP_SPI_DEASSERT_WAIT: v = spi_deassert_; break;
        case ZVUP_I2C_CLOCK_CTL: v = i2c_clk_; break;
        case ZVUP_I2C_STATUS: v = i2c_status_locked(); break;
        case ZVUP_I2C_MASTER_CONFIG: v = i2c_master_cfg_; break;
        default: break;
        }
        irq = irq_wanted_locked();
        // The interrupt model is called only when the level changes, and only after the lock is
        // released.
        if (irq == irq_high_) return v;
        irq_high_ = irq;
    }
    sim_irq_set_level(SIM_ZVUP_IRQ(index_), irq ? 1 : 0);
    return v;
}

void SerialEngine::write32(uint32_t offset, uint32_t value) {
    // Set under the lock and acted on after it, so neither the interrupt model nor the BAM is
    // called with mu_ held.
    bool irq, kick, line;
    {
        std::lock_guard<std::mutex> g(mu_);
        ++accesses_;
        switch (offset) {
        case ZVUP_CONFIG: config_ = value & ZVUP_CONFIG_KEEP; break;
        case ZVUP_STATE:
            set_state_locked(value);
            pump_locked();   // a read alone clocks from RUN on
            break;
        case ZVUP_IO_MODES: io_modes_ = value & kIoWritable; break;
        case ZVUP_SW_RESET:
            if (value & 1u) soft_reset_locked();
            break;
        case ZVUP_OPERATIONAL: {
            // A service request acknowledged takes its block flag with it;
            // the next block (more input, room for more output) asks again.
            const uint32_t acked = value & ZVUP_OP_ACK_MASK;
            op_ &= ~acked;
            if (acked & ZVUP_OP_INPUT_SERVICE) {
                // One acknowledge uses up one block. With 2 pending, 1 is left and both flags are
                // set again in the same write, so the interrupt line does not drop in between.
                if ((op_ & ZVUP_OP_INPUT_BLOCK_DONE) && in_blocks_pending_ != 0) --in_blocks_pending_;
                op_ &= ~ZVUP_OP_INPUT_BLOCK_DONE;
                if (in_blocks_pending_ != 0) op_ |= ZVUP_OP_INPUT_SERVICE | ZVUP_OP_INPUT_BLOCK_DONE;
            }
            if (acked & ZVUP_OP_OUTPUT_SERVICE) {
                if ((op_ & ZVUP_OP_OUTPUT_BLOCK_DONE) && out_blocks_pending_ != 0) --out_blocks_pending_;
                op_ &= ~ZVUP_OP_OUTPUT_BLOCK_DONE;
                // With the flag gone, the pump can ask for the next output block if there is room.
                pump_locked();
            }
            break;
        }
        case ZVUP_ERROR_FLAGS: err_ &= ~(value & ZVUP_ERR_ACK_MASK); break;
        case ZVUP_ERROR_FLAGS_EN: err_en_ = value & ZVUP_ERR_ACK_MASK; break;
        case ZVUP_OPERATIONAL_MASK: op_mask_ = value & ZVUP_OPERATIONAL_MASK_KEEP; break;
        // A new count starts its counter again.
        case ZVUP_OUTPUT_COUNT: out_count_ = value; out_counter_ = 0; break;
        case ZVUP_WRITE_COUNT: write_count_ = value; out_counter_ = 0; break;
        case ZVUP_INPUT_COUNT: in_count_ = value; in_counter_ = 0; break;
        case ZVUP_READ_COUNT: read_count_ = value; in_counter_ = 0; break;
        case ZVUP_OUTPUT_FIFO: {
            // Each word written pays off one word of the block requests. Writes in the other modes
            // find 0 and must not wrap it.
            if (out_asked_ != 0) --out_asked_;
            const uint32_t ub = unit_bytes();
            const uint32_t per_word = 4 / ub;
            if (out_units_.size() / per_word >= kFifoWords) {
                err_ |= ZVUP_ERR_OUTPUT_OVERRUN;
                break;
            }
            // Splits the word from the low end: 0x44332211 queues 11, 22, 33, 44 as one-byte
            // units. With a count of 5, the second word adds a single unit.
            for (uint32_t k = 0; k < per_word; ++k) {
                // Units past the count are padding of the last word.
                if (out_counter_ + out_units_.size() >= out_limit()) break;
                out_units_.push_back(ub == 4 ? value : (value >> (8 * ub * k)) & ((1u << (8 * ub)) - 1));
            }
            pump_locked();
            break;
        }
        case ZVUP_SPI_CONFIG: spi_cfg_ = value & 0x7FFu; break;
        case ZVUP_SPI_IO_CONTROL: spi_io_ = value & 0xFFFu; break;
        case ZVUP_SPI_DEASSERT_WAIT: spi_deassert_ = value & 0x3Fu; break;
        case ZVUP_I2C_CLOCK_CTL: i2c_clk_ = value; break;
        // Writing a one clears that error bit. The bus bits are not stored, so writing them does
        // nothing.
        case ZVUP_I2C_STATUS: i2c_status_ &= ~(value & ZVUP_I2C_STATUS_ERRORS); break;
        case ZVUP_I2C_MASTER_CONFIG: i2c_master_cfg_ = value & ZVUP_I2C_MASTER_CONFIG_KEEP; break;
        case ZVUP_I2C_BUS_CLEAR:
            if (value & 1u) {
                // Frees the slave first and then the engine. This is the one place that clears
                // stalled_.
                slaves_->i2c_bus_clear();
                stalled_ = reading_ = false;
                bus_active_ = addressed_ = false;
                tag_ = Tag::Idle;
            }
            break;
        default: break;
        }
        // In BAM mode the pipes may move again after any change.
        kick = bam_ != nullptr && (mode_out() == ZVUP_MODE_BAM || mode_in() == ZVUP_MODE_BAM);
        irq = irq_wanted_locked();
        // Compared and stored under the lock, so each change of level is noticed by just one
        // access.
        line = irq != irq_high_;
        irq_high_ = irq;
    }
    if (line) sim_irq_set_level(SIM_ZVUP_IRQ(index_), irq ? 1 : 0);
    // bam_take and bam_offer lock mu_, which is not recursive. A kick that reaches them on this
    // thread would deadlock if the lock were still held.
    if (kick) bam_->kick();
}

// The pointer is borrowed, not owned. With null, write32 gives no kick.
void SerialEngine::set_bam(SimBam *bam) {
    std::lock_guard<std::mutex> g(mu_);
    bam_ = bam;
}

bool SerialEngine::bam_mode(bool output) {
    std::lock_guard<std::mutex> g(mu_);
    return state_ == ZVUP_STATE_RUN && (output ? mode_out() : mode_in()) == ZVUP_MODE_BAM;
}

// Returns how many bytes were accepted; 0 leaves the pipe stalled. Once the ending descriptor is
// in, nothing more is taken until a reset of the engine or the pipe.
uint32_t SerialEngine::bam_take(const uint8_t *data, uint32_t len, bool eot) {
    std::lock_guard<std::mutex> g(mu_);
    if (state_ != ZVUP_STATE_RUN || mode_out() != ZVUP_MODE_BAM || bam_out_end_) return 0;
    const uint32_t ub = unit_bytes();
    // Whole units only; a short tail of a transfer's end is zero-filled.
    uint32_t taken = 0;
    // With 4-byte units and 6 bytes, 4 are taken and 2 stay with the caller. At a transfer's end
    // all 6 go as two units, and the total of 8 is cut back to 6 below.
    for (; taken + ub <= len || (eot && taken < len); taken += ub) {
        uint32_t unit = 0;
        for (uint32_t k = 0; k < ub && taken + k < len; ++k) unit |= uint32_t(data[taken + k]) << (8 * k);
        out_units_.push_back(unit);
    }
    if (taken > len) taken = len;
    if (eot && taken == len) {
        bam_out_end_ = true;
        // An ending descriptor without data may find the queue already empty. The pump would then
        // have no last unit to report, so the end is raised here.
        if (out_units_.empty()) raise_out_done_locked();
    }
    pump_locked();
    return taken;
}

uint32_t SerialEngine::bam_offer(uint8_t *data, uint32_t len, bool *end) {
    std::lock_guard<std::mutex> g(mu_);
    *end = false;
    if (state_ != ZVUP_STATE_RUN || mode_in() != ZVUP_MODE_BAM) return 0;
    uint32_t n = 0;
    while (n < len && !bam_in_.empty()) {
        data[n++] = bam_in_.front();
        bam_in_.pop_front();
    }
    // The first drain makes room under the 128-byte limit, the pump refills it, and the second
    // drain adds the new bytes to the same offer.
    pump_locked();
    while (n < len && !bam_in_.empty()) {
        data[n++] = bam_in_.front();
        bam_in_.pop_front();
    }
    // The input ends at its count, or without one when the output has ended and left the queue.
    // The end is reported only along with data, never on an empty offer.
    const bool over = in_limit() != 0 ? in_counter_ >= in_limit() : bam_out_end_ && out_units_.empty();
    *end = over && bam_in_.empty() && n != 0;
    return n;
}

bool SerialEngine::bam_output_done() {
    std::lock_guard<std::mutex> g(mu_);
    return out_units_.empty();
}

void SerialEngine::bam_pipe_reset(bool output) {
    std::lock_guard<std::mutex> g(mu_);
    if (output) {
        out_units_.clear();
        bam_out_end_ = false;
    } else {
        bam_in_.clear();
    }
}

// Picks the lowest-numbered running engine with that direction in BAM mode. The engine's lock is
// dropped again on return, so bam_take and bam_offer check the state once more themselves.
SerialEngine *SerialEngineBamPort::engine(bool output) {
    for (uint32_t n = 0; n < count_; ++n)
        if (engines_[n].bam_mode(output)) return &engines_[n];
    return nullptr;
}

SerialEngine *SerialEngineBamPort::engine_at(uint32_t addr, uint32_t *offset) {
    const uint32_t first = SIM_ZVUP_BASE(0) & 0xFFFFFFu;
    // The lower bound comes first, as the unsigned subtraction would wrap below it. Each engine
    // has 0x1000 bytes: 0x1010 past the first base is engine 1, offset 0x010.
    if (addr < first || addr - first >= count_ * 0x1000u) return nullptr;
    *offset = (addr - first) & 0xFFFu;
    return &engines_[(addr - first) / 0x1000u];
}

uint32_t SerialEngineBamPort::bam_take(uint32_t, const uint8_t *data, uint32_t len, bool eot) {
    SerialEngine *e = engine(true);
    return e == nullptr ? 0 : e->bam_take(data, len, eot);
}

uint32_t SerialEngineBamPort::bam_offer(uint32_t, uint8_t *data, uint32_t len, bool *end) {
    *end = false;
    SerialEngine *e = engine(false);
    return e == nullptr ? 0 : e->bam_offer(data, len, end);
}

uint32_t SerialEngineBamPort::bam_reg_read(uint32_t addr) {
    uint32_t offset = 0;
    SerialEngine *e = engine_at(addr, &offset);
    return e == nullptr ? 0 : e->read32(offset);
}

void SerialEngineBamPort::bam_reg_write(uint32_t addr, uint32_t value, uint32_t mask) {
    uint32_t offset = 0;
    SerialEngine *e = engine_at(addr, &offset);
    if (e == nullptr) return;
    // A full mask skips the read, since reading has effects of its own: the input FIFO would lose
    // a word. A partial mask reads and writes under separate locks, so the pair is not atomic.
    const uint32_t old = mask == 0xFFFFFFFFu ? 0 : e->read32(offset);
    e->write32(offset, (old & ~mask) | (value & mask));
}

bool SerialEngineBamPort::bam_done(uint32_t pipe) {
    // Only the output pipe can have data still waiting to go out on the bus.
    if (pipe != tx_pipe_) return true;
    SerialEngine *e = engine(true);
    return e == nullptr || e->bam_output_done();
}

void SerialEngineBamPort::bam_pipe_reset(uint32_t pipe) {
    // Applies to every engine, whether or not it is in BAM mode.
    for (uint32_t n = 0; n < count_; ++n) engines_[n].bam_pipe_reset(pipe == tx_pipe_);
}

// ---- the slaves ----

void ZvupSlaves::reset() {
    // These two have locks of their own and are reset before mu_ is taken, so the locks are not
    // nested.
    mcu_.reset();
    accel_.reset();
    std::lock_guard<std::mutex> g(mu_);
    // Both memories go back to all ones, the erased state, so their contents do not outlive a
    // reset.
    eeprom_.fill(0xFF);
    pointer_ = 0;
    pointer_next_ = false;
    stall_ = stalling_ = false;
    flash_.fill(0xFF);
    flash_pos_ = 0;
    flash_cmd_ = 0;
    flash_addr_ = 0;
    flash_we_ = false;
    // The charger starts from its power-on registers; the cable stays.
    charger_.fill(0);
    charger_[0x00] = SIM_CHARGER_ID;
    charger_[0x3C] = charger_vbus_ ? 0x04 : 0x00;
    charger_pointer_ = 0;
    charger_pointer_next_ = false;
}

namespace {
bool is_charger(uint32_t n, uint8_t addr7) { return n == 1 && addr7 == SIM_CHARGER_ADDR; }
bool is_board_mcu(uint32_t n, uint8_t addr7) { return n == 1 && addr7 == SIM_BOARD_MCU_ADDR; }
bool is_accel(uint32_t n, uint8_t addr7) { return n == 1 && addr7 == SIM_ACCEL_ADDR; }
}  // namespace

// The result is the address acknowledge: false makes the engine report an address NACK and drop
// the rest of its tag stream.
bool ZvupSlaves::i2c_start(uint32_t n, uint8_t addr7, bool read) {
    if (is_board_mcu(n, addr7)) {
        mcu_.start(read);
        return true;
    }
    if (is_accel(n, addr7)) {
        accel_.start(read);
        return true;
    }
    if (is_charger(n, addr7)) {
        std::lock_guard<std::mutex> g(mu_);
        if (charger_absent_) return false;
        // After a write start the first byte sets the register pointer. A read start leaves the
        // pointer alone, so writing 0x10 and then starting a read returns registers 0x10, 0x11 and
        // on.
        charger_pointer_next_ = !read;
        return true;
    }
    if (n != 0 || addr7 != SIM_ZVUP_EEPROM_ADDR) return false;
    std::lock_guard<std::mutex> g(mu_);
    pointer_next_ = !read;
    return true;
}

void ZvupSlaves::i2c_write(uint32_t n, uint8_t addr7, uint8_t b) {
    if (is_board_mcu(n, addr7)) {
        mcu_.write(b);
        return;
    }
    if (is_accel(n, addr7)) {
        accel_.write(b);
        return;
    }
    if (is_charger(n, addr7)) {
        std::lock_guard<std::mutex> g(mu_);
        if (charger_pointer_next_) {
            charger_pointer_ = b;
            charger_pointer_next_ = false;
            return;
        }
        // The 8-bit pointer wraps from 0xFF to 0, so it cannot leave the 256-byte array.
        const uint8_t r = charger_pointer_++;
        // The VBUS bit is the chip's own view of the cable.
        charger_[r] = r == 0x3C ? uint8_t((b & ~0x04) | (charger_vbus_ ? 0x04 : 0)) : b;
        return;
    }
    if (n != 0 || addr7 != SIM_ZVUP_EEPROM_ADDR) return;
    std::lock_guard<std::mutex> g(mu_);
    if (pointer_next_) {
        pointer_ = b;
        pointer_next_ = false;
        return;
    }
    eeprom_[pointer_++] = b;
}

bool ZvupSlaves::i2c_read(uint32_t n, uint8_t addr7, uint8_t *b) {
    if (is_board_mcu(n, addr7)) {
        *b = mcu_.read();
        return true;
    }
    if (is_accel(n, addr7)) {
        *b = accel_.read();
        return true;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (is_charger(n, addr7)) {
        *b = charger_absent_ ? 0xFF : charger_[charger_pointer_++];
        return true;
    }
    if (n != 0 || addr7 != SIM_ZVUP_EEPROM_ADDR) {
        *b = 0xFF;
        return true;
    }
    // Only EEPROM reads can stall. The pointer has not moved yet, so no byte is skipped.
    if (stall_) {
        stalling_ = true;
        return false;
    }
    *b = eeprom_[pointer_++];
    return true;
}

void ZvupSlaves::i2c_bus_clear() {
    std::lock_guard<std::mutex> g(mu_);
    stall_ = stalling_ = false;
}

void ZvupSlaves::spi_select(uint32_t n, uint32_t cs, bool on) {
    if (n != 0 || cs != 1) return;
    std::lock_guard<std::mutex> g(mu_);
    flash_pos_ = 0;
    flash_cmd_ = 0;
    // A program or an erase ends with its select: the write enable goes.
    if (!on && (flash_cmd_ == 0x02 || flash_cmd_ == 0x20)) flash_we_ = false;
    flash_cmd_ = 0;
    flash_addr_ = 0;
}

// The flash: 0x9F its id, 0x05 its status (bit 1 write enabled), 0x06
// write enable, 0x03 read, 0x02 program (bits only cleared), 0x20 erase of
// a 4 KB sector; three address bytes, most significant first.
uint8_t ZvupSlaves::spi_exchange(uint32_t n, uint32_t cs, uint8_t out) {
    if (cs == 0) return out;   // the loop-back slave
    if (n != 0 || cs != 1) return 0xFF;
    std::lock_guard<std::mutex> g(mu_);
    // Counts bytes since the select: 0 is the command, 1 to 3 are the address or the answer, and
    // data follows.
    const uint32_t pos = flash_pos_++;
    if (pos == 0) {
        flash_cmd_ = out;
        if (out == 0x06) flash_we_ = true;
        return 0xFF;
    }
    switch (flash_cmd_) {
    case 0x9F: {
        constexpr uint8_t kId[3] = {0x5A, 0x40, 0x0C};
        return pos <= 3 ? kId[pos - 1] : 0xFF;
    }
    case 0x05: return flash_we_ ? 0x02 : 0x00;
    case 0x03:
    case 0x02:
    case 0x20:
        if (pos <= 3) {
            // Bytes 00 01 20 build address 0x000120. It starts from 0 because the select clears
            // it.
            flash_addr_ = (flash_addr_ << 8) | out;
            // The array is exactly one 4 KB sector, so an erase at any address clears all of it.
            if (pos == 3 && flash_cmd_ == 0x20 && flash_we_) memset(&flash_[0], 0xFF, flash_.size());
            return 0xFF;
        }
        if (flash_cmd_ == 0x03) return flash_[flash_addr_++ % flash_.size()];
        // Programming can only turn ones into zeros: 0xF0 programmed with 0x3C leaves 0x30.
        // Addresses wrap at 4096, and without write enable the byte is dropped.
        if (flash_cmd_ == 0x02 && flash_we_) flash_[flash_addr_++ % flash_.size()] &= out;
        return 0xFF;
    default: return 0xFF;
    }
}

void ZvupSlaves::eeprom_read(uint32_t offset, uint8_t *out, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    // Wraps at the end: 10 bytes from offset 250 cover 250 to 255 and then 0 to 3. The bus pointer
    // does not move.
    for (uint32_t k = 0; k < length; ++k) out[k] = eeprom_[(offset + k) % eeprom_.size()];
}

void ZvupSlaves::eeprom_write(uint32_t offset, const uint8_t *data, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t k = 0; k < length; ++k) eeprom_[(offset + k) % eeprom_.size()] = data[k];
}

void ZvupSlaves::flash_read(uint32_t offset, uint8_t *out, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t k = 0; k < length; ++k) out[k] = flash_[(offset + k) % flash_.size()];
}

// Turning this off lets later reads through, but an engine that has already stalled stays so until
// its bus-clear register is written.
void ZvupSlaves::set_stall(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    stall_ = on;
}

void ZvupSlaves::charger_vbus(bool present) {
    std::lock_guard<std::mutex> g(mu_);
    charger_vbus_ = present;
    // Changes the cable bit alone; the other bits of the register keep what the driver wrote.
    charger_[0x3C] = uint8_t((charger_[0x3C] & ~0x04) | (present ? 0x04 : 0));
}

uint8_t ZvupSlaves::charger_read(uint8_t reg) {
    std::lock_guard<std::mutex> g(mu_);
    return charger_[reg];
}

// Stores the byte as given, the cable bit of register 0x3C included, which a write over the bus
// cannot change.
void ZvupSlaves::charger_write(uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> g(mu_);
    charger_[reg] = value;
}

void ZvupSlaves::charger_present(bool present) {
    std::lock_guard<std::mutex> g(mu_);
    // An absent charger refuses its address. A read that had already started gets 0xFF.
    charger_absent_ = !present;
}

// The I2C transfer engine on the serial engine.
#include "i2c_dev.h"

#include <string.h>

#include "busywait.h"
#include "clock_driver.h"
#include "devcfg.h"
#include "hwio.h"
#include "i2c_log.h"
#include "i2c_seq.h"
#include "memheap.h"
#include "zvrt_guard.h"
#include "zvup_hal.h"

using namespace i2c_seq;

namespace {

// Runs I2C transfers by polling a serial engine. A transfer takes the device lock, claims the
// engine in run and is set up by run_on_engine. From there service copies the hardware flags into
// a ring of snapshots and acknowledges them, and perform_io consumes the ring, moves tag and data
// words and decides when the sequence has ended. wait_for_completion alternates the two until the
// transfer state leaves 1 or the time budget is spent, in which case abort_sequence recovers the
// bus. The device must first be put in full power through I2CDEV_SetPowerState, because run
// refuses any other state.
constexpr uint32_t kPollUs = 5;
constexpr uint32_t kStateWaitUs = 100;
constexpr uint32_t kSnapshots = 16;
// Engine error flags that fail a sequence. A flag outside this mask neither makes service take a
// snapshot by itself nor ends the sequence in perform_io.
constexpr uint32_t kErrorMask = 0xBC;
constexpr uint32_t kDefaultKhz = 100, kDefaultTimeoutUs = 200;
// Bus speeds from 1001 to 3400 kHz need the high-speed divider as well; 1000 kHz still runs on the
// base divider alone.
constexpr uint32_t kMaxKhz = 3400, kHsFromKhz = 1001;
constexpr uint32_t kPowerFull = 2;
constexpr uint32_t kBusStateHolding = 1;

// The flags as service read them before acknowledging them, with the counters of the same pass, so
// that perform_io can act on flags the hardware may no longer show.
struct Snapshot {
    uint32_t err, op, status, out_counter, in_counter;
};

}  // namespace

// One per device id, created zero-filled by I2CDEV_Init and kept on the list of g_eng until
// I2CDEV_Forget. No constructor runs on it, so each field, the lazy mutex included, has to be
// valid when all its bytes are zero.
struct I2cDev {
    I2cDev *next;
    dal_device_id id;
    uint32_t base;
    bool interrupt_mode;
    uint32_t input_khz;
    // Set at the end of hw_init, which waits for the first transfer because the clocks are off
    // until the device is in full power.
    bool hw_ready;
    zvup_geometry geo;
    dal_device_handle clock;
    ClockIdType app_clock, bus_clock;
    zvrt::LazyMutex lock;
    // The sequence in force.
    const I2cSequence *seq;
    I2cSequence one;          // Read and Write: their one transfer
    uint32_t timeout_us;
    OutSeq out;
    InSeq in;
    bool hs, single, no_stop;
    // xfer_state is 0 when idle, 1 while a sequence runs, 2 after completion, 3 after an abort and
    // 4 when the engine could not enter RUN. The polling loop goes on only while it is 1.
    uint32_t xfer_state, result, written, read;
    Snapshot ring[kSnapshots];
    // Free-running write and read positions, reduced modulo kSnapshots on access. Their unsigned
    // difference is the number of snapshots still to be consumed.
    uint32_t wi, ri;
    // Error bits are gathered over the whole sequence, while the two counters keep only the latest
    // snapshot's values. completed_counts turns those into byte counts when a sequence fails.
    uint32_t acc_err, acc_op, acc_status, out_counter, in_counter;
    // Counted in FIFO words of four bytes. The words moved so far must stay at or below the
    // allowed number, which perform_io raises as the engine reports service.
    uint32_t out_allowed, out_words, in_allowed, in_words;
    uint32_t out_mode, in_mode;
    uint32_t out_total, in_total;
    // Outlives a transfer: a caller that passes no configuration gets the last one given, or the
    // defaults set at creation.
    I2cClntCfg cfg;
    uint32_t power;
};

namespace {

// The mutex guards both the device list and the mapped base. A base of 0 means the peripheral
// region has not been mapped yet.
struct Engines {
    zvrt::LazyMutex mu;
    I2cDev *list;
    uint32_t periph_base;
};
Engines g_eng;

// ---- engine state and configuration ----

uint32_t wait_valid(I2cDev *d) {
    // Checks first and waits afterwards, so a valid state returns without delay. With a limit of
    // 100 us and steps of 5 us there are 21 checks and 20 waits before the refusal.
    for (uint32_t t = 0;; t += kPollUs) {
        if (zvup_state_valid(d->base)) return 0;
        if (t >= kStateWaitUs) return I2CDEV_ERR_INVALID_STATE;
        busywait_us(kPollUs);
    }
}

// The state may be written only once the engine reports it as valid, hence the wait in front. The
// write is then confirmed by reading back, so a return of 0 means the engine has really reached
// the state. Each half has its own 100 us limit.
uint32_t set_state(I2cDev *d, uint32_t state) {
    if (wait_valid(d) != 0) return I2CDEV_ERR_INVALID_STATE;
    zvup_set_state(d->base, state, 1);
    for (uint32_t t = 0;; t += kPollUs) {
        if (zvup_get_state(d->base) == state) return 0;
        if (t >= kStateWaitUs) return I2CDEV_ERR_STATE_TIMEOUT;
        busywait_us(kPollUs);
    }
}

// After every reset: I2C master, 8-bit words packed four to a FIFO word,
// clocks forced on, the service flags unmasked, second-generation tags.
void configure(I2cDev *d) {
    const uint32_t b = d->base;
    // The length field holds the number of bits less one, so 7 stands for 8-bit words. The
    // NO_INPUT and NO_OUTPUT bits are in the mask but not in the value, which clears them and
    // leaves both directions enabled.
    zvup_field_write(b, ZVUP_CONFIG, ZVUP_CONFIG_KEEP,
                     ZVUP_CONFIG_MINI_CORE_MASK | ZVUP_CONFIG_N_MASK | ZVUP_CONFIG_EN_EXT_OUT_FLAG |
                         ZVUP_CONFIG_FIFO_CLK_GATE_EN | ZVUP_CONFIG_CORE_CLK_ON_EN | ZVUP_CONFIG_APP_CLK_ON_EN |
                         ZVUP_CONFIG_NO_INPUT | ZVUP_CONFIG_NO_OUTPUT,
                     0,
                     (ZVUP_MINI_CORE_I2C << ZVUP_CONFIG_MINI_CORE_SHIFT) | 7u | ZVUP_CONFIG_FIFO_CLK_GATE_EN |
                         ZVUP_CONFIG_CORE_CLK_ON_EN | ZVUP_CONFIG_APP_CLK_ON_EN);
    // FIFO mode is only a starting point; run_on_engine chooses the modes again for each sequence
    // from its byte totals.
    zvup_set_io_modes(b, ZVUP_MODE_FIFO, ZVUP_MODE_FIFO, 1, 1, 0);
    zvup_set_op_mask(b, 0);
    zvup_i2c_set_master_config(b, ZVUP_I2C_EN_VERSION_TWO_TAG);
}

uint32_t reset_core(I2cDev *d) {
    zvup_reset(d->base);
    return wait_valid(d);
}

void reset_and_configure(I2cDev *d) {
    reset_core(d);
    configure(d);
}

// The geometry read here gives the FIFO and block sizes that run_on_engine and perform_io count
// with. hw_ready is set last, so a failed reset is tried again by the next transfer.
uint32_t hw_init(I2cDev *d) {
    zvup_reset(d->base);
    if (wait_valid(d) != 0) return I2CDEV_ERR_INVALID_STATE;
    zvup_read_geometry(d->base, &d->geo);
    configure(d);
    d->hw_ready = true;
    return 0;
}

// ---- clock ----

uint32_t clock_divider(uint32_t f, uint32_t bus, uint32_t *base_div, uint32_t *hs_div) {
    *hs_div = 0;
    // Both frequencies are in kHz. An input of 19200 with a 400 kHz bus gives q = 19200 / 800 = 24
    // and a base divider of 21. For a 3400 kHz bus and an input of 50000, three_b is 10200, the
    // quotient 4 makes hs 3, and the remainder 9200 is over half of 10200, so hs becomes 4; the
    // base divider is then worked out for 400 kHz.
    if (bus == 0) return I2CDEV_ERR_CLK_DIVIDER;
    if (bus > kMaxKhz) return I2CDEV_ERR_FREQUENCY;
    if (bus >= kHsFromKhz) {
        const uint32_t three_b = 3 * bus;
        // When f is below three_b the subtraction wraps, and the rounding step can even bring hs
        // back to 0. The separate test for a zero quotient refuses these cases.
        uint32_t hs = f / three_b - 1;
        if (f % three_b > three_b / 2) ++hs;
        if (f / three_b == 0 || hs < 3 || hs > 7) return I2CDEV_ERR_HS_DIVIDER;
        *hs_div = hs;
        bus = 400;
    }
    const uint32_t q = f / (2 * bus);
    // The subtraction below needs a large enough q, and the smallest base divider let through is
    // 3. The input clock must therefore be at least 12 times the bus frequency.
    if (q < 6) return I2CDEV_ERR_CLK_DIVIDER;
    *base_div = q - 3;
    return 0;
}

// ---- waits on the bus ----

bool wait_bus_idle(I2cDev *d) {
    // Idle means either that the active bit is clear or that the bus state itself reads idle. The
    // limit is one byte timeout from the current configuration, so d->cfg must be filled in before
    // this is called.
    for (uint32_t t = 0;; t += kPollUs) {
        const uint32_t s = zvup_i2c_status(d->base);
        if ((s & ZVUP_I2C_ST_BUS_ACTIVE) == 0 || zvup_i2c_bus_idle(s)) return true;
        if (t >= d->cfg.uByteTransferTimeoutUs) return false;
        busywait_us(kPollUs);
    }
}

// A clock held low is how the bus looks when a transfer ended without a stop, or when the engine
// was paused. completion and abort_sequence wait for it in those two cases.
bool wait_clock_low(I2cDev *d) {
    for (uint32_t t = 0;; t += kPollUs) {
        if (zvup_i2c_clock_held_low(zvup_i2c_status(d->base))) return true;
        if (t >= d->cfg.uByteTransferTimeoutUs) return false;
        busywait_us(kPollUs);
    }
}

// ---- completed counts ----

void completed_counts(I2cDev *d) {
    // A result of 0 counts every transfer in full without looking at the counters. Otherwise the
    // counters, which include tag bytes, are used up transfer by transfer, so d->result has to be
    // set before this call.
    const I2cSequence &s = *d->seq;
    if (d->result == 0) {
        d->written = d->read = 0;
        for (uint32_t i = 0; i < s.uNumTransfers; ++i)
            (s.pTransfer[i].eTranDirection == I2C_READ_TRANSFER ? d->read : d->written) += s.pTransfer[i].uTrSize;
        return;
    }
    d->written = d->read = 0;
    uint32_t o = d->out_counter, in = d->in_counter;
    uint32_t i = 0;
    for (; i < s.uNumTransfers; ++i) {
        const I2cTransfer &t = s.pTransfer[i];
        const uint32_t on = out_need(t, d->hs), inn = in_need(t);
        // Stops at the first transfer whose output and input bytes have not both gone through.
        // With two writes needing 10 output bytes each and a counter of 13, the first is counted
        // and 3 bytes are left over.
        if (o < on || in < inn) break;
        o -= on;
        in -= inn;
        (t.eTranDirection == I2C_READ_TRANSFER ? d->read : d->written) += t.uTrSize;
        if (o == 0 && in == 0) return;
    }
    // The leftover bytes belong to the transfer at which the output stream stands. If that stream
    // has already passed the last transfer, no partial count is added.
    if ((o == 0 && in == 0) || d->out.ti >= s.uNumTransfers) return;
    const I2cTransfer &t = s.pTransfer[d->out.ti];
    if (t.eTranDirection == I2C_READ_TRANSFER) {
        if (in != 0) d->read += in - (in + 254) / 255;
    } else if (o > 4) {
        // Takes off 2 leading bytes and then 2 tag bytes for each begun block of 256. With 20
        // bytes left this is 18 - 2 * 1 = 16 data bytes. The test for more than 4 keeps the
        // unsigned subtraction from wrapping, since 5 left gives 1.
        d->written += (o - 2) - 2 * ((o - 2 + 255) / 256);
    }
}

// Packs bus status, service flags and engine state into one word that abort_sequence adds to its
// error code, so that a log of the result shows how the engine stood. Bit 27 is always set, and
// abort_sequence adds bit 29 when it had to stop a running engine.
uint32_t composite(I2cDev *d) {
    const uint32_t st = zvup_i2c_status(d->base), op = zvup_op_flags(d->base);
    const uint32_t state = zvup_get_state(d->base);
    uint32_t c = ((st >> 27) & 1u) | (((st >> 26) & 1u) << 1);
    c |= ((st >> 8) & 0xFFFu) << 2;
    c |= ((st >> 20) & 7u) << 13;
    c |= ((op >> 4) & 3u) << 16;
    c |= ((op >> 8) & 0xFu) << 18;
    c |= (state & 7u) << 22;
    c |= 1u << 27;
    return c;
}

// ---- the service routine and the input/output routine ----

void service(I2cDev *d) {
    const uint32_t err = zvup_error_flags(d->base);
    const uint32_t op = zvup_op_flags(d->base);
    const uint32_t st = zvup_i2c_status(d->base);
    const uint32_t services = op & (ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_INPUT_SERVICE);
    // Nothing to report, so no snapshot is taken and perform_io will find the ring empty.
    if ((err & kErrorMask) == 0 && (st & ZVUP_I2C_STATUS_ERRORS) == 0 && services == 0) return;
    Snapshot &s = d->ring[d->wi % kSnapshots];
    s = Snapshot{err, op, st, zvup_output_counter(d->base, d->out_mode), zvup_input_counter(d->base, d->in_mode)};
    // A full ring keeps overwriting its last slot.
    if (d->wi - d->ri < kSnapshots - 1) ++d->wi;
    // Acknowledged only after the snapshot has been stored, because the stored copy is what
    // perform_io works from.
    if (err != 0) zvup_ack_error_flags(d->base, err & ZVUP_ERR_ACK_MASK);
    if ((st & ZVUP_I2C_STATUS_ERRORS) != 0) zvup_i2c_ack_status(d->base, st & ZVUP_I2C_STATUS_ERRORS);
    if (services != 0) zvup_ack_op_flags(d->base, op & ZVUP_OP_ACK_MASK);
}

// Packs stream bytes low byte first, so 0x11, 0x22, 0x33 become the word 0x00332211, with a short
// last word padded by zeros. It stops at the allowed word count and carries on from the same
// stream position at the next call.
void feed_output(I2cDev *d) {
    while (d->out.state == kOutFilling && d->out_words < d->out_allowed) {
        uint32_t word = 0;
        uint32_t n = 0;
        uint8_t b;
        while (n < 4 && out_next(d->out, &b)) word |= uint32_t(b) << (8 * n++);
        if (n == 0) break;
        zvup_write_output(d->base, word);
        ++d->out_words;
    }
}

// Unpacks in the same order as feed_output, low byte first. Each word read is handed on as four
// bytes, so in_byte also gets what fills up the last word.
void drain_input(I2cDev *d) {
    while (d->in.state == kInReading && d->in_words < d->in_allowed) {
        const uint32_t word = zvup_read_input(d->base);
        ++d->in_words;
        for (uint32_t k = 0; k < 4; ++k) in_byte(d->in, uint8_t(word >> (8 * k)));
    }
}

// Common end of a sequence, good or failed. An error already in d->result is kept, and a failed
// bus wait is recorded before the counts are taken, so they come from the counters. When no stop
// was sent the engine is not put into RESET, because the bus has to stay held for the next
// transfer.
void completion(I2cDev *d) {
    if (!d->no_stop) {
        if (!wait_bus_idle(d) && d->result == 0) d->result = I2CDEV_ERR_BUS_NOT_IDLE;
    } else if (!wait_clock_low(d) && d->result == 0) {
        d->result = I2CDEV_ERR_CLOCK_NOT_LOW;
    }
    completed_counts(d);
    if (!d->no_stop) {
        const uint32_t r = set_state(d, ZVUP_STATE_RESET);
        if (r != 0) {
            reset_and_configure(d);
            if (d->result == 0) d->result = r;
        }
    }
    d->xfer_state = 2;
}

// First folds every pending snapshot into the accumulated state, then acts on the sum. It may be
// called with an empty ring: run_on_engine does so once to fill the FIFO before any flag has been
// seen.
void perform_io(I2cDev *d) {
    for (; d->ri != d->wi; ++d->ri) {
        const Snapshot &s = d->ring[d->ri % kSnapshots];
        d->acc_err |= s.err;
        d->acc_op |= s.op;
        d->acc_status |= s.status & ZVUP_I2C_STATUS_ERRORS;
        d->out_counter = s.out_counter;
        d->in_counter = s.in_counter;
        if (s.op & ZVUP_OP_OUTPUT_SERVICE) {
            if (s.op & ZVUP_OP_OUTPUT_BLOCK_DONE) d->out_allowed += d->geo.out_block_words;
            // The stream having run out is not enough to finish output. FIFO mode also needs an
            // output service flag, and block mode needs the engine to report that its output count
            // was reached.
            if ((d->out_mode == ZVUP_MODE_FIFO || (s.op & ZVUP_OP_OUTPUT_COUNT_REACHED)) &&
                d->out.state == kOutTagsDone)
                d->out.state = kOutDone;
        }
        if (s.op & ZVUP_OP_INPUT_SERVICE) {
            if (s.op & ZVUP_OP_INPUT_BLOCK_DONE)
                d->in_allowed += d->geo.in_block_words;
            else
                d->in_allowed = d->in_words + zvup_input_fifo_words(d->base);
        }
        if (s.status & ZVUP_I2C_STATUS_ERRORS) d->out.state = kOutError;
    }
    // Snapshots are consumed even when no sequence is running, but only a running one may move
    // data or be completed.
    if (d->xfer_state != 1) return;
    if (d->acc_err & kErrorMask) {
        d->result = I2CDEV_ERR_ENGINE + (d->acc_err & kErrorMask);
        reset_and_configure(d);
        completion(d);
        return;
    }
    // Data is moved before bus errors are looked at, so that input which had arrived ahead of the
    // error is taken out before the reset below.
    feed_output(d);
    drain_input(d);
    if (d->acc_status != 0) {
        // After an address that was not acknowledged, the bus gets time to become idle before the
        // engine is reset.
        if (d->acc_status & ZVUP_I2C_ST_ADDR_NACK) wait_bus_idle(d);
        d->result = I2CDEV_ERR_STATUS + d->acc_status;
        reset_and_configure(d);
        completion(d);
        return;
    }
    const bool in_over = d->in.state == kInNone || d->in.state == kInDone;
    if (d->result != 0 || (d->out.state == kOutDone && in_over)) completion(d);
}

// Stops a sequence that ran out of time. A running engine is paused, its counters and state are
// sampled, and only then is it put into RESET. An engine already in RESET just gets the error
// code.
void abort_sequence(I2cDev *d) {
    const I2cTransfer &first = d->seq->pTransfer[0];
    if (zvup_get_state(d->base) != ZVUP_STATE_RESET && d->xfer_state != 3) {
        set_state(d, ZVUP_STATE_PAUSE);
        if (!wait_clock_low(d)) i2c_log(d, "[DEV:%p:] I2CDEV_AbortTransfer(), Wait for FORCED CLK LOW failed", d);
        d->out_counter = zvup_output_counter(d->base, d->out_mode);
        d->in_counter = zvup_input_counter(d->base, d->in_mode);
        const uint32_t comp = composite(d) | (1u << 29);
        d->result = d->result != 0 ? d->result : 1;   // counted as failed
        completed_counts(d);
        d->result = I2CDEV_ERR_ABORTED + comp;
        bool holding = false;
        // A bus in this state gets one byte timeout before the reset, and the bus clear further
        // down is skipped.
        if (zvup_i2c_bus_state(zvup_i2c_status(d->base)) == kBusStateHolding) {
            busywait_us(d->cfg.uByteTransferTimeoutUs);
            holding = true;
        }
        set_state(d, ZVUP_STATE_RESET);
        if (!wait_bus_idle(d))
            i2c_log(d, "[DEV:%p:] I2CDEV_AbortTransfer(), After FORCED LOW Wait for IDLE failed", d);
        // An interrupted read can leave a target still driving the data line, so the bus is
        // cleared. The engine is put into RUN for that and back into RESET afterwards.
        if (first.eTranDirection == I2C_READ_TRANSFER && !holding) {
            set_state(d, ZVUP_STATE_RUN);
            zvup_i2c_bus_clear(d->base);
            if (!wait_bus_idle(d)) i2c_log(d, "[DEV:%p:] I2CDEV_AbortTransfer(), Wait for BUS FREE failed", d);
            set_state(d, ZVUP_STATE_RESET);
        }
    } else {
        d->result = I2CDEV_ERR_ABORTED + composite(d);
    }
    d->xfer_state = 3;
}

// Only the waits are charged to the budget, not the time spent in the two calls. A budget of 4000
// us thus allows 800 waits of 5 us, and the engine is served once more after the last wait before
// the abort.
void wait_for_completion(I2cDev *d) {
    uint32_t left = d->timeout_us;
    for (;;) {
        service(d);
        perform_io(d);
        if (d->xfer_state != 1) return;
        if (left < kPollUs) {
            abort_sequence(d);
            return;
        }
        busywait_us(kPollUs);
        left -= kPollUs;
    }
}

// One transfer whose context is not the whole message, that is, a piece of a message spread over
// several calls.
bool is_single(const I2cSequence &s) {
    return s.uNumTransfers == 1 && s.pTransfer[0].eTranCtxt != I2C_CTX_WHOLE;
}

// Holds everything between claiming the engine and the final result. The caller must own both the
// device lock and the engine, and s must stay valid until the return because d->seq points to it.
uint32_t run_on_engine(I2cDev *d, const I2cSequence *s, const I2cClntCfg *cfg, bool switched) {
    if (!d->hw_ready) {
        const uint32_t r = hw_init(d);
        if (r != 0) return r;
    } else if (switched) {
        // SPI ran on the engine since: its mini-core, word size and modes
        // are in the registers.
        reset_and_configure(d);
    }
    if (cfg != nullptr) d->cfg = *cfg;
    if (d->cfg.uByteTransferTimeoutUs == 0) d->cfg.uByteTransferTimeoutUs = kDefaultTimeoutUs;
    // The bus is expected to be free here. If it is not, one bus clear is tried, and the transfer
    // is refused if the bus is still active a byte timeout later.
    if (zvup_i2c_status(d->base) & ZVUP_I2C_ST_BUS_ACTIVE) {
        zvup_i2c_bus_clear(d->base);
        busywait_us(d->cfg.uByteTransferTimeoutUs);
        configure(d);
        if (zvup_i2c_status(d->base) & ZVUP_I2C_ST_BUS_ACTIVE) return I2CDEV_ERR_BUS_BUSY;
    }
    d->seq = s;
    d->result = d->written = d->read = 0;
    d->hs = d->cfg.uBusFreqKhz >= kHsFromKhz;
    d->single = is_single(*s);
    const uint8_t ctx = s->uNumTransfers != 0 ? s->pTransfer[0].eTranCtxt : 0;
    d->no_stop = d->single && (ctx == I2C_CTX_START || ctx == I2C_CTX_CONTINUE);
    d->xfer_state = 1;
    out_init(d->out, s, d->hs);
    in_init(d->in, s);
    totals(*s, d->hs, &d->out_total, &d->in_total);
    // 64 bits: bytes times microseconds per byte.
    const uint64_t timeout = uint64_t(d->out_total + d->in_total) * d->cfg.uByteTransferTimeoutUs;
    d->timeout_us = timeout > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(timeout);
    if (!d->single) {
        const uint32_t r = set_state(d, ZVUP_STATE_RESET);
        if (r != 0) {
            reset_and_configure(d);
            return r;
        }
    }
    d->wi = d->ri = 0;
    d->acc_err = d->acc_op = d->acc_status = d->out_counter = d->in_counter = 0;
    d->out_words = d->in_words = d->in_allowed = 0;
    if (d->single) {
        d->out_mode = d->in_mode = ZVUP_MODE_BLOCK;
    } else {
        // Bytes are rounded up to words: with a 16-word FIFO, 61 bytes take 16 words and fit,
        // while 65 bytes take 17 and need block mode. Single transfers use block mode whatever
        // their size.
        d->out_mode = (d->out_total + 3) / 4 <= d->geo.out_fifo_words ? ZVUP_MODE_FIFO : ZVUP_MODE_BLOCK;
        d->in_mode = (d->in_total + 3) / 4 <= d->geo.in_fifo_words ? ZVUP_MODE_FIFO : ZVUP_MODE_BLOCK;
    }
    // In FIFO mode the whole FIFO may be filled at once. In block mode nothing may be written
    // until the engine asks for the first block.
    d->out_allowed = d->out_mode == ZVUP_MODE_FIFO ? d->geo.out_fifo_words : 0;
    zvup_set_io_modes(d->base, d->out_mode, d->in_mode, 1, 1, 0);
    zvup_set_output_count(d->base, d->out_mode, d->out_total, d->single);
    zvup_set_input_count(d->base, d->in_mode, d->in_total, d->single);
    zvup_set_op_mask(d->base, 0);
    uint32_t base_div = 0, hs_div = 0;
    const uint32_t clk = clock_divider(d->input_khz, d->cfg.uBusFreqKhz, &base_div, &hs_div);
    if (clk != 0) {
        reset_and_configure(d);
        set_state(d, ZVUP_STATE_RESET);
        d->xfer_state = 0;
        return clk;
    }
    zvup_i2c_set_clock(d->base, base_div, hs_div, d->cfg.uCoreCfg1, d->cfg.uCoreCfg2);
    const uint32_t r = set_state(d, ZVUP_STATE_RUN);
    if (r != 0) {
        d->xfer_state = 4;
        reset_and_configure(d);
        return r;
    }
    perform_io(d);
    wait_for_completion(d);
    d->xfer_state = 0;
    return d->result;
}

// The engine is I2C's for the sequence, and stays so while the sequence
// left the bus held for the next one.
uint32_t run(I2cDev *d, const I2cSequence *s, const I2cClntCfg *cfg) {
    // Without full power the clocks are off, so this is checked before the engine's registers are
    // touched.
    if (d->power != kPowerFull) return I2CDEV_ERR_POWER_STATE;
    int switched = 0;
    if (zvup_engine_take(d->base, ZVUP_MINI_CORE_I2C, &switched) != 0) return I2CDEV_ERR_ENGINE_BUSY;
    const uint32_t r = run_on_engine(d, s, cfg, switched != 0);
    // Only a successful transfer without a stop keeps the engine. A failed one gives it back even
    // if no stop was due.
    if (r != 0 || !d->no_stop) zvup_engine_give(d->base, ZVUP_MINI_CORE_I2C);
    return r;
}

uint32_t one(I2cDev *d, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count, uint8_t dir) {
    if (d == nullptr) return I2CDEV_ERR_NULL_DEVICE;
    if (t == nullptr) return I2CDEV_ERR_NULL_TRANSFER;
    if (count == nullptr) return I2CDEV_ERR_NULL_COUNT;
    if (t->eTranDirection != dir) return I2CDEV_ERR_DIRECTION;
    zvrt::MutexGuard g(d->lock.get());
    // Works on a copy of the descriptor on this stack frame. That is enough because run is
    // synchronous, but d->one and d->seq must not be followed after this function returns.
    I2cTransfer copy = *t;
    d->one = I2cSequence{&copy, 1};
    const uint32_t r = run(d, &d->one, cfg);
    *count = dir == I2C_READ_TRANSFER ? d->read : d->written;
    return r;
}

// ---- platform ----

bool prop(dal_prop_handle *h, const char *name, dal_prop_value *v) {
    return dal_sys_get_property_value(h, name, 0, v) == 0;
}

// Reads the device's properties, maps the registers and sets the input clock rate, without
// enabling a clock. On failure d->clock may already be attached, and I2CDEV_Init detaches it.
uint32_t platform_init(I2cDev *d) {
    dal_prop_handle props{};
    if (dal_sys_get_property_handle(d->id, &props) != 0) return I2CDEV_ERR_NO_PROPERTIES;
    dal_prop_value v{};
    if (!prop(&props, "SW_USE_POLLING_MODE", &v)) return I2CDEV_ERR_PROPERTY;
    // Only reported through I2CDEV_UsesInterrupt; the transfer path here polls in either case.
    d->interrupt_mode = v.val.number != 1;
    dal_prop_value app{}, hclk{}, khz{}, offset{};
    if (!prop(&props, "CHIP_APP_CLK_NAME", &app) || !prop(&props, "CHIP_HCLK_NAME", &hclk) ||
        !prop(&props, "CHIP_APP_CLK_FREQ_KHZ", &khz) || !prop(&props, "CHIP_BLOCK_OFFSET", &offset))
        return I2CDEV_ERR_PROPERTY;
    d->input_khz = khz.val.number;
    {
        zvrt::MutexGuard g(g_eng.mu.get());
        // The region is shared by the devices and mapped once, by the first to get here. A failed
        // mapping leaves the base at 0, so the next device tries again.
        if (g_eng.periph_base == 0) {
            dal_prop_value region{};
            if (!prop(&props, "CHIP_PERIPH_SS_BASE_NAME", &region)) return I2CDEV_ERR_PROPERTY;
            dal_device_handle hwio = nullptr;
            if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) return I2CDEV_ERR_HWIO_ATTACH;
            uint32_t mapped = 0;
            const dal_result r = hwio_map_named_region(hwio, region.val.string, &mapped);
            dal_device_detach(hwio);
            if (r != DAL_SUCCESS) return I2CDEV_ERR_MAP;
            g_eng.periph_base = mapped;
        }
        d->base = g_eng.periph_base + offset.val.number;
    }
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &d->clock) != DAL_SUCCESS) return I2CDEV_ERR_CLOCK_ATTACH;
    if (Clock_GetClockId(d->clock, app.val.string, &d->app_clock) != DAL_SUCCESS) return I2CDEV_ERR_APP_CLOCK_ID;
    if (Clock_GetClockId(d->clock, hclk.val.string, &d->bus_clock) != DAL_SUCCESS) return I2CDEV_ERR_BUS_CLOCK_ID;
    uint32_t got = 0;
    if (Clock_SetClockFrequency(d->clock, d->app_clock, d->input_khz * 1000u, 0, &got) != DAL_SUCCESS)
        return I2CDEV_ERR_INPUT_CLOCK;
    return 0;
}

I2cDev *find(dal_device_id id) {
    zvrt::MutexGuard g(g_eng.mu.get());
    for (I2cDev *d = g_eng.list; d != nullptr; d = d->next) {
        if (d->id == id) return d;
    }
    return nullptr;
}

}  // namespace

uint32_t I2CDEV_Init(dal_device_id id, I2cDev **out) {
    // Creation runs under the driver framework's lock (the device's Init),
    // so two creators of one id never race.
    if ((*out = find(id)) != nullptr) return 0;
    auto *d = static_cast<I2cDev *>(sys_calloc(1, sizeof(I2cDev)));
    if (d == nullptr) return I2CDRV_ERR_NO_MEMORY;
    d->id = id;
    d->cfg = I2cClntCfg{kDefaultKhz, kDefaultTimeoutUs, 0, 0};
    const uint32_t r = platform_init(d);
    if (r != 0) {
        if (d->clock != nullptr) dal_device_detach(d->clock);
        sys_free(d);
        return r;
    }
    // Linked only after platform_init has succeeded, so find cannot return a half-built device.
    zvrt::MutexGuard g(g_eng.mu.get());
    d->next = g_eng.list;
    g_eng.list = d;
    *out = d;
    return 0;
}

// Clears the list and the mapped base, so the next I2CDEV_Init builds a new device and maps the
// region again. The device records are only unlinked, not freed.
void I2CDEV_Forget() {
    g_eng = Engines{};
    zvup_engine_forget();
}

uint32_t I2CDEV_Read(I2cDev *dev, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count) {
    return one(dev, t, cfg, count, I2C_READ_TRANSFER);
}

uint32_t I2CDEV_Write(I2cDev *dev, const I2cTransfer *t, const I2cClntCfg *cfg, uint32_t *count) {
    return one(dev, t, cfg, count, I2C_WRITE_TRANSFER);
}

uint32_t I2CDEV_BatchTransfer(I2cDev *dev, const I2cSequence *s, const I2cClntCfg *cfg, I2cIoRes *res) {
    if (dev == nullptr) return I2CDEV_ERR_NULL_DEVICE;
    if (s == nullptr || (s->uNumTransfers != 0 && s->pTransfer == nullptr)) return I2CDEV_ERR_NULL_SEQUENCE;
    if (res == nullptr) return I2CDEV_ERR_NULL_COUNT;
    zvrt::MutexGuard g(dev->lock.get());
    // An empty sequence succeeds with zero counts and never reaches the engine, so it needs
    // neither full power nor a transfer array.
    const uint32_t r = s->uNumTransfers == 0 ? 0 : run(dev, s, cfg);
    *res = I2cIoRes{r, s->uNumTransfers == 0 ? 0 : dev->written, s->uNumTransfers == 0 ? 0 : dev->read};
    return r;
}

// Drives the two clocks only on a change into or out of full power. States 0 and 1 differ just in
// the value stored, and asking for the present state changes no clock.
uint32_t I2CDEV_SetPowerState(I2cDev *dev, uint32_t state) {
    if (dev == nullptr) return I2CDEV_ERR_NULL_DEVICE;
    zvrt::MutexGuard g(dev->lock.get());
    if (state == kPowerFull) {
        if (dev->power == kPowerFull) return 0;
        if (Clock_EnableClock(dev->clock, dev->app_clock) != DAL_SUCCESS) return I2CDEV_ERR_APP_CLOCK_ON;
        if (Clock_EnableClock(dev->clock, dev->bus_clock) != DAL_SUCCESS) {
            // Undoes the first clock, so that a failed power-up leaves both off and the stored
            // state as it was.
            Clock_DisableClock(dev->clock, dev->app_clock);
            return I2CDEV_ERR_BUS_CLOCK_ON;
        }
    } else if (state == 0 || state == 1) {
        if (dev->power == kPowerFull) {
            if (Clock_DisableClock(dev->clock, dev->app_clock) != DAL_SUCCESS) return I2CDEV_ERR_APP_CLOCK_OFF;
            if (Clock_DisableClock(dev->clock, dev->bus_clock) != DAL_SUCCESS) return I2CDEV_ERR_BUS_CLOCK_OFF;
        }
    } else {
        return I2CDEV_ERR_BAD_POWER_STATE;
    }
    dev->power = state;
    return 0;
}

uint32_t I2CDEV_GetPowerState(I2cDev *dev, uint32_t *state) {
    if (dev == nullptr) return I2CDEV_ERR_NULL_DEVICE;
    if (state == nullptr) return I2CDEV_ERR_NULL_COUNT;
    *state = dev->power;
    return 0;
}

// Command 1 resets and reconfigures the engine; other commands are accepted and do nothing.
// Whether another protocol used the engine before does not matter, since it is configured afresh
// in any case.
uint32_t I2CDEV_SendCmd(I2cDev *dev, uint32_t cmd) {
    if (dev == nullptr) return I2CDEV_ERR_NULL_DEVICE;
    if (cmd != 1) return 0;
    zvrt::MutexGuard g(dev->lock.get());
    if (zvup_engine_take(dev->base, ZVUP_MINI_CORE_I2C, nullptr) != 0) return I2CDEV_ERR_ENGINE_BUSY;
    const uint32_t r = reset_core(dev);
    configure(dev);
    zvup_engine_give(dev->base, ZVUP_MINI_CORE_I2C);
    return r;
}

bool I2CDEV_UsesInterrupt(const I2cDev *dev) { return dev != nullptr && dev->interrupt_mode; }

uint32_t i2c_dev_test::divider(uint32_t input_khz, uint32_t bus_khz, uint32_t *base_div, uint32_t *hs_div) {
    return clock_divider(input_khz, bus_khz, base_div, hs_div);
}

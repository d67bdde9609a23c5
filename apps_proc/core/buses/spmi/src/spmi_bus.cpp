// The SPMI bus core over the PMIC arbiter.
#include "spmi_bus.h"

#include "spmi_device.h"
#include "spmi_internal.h"

#include <stdio.h>
#include <string.h>

#include "busywait.h"
#include "clock_driver.h"
#include "dal.h"
#include "devcfg.h"
#include "hw_io.h"
#include "hwio.h"
#include "intc.h"
#include "memheap.h"
#include "time_svc.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Channel numbers run from 0 to 511, which is also all that the 9-bit link in a chan entry can
// hold, so 512 can stand for an empty peripheral without matching a real channel.
constexpr uint32_t kNoChannel = 512;
// Slaves read from the mapping registers are 4 bits wide (0..15), so 31 in the 5-bit slave field
// of a chan entry never matches a look-up.
constexpr uint16_t kFreeSlave = 31;
// A chan entry holds the slave in bits 0..4, the next channel in bits 5..13 and this end mark in
// bit 14. Slave 2 linked on to channel 7 is 2 | 7 << 5 = 0xE2; slave 2 at the end of its chain is
// 0x4002.
constexpr uint16_t kEndBit = 1u << 14;
// Polls of one piece, each followed by a 1 us wait, so a silent arbiter costs about 400 us or
// more, spent under the lock that transaction holds.
constexpr uint32_t kPolls = 400;
constexpr uint32_t kPiece = 8;
constexpr uint32_t kOpWrite = 0, kOpRead = 1;

// Arbiter registers.
constexpr uint32_t kArbStatus = 0xA028, kArbDebug0 = 0xA02C, kArbDebug1 = 0xB000;
constexpr uint32_t kOwnership = 0xA700, kMapping = 0xF800;
constexpr uint32_t kWriteSide = 0x400000, kReadSide = 0xC00000, kChannelStride = 0x8000, kOwnerStride = 0x1000;
constexpr uint32_t kCmd = 0x0, kConfig = 0x4, kStatus = 0x8, kWData0 = 0x10, kRData0 = 0x18;
constexpr uint32_t kIrqBase = 0x1800000, kIrqStride = 0x1000, kIrqEnable = 0x0, kIrqStatus = 0x4, kIrqClear = 0x8;
constexpr uint32_t kPendingBase = 0x1900000, kPendingOwnerStride = 0x1000;
constexpr uint32_t kStDone = 1, kStFailed = 2, kStDropped = 4, kStDenied = 8;

constexpr uint32_t kTransactions = 10, kFailures = 5, kIrqRecords = 10;

// One registration in a channel's list. A null isr marks the node as free for reuse; nodes stay
// linked until SpmiBus_DeInit, so bus_isr can follow next without meeting freed memory.
struct Handler {
    Handler *next;
    spmi_isr isr;
    void *ctx;
    uint8_t bus;
    uint16_t channel;
    uint8_t mask;
    uint16_t token;
};

// periph_map gives the first channel of a peripheral number, and chan links on to the channels
// that serve the same peripheral on other slaves.
struct Bus {
    uint32_t base;
    uint16_t periph_map[256];
    uint16_t chan[SPMI_MAX_CHANNELS];
    Handler **handlers;   // one list per channel
    ClockIdType ser_clk, bus_clk;
    bool ser_known, bus_known;
};

// state is 0 for a slot not yet used, 1 while the transfer runs and 2 once its result is filled
// in. first keeps the first data byte, which for a successful read is the byte that came back.
struct Transaction {
    uint32_t cmd, slave, address, length, result, attempts, state;
    uint64_t start, duration;
    uint8_t first;
};
struct Failure {
    Transaction t;
    uint32_t arb[3];
};
struct IrqRecord {
    uint32_t bus, channel, status;
    uint64_t time;
};

// All state of the core, in the single instance g. Assigning Core{} brings back the state before
// initialisation, so a new member needs a default that means "not set up".
struct Core {
    bool initialised, interrupts, clock_checks;
    uint32_t owner;
    const spmi_devices_table *table;
    Bus buses[SPMI_MAX_BUSES];
    uint16_t tokens;
    Transaction ring[kTransactions];
    uint32_t ring_next;
    uint32_t counters[SPMI_RESULTS];
    Failure failures[kFailures];
    uint32_t failure_next, failure_count;
    IrqRecord irqs[kIrqRecords];
    uint32_t irq_next;
    bool overwritten;
    ulog_handle log;
    bool log_tried;
    dal_device_handle clock;
    dal_device_handle intc;
};
Core g;

// The "Spmi Log" is made by its first message (a failure). Its lock is the
// OS's: a message in an interrupt is left out (the failure records keep it).
void log(const char *fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0, uint32_t e = 0,
         uint32_t f = 0) {
    if (zvrt_in_interrupt_context()) return;
    if (g.log == nullptr && !g.log_tried) {
        // Set before the attempt, so a log that can't be created is tried once and not again on
        // each later message.
        g.log_tried = true;
        if (ulog_core_log_create(&g.log, "Spmi Log", 2048, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS)
            ulog_core_set_header(g.log, "Content-Type: text/tagged-log-1.0;");
        else
            g.log = nullptr;
    }
    if (g.log != nullptr) ulog_realtime_printf(g.log, 6, fmt, a, b, c, d, e, f);
}

uint64_t now() { return timetick_get_counter64(); }

uint32_t rd(const Bus &b, uint32_t off) { return in_dword(b.base + off); }
void wr(const Bus &b, uint32_t off, uint32_t v) { out_dword(b.base + off, v); }

// Each channel has a 0x8000 block on either side, with one 0x1000 page per owner. On the write
// side, channel 3 and owner 2 give 0x400000 + 0x18000 + 0x2000 = 0x41A000.
uint32_t side(uint32_t base, uint32_t c, uint32_t e) { return base + kChannelStride * c + kOwnerStride * e; }

const spmi_bus_record &record(uint32_t bus) { return g.table->buses[bus]; }

// Rebuilds the look-up of one bus from the arbiter's mapping registers. It needs the bus's base to
// be mapped and both tables to be cleared first, since an entry left from before would be taken
// for part of a chain.
void build_tables(uint32_t n) {
    Bus &b = g.buses[n];
    const spmi_bus_record &r = record(n);
    for (uint16_t &p : b.periph_map) p = kNoChannel;
    for (uint16_t &c : b.chan) c = kFreeSlave | kEndBit;
    const uint32_t channels = r.geometry->channels < SPMI_MAX_CHANNELS ? r.geometry->channels : SPMI_MAX_CHANNELS;
    for (uint32_t c = 0; c < channels; ++c) {
        // A skipped channel keeps its free entry and joins no chain, so find_channel can't return
        // it.
        if (r.reserve != 0 && c == r.reserved_channel) continue;
        // The mapping word carries the slave in bits 16..19 and the peripheral in bits 8..15:
        // 0x00020800 is slave 2, peripheral 0x08.
        const uint32_t m = rd(b, kMapping + 4 * c);
        const uint16_t slave = (m >> 16) & 0xFu, periph = (m >> 8) & 0xFFu;
        if (b.periph_map[periph] == kNoChannel) {
            b.periph_map[periph] = uint16_t(c);
            b.chan[c] = uint16_t(slave | kEndBit);
            continue;
        }
        // Along the peripheral's chain: a slave already there keeps its
        // channel, a new one is appended.
        uint32_t cur = b.periph_map[periph];
        // The hop count bounds the walk to the size of the table, so even a chain that looped
        // could not hang it.
        for (uint32_t hops = 0; hops < SPMI_MAX_CHANNELS; ++hops) {
            const uint16_t e = b.chan[cur];
            if ((e & 0x1Fu) == slave) break;
            if (e & kEndBit) {
                // The old tail loses its end mark and gains the link. With slave 0 on channel 5
                // and slave 1 arriving on channel 9, chan[5] goes from 0x4000 to 0x120 and chan[9]
                // becomes 0x4001.
                b.chan[cur] = uint16_t((e & 0x1Fu) | (c << 5));
                b.chan[c] = uint16_t(slave | kEndBit);
                break;
            }
            cur = (e >> 5) & 0x1FFu;
        }
    }
}

// The channel of (slave, peripheral), or SPMI_NO_CHANNEL.
uint32_t find_channel(const Bus &b, uint32_t slave, uint32_t periph, uint32_t *out) {
    uint32_t c = b.periph_map[periph & 0xFFu];
    for (uint32_t hops = 0; c != kNoChannel && hops < SPMI_MAX_CHANNELS; ++hops) {
        const uint16_t e = b.chan[c];
        // The bus bits of a slave id are masked off here, so callers may pass the full id; the bus
        // was already chosen through b.
        if ((e & 0x1Fu) == (slave & 0xFu)) {
            *out = c;
            return SPMI_SUCCESS;
        }
        if (e & kEndBit) break;
        c = (e >> 5) & 0x1FFu;
    }
    return SPMI_NO_CHANNEL;
}

// Moves the data in pieces of up to 8 bytes through one channel and stops at the first piece that
// fails. done grows after each completed piece and is not reset here, so the caller must start it
// at 0.
uint32_t execute(const Bus &b, uint32_t c, uint32_t op, uint32_t address, uint8_t *data, uint32_t length,
                 uint32_t *done) {
    // Tested before the opcode, so a command without data ends here and never touches a register.
    if (data == nullptr || length == 0) return SPMI_NO_DATA;
    if (op != kOpWrite && op != kOpRead) return SPMI_NOT_SUPPORTED;
    const uint32_t s = side(op == kOpRead ? kReadSide : kWriteSide, c, g.owner);
    for (uint32_t at = 0; at < length; at += kPiece) {
        const uint32_t n = length - at < kPiece ? length - at : kPiece;
        // The channel must show its previous command as done before a new one is written to it;
        // otherwise the two would overlap.
        if ((rd(b, s + kStatus) & kStDone) == 0) return SPMI_BUS_BUSY;
        if (op == kOpWrite) {
            uint32_t w[2] = {0, 0};
            // Bytes are packed lowest first: 01 02 03 04 05 become the words 0x04030201 and
            // 0x00000005. Reads are unpacked in the same order.
            for (uint32_t k = 0; k < n; ++k) w[k / 4] |= uint32_t(data[at + k]) << (8 * (k % 4));
            wr(b, s + kWData0, w[0]);
            wr(b, s + kWData0 + 4, w[1]);
        }
        // The command carries just the register offset; the peripheral and slave are implied by
        // the channel found for them.
        const uint32_t offset = (address + at) & 0xFFu;
        // The opcode sits from bit 27, the offset from bit 4 and the byte count less one in the
        // low bits. Eight bytes at offset 0x40 give 0x407 for a write and 0x08000407 for a read.
        // For a write the data words are already loaded at this point.
        wr(b, s + kCmd, (op << 27) | (offset << 4) | (n - 1));
        uint32_t st = 0;
        for (uint32_t p = 0; p < kPolls; ++p) {
            st = rd(b, s + kStatus);
            if (st & (kStDone | kStDenied)) break;
            busywait_us(1);
        }
        // Denied is tested first because the loop also ends on it without the done bit, which
        // would otherwise be reported as a timeout.
        if (st & kStDenied) return SPMI_DENIED;
        // Without done the polls have run out; bit 0 of the arbiter's status tells a stuck arbiter
        // from a plain timeout.
        if ((st & kStDone) == 0) return (rd(b, kArbStatus) & 1u) ? SPMI_ARBITER_STUCK : SPMI_TIMEOUT;
        // Done means finished, not successful, so the failed and dropped bits still have to be
        // looked at before data is taken.
        if (st & kStFailed) return SPMI_FAILED;
        if (st & kStDropped) return SPMI_DROPPED;
        if (op == kOpRead) {
            const uint32_t w[2] = {rd(b, s + kRData0), rd(b, s + kRData0 + 4)};
            for (uint32_t k = 0; k < n; ++k) data[at + k] = uint8_t(w[k / 4] >> (8 * (k % 4)));
        }
        *done += n;
    }
    return SPMI_SUCCESS;
}

// Answers false just when the clock driver says the clock is off. If the driver, the clock id or
// the query is not available it answers true, so that the transaction's own result is kept.
bool clock_on(Bus &b, bool serial) {
    // The bus number is recovered from the position in g.buses, so b must be an element of that
    // array and not a copy.
    const spmi_bus_resources &r = *record(uint32_t(&b - g.buses)).resources;
    if (g.clock == nullptr && dal_device_attach(DAL_DEVICE_ID_CLOCK, &g.clock) != DAL_SUCCESS) return true;
    bool &known = serial ? b.ser_known : b.bus_known;
    ClockIdType &id = serial ? b.ser_clk : b.bus_clk;
    if (!known) {
        if (Clock_GetClockId(g.clock, serial ? r.serial_clock : r.bus_clock, &id) != DAL_SUCCESS) return true;
        known = true;
    }
    uint32_t on = 1;
    return Clock_IsClockOn(g.clock, id, &on) != DAL_SUCCESS || on != 0;
}

bool ensure_up();

// The common path of reads, writes and commands. The look-up, the claim of a ring slot and the
// transfer run under one lock; the clock checks run between locks, as they may attach a driver; a
// second lock then completes the record, counts the result and keeps a failure.
uint32_t transaction(uint32_t cmd, uint32_t slave_id, uint32_t address, uint8_t *data, uint32_t length,
                     uint32_t *count) {
    if (count != nullptr) *count = 0;
    if (!ensure_up()) return SPMI_NOT_INITIALISED;
    // The shift is not masked, so an id above 0xFF gives a bus number of 16 or more and is refused
    // below. Id 0x12 is slave 2 on bus 1.
    const uint32_t n = slave_id >> 4;
    if (n >= g.table->bus_count) return SPMI_INVALID_BUS;
    Bus &b = g.buses[n];
    uint32_t index, result, done = 0;
    {
        zvrt::IntLock lock;
        // A peripheral without a channel of ours is a look-up in our own
        // table, not a transfer: the PMIC drivers' discovery asks for every
        // peripheral number, so it is counted but kept out of the records.
        uint32_t c = 0;
        result = find_channel(b, slave_id, address >> 8, &c);
        if (result != SPMI_SUCCESS) {
            ++g.counters[result];
            return result;
        }
        index = g.ring_next;
        g.ring_next = (g.ring_next + 1) % kTransactions;
        g.ring[index] = Transaction{cmd, slave_id, address, length, 0, 1, 1, now(), 0, 0};
        result = execute(b, c, cmd, address, data, length, &done);
    }
    // Results that were decided before any register access say nothing about the clocks, so they
    // are left as they are.
    if (result != SPMI_SUCCESS && result != SPMI_NO_CHANNEL && result != SPMI_NO_DATA &&
        result != SPMI_NOT_SUPPORTED && g.clock_checks && !zvrt_in_interrupt_context()) {
        // The bus clock is asked first, so with both clocks off the result is SPMI_BUS_CLOCK_OFF.
        if (!clock_on(b, false))
            result = SPMI_BUS_CLOCK_OFF;
        else if (!clock_on(b, true))
            result = SPMI_SERIAL_CLOCK_OFF;
    }
    {
        zvrt::IntLock lock;
        Transaction &t = g.ring[index];
        // The lock was released in between, so ten newer transactions may have gone round the ring
        // and taken this slot. The record is completed just if it still looks like this one.
        if (t.state == 1 && t.slave == slave_id && t.address == address) {
            t.state = 2;
            t.result = result;
            t.duration = now() - t.start;
            t.first = data != nullptr && length != 0 ? data[0] : 0;
        } else {
            g.overwritten = true;
        }
        ++g.counters[result < SPMI_RESULTS ? result : SPMI_RESULTS - 1];
        if (result != SPMI_SUCCESS) {
            Failure &f = g.failures[g.failure_next];
            g.failure_next = (g.failure_next + 1) % kFailures;
            ++g.failure_count;
            f.t = g.ring[index];
            f.t.result = result;
            f.arb[0] = rd(b, kArbDebug1);
            f.arb[1] = rd(b, kArbDebug0);
            f.arb[2] = rd(b, kArbStatus);
        }
    }
    // Set on failure too: if the third piece of a 20-byte read fails, the caller sees 16 bytes,
    // and those are valid in its buffer.
    if (count != nullptr) *count = done;
    if (result != SPMI_SUCCESS) {
        log("SPMI Warn: cmd: %d / vsid: 0x%02x / addr: 0x%04x / len: %d / rslt: %d / tries: %d", cmd, slave_id, address,
            length, result, 1);
        if (result == SPMI_TIMEOUT) log("SPMI Fatal: Timeout while executing SPMI transaction");
        if (result == SPMI_BUS_BUSY) log("SPMI Fatal: SPMI bus busy");
    }
    return result;
}

// Switches the interrupt of one channel, for both registration and removal. b must be an element
// of g.buses, as the bus number is taken from its position there.
void set_irq_enable(Bus &b, uint32_t c, bool on, uint32_t *result) {
    const spmi_bus_record &r = record(uint32_t(&b - g.buses));
    if (c >= r.geometry->channels) {
        *result = SPMI_CHANNEL_RANGE;
        return;
    }
    // The low three bits of the ownership register name the owner; a channel that belongs to
    // another one is left untouched.
    if ((rd(b, kOwnership + 4 * c) & 7u) != g.owner) {
        *result = SPMI_OTHER_OWNER;
        return;
    }
    wr(b, kIrqBase + kIrqStride * c + kIrqEnable, on ? 1u : 0u);
    *result = SPMI_SUCCESS;
}

// The interrupt service routine of one bus, whose number travels in ctx as set by SpmiBus_Init. It
// walks the pending words of this owner, clears each channel's status and then calls the matching
// handlers.
void bus_isr(void *ctx) {
    const uint32_t n = uint32_t(uintptr_t(ctx));
    Bus &b = g.buses[n];
    const spmi_bus_record &r = record(n);
    for (uint32_t i = 0; i < r.geometry->irq_words; ++i) {
        uint32_t pending = rd(b, kPendingBase + kPendingOwnerStride * g.owner + 4 * i);
        while (pending != 0) {
            const uint32_t j = uint32_t(__builtin_ctz(pending));
            // Drops the lowest set bit, the one just found: 0x14 becomes 0x10, then 0.
            pending &= pending - 1;
            // Each pending word covers 32 channels, so bit 5 of word 2 is channel 69.
            const uint32_t c = 32 * i + j;
            if (c >= r.geometry->channels) {
                log("SPMI Error: ISR - Invalid channel: %d", c);
                return;
            }
            const uint32_t status = rd(b, kIrqBase + kIrqStride * c + kIrqStatus) & 0xFFu;
            // Cleared before the handlers run, and just the bits that were read, so an event
            // raised meanwhile is not wiped out and stays pending for a later pass.
            wr(b, kIrqBase + kIrqStride * c + kIrqClear, status);
            const uint64_t t = now();
            g.irqs[g.irq_next] = IrqRecord{n, c, status, t};
            g.irq_next = (g.irq_next + 1) % kIrqRecords;
            // The lists may still be null: SpmiBus_Init registers this routine before it allocates
            // them. Such an early interrupt is cleared and recorded, with no handler called.
            for (Handler *h = b.handlers != nullptr ? b.handlers[c] : nullptr; h != nullptr; h = h->next) {
                // A handler sees only the bits it asked for: mask 0x03 with status 0x06 gives it
                // 0x02.
                if (h->isr != nullptr && (h->mask & status) != 0) h->isr(h->ctx, status & h->mask);
            }
        }
    }
}

// Attaching the device runs its Init, which sets the core up, so the answer is taken from
// g.initialised and not from the attach alone. The live check makes the core attach again after
// the driver framework was started afresh.
bool ensure_up() {
    if (g.initialised && spmi_device_live()) return true;
    // Never from an interrupt: attaching takes the framework's lock. The
    // core keeps its handle (one client of the device) for good.
    if (zvrt_in_interrupt_context()) return false;
    dal_device_handle h = nullptr;
    if (dal_string_device_attach(SPMI_DEVICE_NAME, &h) != DAL_SUCCESS) return false;
    return g.initialised;
}

}  // namespace

// Information alone does not make the log: it goes in once a failure has.
void spmi_log(const char *fmt, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (g.log == nullptr && strncmp(fmt, "SPMI Info", 9) == 0) return;
    log(fmt, a, b, c, d);
}

// Clears the state without detaching handles or freeing handler lists; SpmiBus_DeInit is the
// orderly way down.
void spmi_bus_forget() { g = Core{}; }

extern "C" {

// Brings the core up in the order the steps depend on: configuration, register mapping, channel
// tables, clocks, interrupts, handler lists. Missing clocks or interrupts don't stop it; a missing
// configuration, mapping or handler list does.
uint32_t SpmiBus_Init(void) {
    if (g.initialised) {
        for (uint32_t n = 0; n < g.table->bus_count; ++n) build_tables(n);
        return SPMI_SUCCESS;
    }
    dal_prop_handle props{};
    dal_prop_value table{}, owner{};
    if (dal_sys_get_property_handle_str(SPMI_DEVICE_NAME, &props) != 0 ||
        dal_sys_get_property_value(&props, "spmi_devices", 0, &table) != 0 ||
        dal_sys_get_property_value(&props, "owner", 0, &owner) != 0) {
        log("SPMI Error: Unable to get SPMI property handle");
        return SPMI_CONFIG_FAILURE;
    }
    g.table = static_cast<const spmi_devices_table *>(table.val.structure);
    g.owner = owner.val.number;
    // The count must fit the fixed g.buses array, which the later loops index without a further
    // check.
    if (g.table == nullptr || g.table->bus_count == 0 || g.table->bus_count > SPMI_MAX_BUSES)
        return SPMI_CONFIG_FAILURE;
    dal_device_handle hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) return SPMI_CONFIG_FAILURE;
    for (uint32_t n = 0; n < g.table->bus_count; ++n) {
        if (hwio_map_named_region(hwio, record(n).resources->region, &g.buses[n].base) != DAL_SUCCESS) {
            dal_device_detach(hwio);
            return SPMI_CONFIG_FAILURE;
        }
    }
    // The handle was needed just for the mapping; the bases stay in g.buses.
    dal_device_detach(hwio);
    for (uint32_t n = 0; n < g.table->bus_count; ++n) build_tables(n);
    // The bus runs on its two clocks: this core keeps them on.
    if (g.clock != nullptr || dal_device_attach(DAL_DEVICE_ID_CLOCK, &g.clock) == DAL_SUCCESS) {
        for (uint32_t n = 0; n < g.table->bus_count; ++n) {
            Bus &b = g.buses[n];
            const spmi_bus_resources &r = *record(n).resources;
            b.ser_known = Clock_GetClockId(g.clock, r.serial_clock, &b.ser_clk) == DAL_SUCCESS;
            b.bus_known = Clock_GetClockId(g.clock, r.bus_clock, &b.bus_clk) == DAL_SUCCESS;
            if (b.ser_known) Clock_EnableClock(g.clock, b.ser_clk);
            if (b.bus_known) Clock_EnableClock(g.clock, b.bus_clk);
        }
    }
    // Without the controller the bus still carries transfers, but g.interrupts stays false and
    // SpmiBus_RegisterIsr answers SPMI_NO_RESOURCES.
    if (g.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS) {
        log("SPMI Error: Could not get handle to interrupt controller.  Result: %d", SPMI_NO_RESOURCES);
    } else {
        for (uint32_t n = 0; n < g.table->bus_count; ++n) {
            const uint32_t irq = record(n).resources->irq;
            if (intc_register_isr(g.intc, irq, bus_isr, reinterpret_cast<void *>(uintptr_t(n)),
                                  INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS) {
                log("SPMI Error: Could not register for interrupt number %d.  Result: %d", irq, SPMI_NO_RESOURCES);
                continue;
            }
            // One bus with a working interrupt is enough to set this, and lists are then allocated
            // for every bus, so registration can index them on any of them.
            g.interrupts = true;
        }
    }
    if (g.interrupts) {
        for (uint32_t n = 0; n < g.table->bus_count; ++n) {
            const uint32_t channels = record(n).geometry->channels;
            // Zeroed memory makes each channel start with an empty list.
            g.buses[n].handlers = static_cast<Handler **>(sys_calloc(channels, sizeof(Handler *)));
            if (g.buses[n].handlers == nullptr) return SPMI_NO_RESOURCES;
        }
    }
    // Set last, so that after any earlier return ensure_up still reports the core as not up.
    g.initialised = true;
    return SPMI_SUCCESS;
}

uint32_t SpmiBus_Open(void) { return ensure_up() ? SPMI_SUCCESS : SPMI_NOT_INITIALISED; }

void SpmiBus_DeInit(void) {
    if (g.intc != nullptr) {
        // The interrupt routines go before the handler lists are freed, since bus_isr walks those
        // lists.
        for (uint32_t n = 0; g.table != nullptr && n < g.table->bus_count; ++n)
            intc_unregister_isr(g.intc, record(n).resources->irq);
        dal_device_detach(g.intc);
    }
    for (uint32_t n = 0; g.table != nullptr && n < g.table->bus_count; ++n) {
        Bus &b = g.buses[n];
        if (b.handlers == nullptr) continue;
        for (uint32_t c = 0; c < record(n).geometry->channels; ++c) {
            for (Handler *h = b.handlers[c]; h != nullptr;) {
                Handler *next = h->next;
                sys_free(h);
                h = next;
            }
        }
        sys_free(b.handlers);
    }
    if (g.clock != nullptr) dal_device_detach(g.clock);
    // This also drops the clock_checks flag, so spmiclkstatus has to run again for the checks to
    // come back.
    g = Core{};
}

uint32_t SpmiBus_ReadLong(uint32_t slave_id, uint32_t address, uint8_t *data, uint32_t length, uint32_t *count) {
    return transaction(kOpRead, slave_id, address, data, length, count);
}

uint32_t SpmiBus_WriteLong(uint32_t slave_id, uint32_t address, const uint8_t *data, uint32_t length) {
    // The cast is sound because execute stores into data for reads alone.
    return transaction(kOpWrite, slave_id, address, const_cast<uint8_t *>(data), length, nullptr);
}

// Reset, sleep, shutdown and wake-up go as opcodes 3..6 on peripheral 0 of
// the slave with no data: none reaches the arbiter.
uint32_t SpmiBus_Command(uint32_t slave_id, uint32_t command) {
    if (command > 3) return SPMI_NOT_SUPPORTED;
    return transaction(command + 3, slave_id, 0, nullptr, 0, nullptr);
}

// Bits outside mask keep what was read: 0xA5 with value 0x3C and mask 0x0F is written as 0xAC. The
// read and the write are two transactions with no lock across them here, so callers that may meet
// on one register must be serialised, as the SPMI device does with its lock. result is set just on
// success.
uint32_t SpmiBus_ReadModifyWriteLongByte(uint32_t slave_id, uint32_t address, uint8_t value, uint8_t mask,
                                         uint8_t *result) {
    uint8_t b = 0;
    uint32_t r = SpmiBus_ReadLong(slave_id, address, &b, 1, nullptr);
    if (r != SPMI_SUCCESS) return r;
    b = uint8_t((b & ~mask) | (value & mask));
    r = SpmiBus_WriteLong(slave_id, address, &b, 1);
    if (r == SPMI_SUCCESS && result != nullptr) *result = b;
    return r;
}

uint32_t SpmiBus_RegisterIsr(uint32_t slave_id, uint32_t periph, uint8_t mask, spmi_isr isr, void *ctx,
                             spmi_isr_handle *out) {
    if (!ensure_up()) return SPMI_NOT_INITIALISED;
    if (!g.interrupts) return SPMI_NO_RESOURCES;
    if (isr == nullptr || mask == 0 || out == nullptr) return SPMI_INVALID_PARAMETER;
    const uint32_t n = slave_id >> 4;
    if (n >= g.table->bus_count) return SPMI_INVALID_BUS;
    Bus &b = g.buses[n];
    uint32_t c = 0;
    const uint32_t found = find_channel(b, slave_id, periph, &c);
    if (found != SPMI_SUCCESS) return found;
    if (c >= record(n).geometry->channels) {
        log("SPMI Warn: Couldn't get channel to set ISR. vSlaveId: %d, periph %d, channel %d", slave_id, periph, c);
        return SPMI_NO_CHANNEL;
    }
    uint32_t result = SPMI_SUCCESS;
    set_irq_enable(b, c, true, &result);
    if (result != SPMI_SUCCESS) return result;
    Handler *h = nullptr;
    // A node blanked by SpmiBus_UnregisterIsr is taken over first, so repeated registration and
    // removal does not make the list grow.
    for (Handler *e = b.handlers[c]; e != nullptr; e = e->next) {
        if (e->isr == nullptr) {
            h = e;
            break;
        }
    }
    if (h == nullptr) {
        h = static_cast<Handler *>(sys_calloc(1, sizeof(Handler)));
        if (h == nullptr) return SPMI_NO_RESOURCES;
        // The allocation stays outside the lock; the new node is zeroed, so its null isr makes
        // bus_isr pass over it until it is filled in below.
        zvrt::IntLock lock;
        Handler **link = &b.handlers[c];
        while (*link != nullptr) link = &(*link)->next;
        *link = h;
    }
    zvrt::IntLock lock;
    h->ctx = ctx;
    h->bus = uint8_t(n);
    h->channel = uint16_t(c);
    h->mask = mask;
    // A fresh token per registration keeps a handle to an earlier use of a recycled node from
    // matching its new user.
    h->token = ++g.tokens;
    h->isr = isr;
    *out = spmi_isr_handle{uint8_t(n), uint8_t(c), h->token};
    return SPMI_SUCCESS;
}

// Takes the bits in mask away from one registration. With 0x07 registered, removing 0x03 leaves
// the handler live for 0x04; removing the rest frees the node for reuse.
uint32_t SpmiBus_UnregisterIsr(const spmi_isr_handle *handle, uint8_t mask) {
    if (!g.initialised) return SPMI_NOT_INITIALISED;
    if (!g.interrupts) return SPMI_NO_RESOURCES;
    if (handle == nullptr || mask == 0) return SPMI_INVALID_PARAMETER;
    if (handle->bus >= g.table->bus_count) {
        log("SPMI Error: Invalid busId: %d", handle->bus);
        return SPMI_INVALID_BUS;
    }
    Bus &b = g.buses[handle->bus];
    if (handle->channel >= record(handle->bus).geometry->channels) {
        log("SPMI Error: Invalid channel: %d", handle->channel);
        return SPMI_NO_CHANNEL;
    }
    bool found = false, live = false;
    {
        zvrt::IntLock lock;
        for (Handler *h = b.handlers[handle->channel]; h != nullptr; h = h->next) {
            if (h->isr != nullptr && h->token == handle->token) {
                found = true;
                h->mask = uint8_t(h->mask & ~mask);
                // The node stays linked, so a handler may remove itself while bus_isr is walking
                // the list.
                if (h->mask == 0) h->isr = nullptr;
            }
            if (h->isr != nullptr) live = true;
        }
    }
    // Other live handlers share the channel's one enable bit, so the interrupt is switched off
    // only when none is left.
    if (live) return found ? SPMI_SUCCESS : SPMI_HANDLER_NOT_FOUND;
    uint32_t result = SPMI_SUCCESS;
    set_irq_enable(b, handle->channel, false, &result);
    return result;
}

uint32_t SpmiBus_ConfigureFetcherChannel(uint32_t periph_address, uint32_t enable, uint32_t *channel) {
    if (!ensure_up()) return SPMI_NOT_INITIALISED;
    // Address 0x1208 is bus 1, slave 2, peripheral 0x08.
    const uint32_t n = (periph_address >> 12) & 0xFFu;
    if (n >= g.table->bus_count) return SPMI_INVALID_BUS;
    const Bus &b = g.buses[n];
    uint32_t c = 0;
    const uint32_t found = find_channel(b, (periph_address >> 8) & 0xFu, periph_address & 0xFFu, &c);
    if (found != SPMI_SUCCESS) return found;
    if (c >= record(n).geometry->channels) return SPMI_NO_CHANNEL;
    // The owner is read from the hardware and not taken from g.owner, so the configuration goes to
    // the page of whoever holds the channel.
    const uint32_t e = rd(b, kOwnership + 4 * c) & 7u;
    const uint32_t at = side(kWriteSide, c, e) + kConfig;
    // Read back first, so the other configuration bits keep their values.
    wr(b, at, enable != 0 ? rd(b, at) | 1u : rd(b, at) & ~1u);
    if (channel != nullptr) *channel = c;
    return SPMI_SUCCESS;
}

void spmiclkstatus(void) { g.clock_checks = true; }

uint32_t spmi_report(char *out, uint32_t size) {
    if (out == nullptr || size == 0) return 0;
    uint32_t n = 0;
    auto put = [&](const char *fmt, auto... a) {
        if (n < size) {
            const int w = snprintf(out + n, size - n, fmt, a...);
            // snprintf returns the full length even when it cut the text, so n is held at size - 1
            // at most. With size 10, n 6 and 8 characters wanted, n becomes 9 and the terminator
            // still fits.
            if (w > 0) n += uint32_t(w) < size - n ? uint32_t(w) : size - n - 1;
        }
    };
    Core snapshot;
    {
        zvrt::IntLock lock;
        // Copied under the lock so that the records agree with each other, while the slow
        // formatting runs outside it.
        snapshot = g;
    }
    put("spmi: %s, owner %u, interrupts %s%s\n", snapshot.initialised ? "initialised" : "not initialised",
        snapshot.owner, snapshot.interrupts ? "on" : "off", snapshot.overwritten ? ", a record was overwritten" : "");
    put("%s", "transactions (oldest first):\n");
    for (uint32_t k = 0; k < kTransactions; ++k) {
        // ring_next is the slot to be overwritten next, hence the oldest record once the ring is
        // full; before that the unused slots come first and are skipped by their state 0.
        const Transaction &t = snapshot.ring[(snapshot.ring_next + k) % kTransactions];
        if (t.state == 0) continue;
        put("  cmd %u slave 0x%02x addr 0x%04x len %u result %u first 0x%02x %s\n", t.cmd, t.slave, t.address, t.length,
            t.result, t.first, t.state == 2 ? "done" : "running");
    }
    put("failures: %u\n", snapshot.failure_count);
    const uint32_t kept = snapshot.failure_count < kFailures ? snapshot.failure_count : kFailures;
    for (uint32_t k = 0; k < kept; ++k) {
        // Steps back from the next free slot by the number kept. After 7 failures failure_next is
        // 2 and all 5 are kept, so the order is 2, 3, 4, 0, 1.
        const Failure &f = snapshot.failures[(snapshot.failure_next + kFailures - kept + k) % kFailures];
        put("  cmd %u slave 0x%02x addr 0x%04x len %u result %u arbiter 0x%08x 0x%08x 0x%08x\n", f.t.cmd, f.t.slave,
            f.t.address, f.t.length, f.t.result, f.arb[0], f.arb[1], f.arb[2]);
    }
    put("%s", "results:");
    for (uint32_t r = 0; r < SPMI_RESULTS; ++r)
        if (snapshot.counters[r] != 0) put(" %u:%u", r, snapshot.counters[r]);
    put("%s", "\n");
    // The length of the text without its terminator.
    return n;
}

}  // extern "C"

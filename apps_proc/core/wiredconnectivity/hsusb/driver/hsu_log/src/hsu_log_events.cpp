// Single-entry event records, per-event counters, state bytes and the time
// stamps they carry.
#include "hsu_log.h"

#include <string.h>

#include "err.h"
#include "hsu_log_internal.h"
#include "time_svc.h"
#include "timetick.h"
#include "zvrt_guard.h"

namespace hsu_log {

namespace {

// Event ids start at 1 and the array at 0, so id 14 uses element 13. Id 0 must be refused here, as
// id - 1 would wrap to a huge index.
hsu_log_counter &counter(uint32_t id) {
    if (id < 1 || id > HSU_LOG_EVENT_IDS) ERR_FATAL(id, HSU_LOG_EVENT_IDS, 0);
    return g.counters[id - 1];
}

uint32_t checked_state_index(uint32_t index) {
    if (index >= HSU_LOG_STATE_BYTES) ERR_FATAL(index, HSU_LOG_STATE_BYTES, 0);
    return index;
}

}  // namespace

// Clearing the whole state forgets the log handles and the timer, so both are obtained again on
// next use. It also turns the register record off. Byte 0 then gets 0xFF, the same idle value
// hsu_log_state_reset gives it.
void reset() {
    memset(&g, 0, sizeof g);
    g.state[0] = 0xFF;
}

}  // namespace hsu_log

using hsu_log::g;

extern "C" {

uint64_t hsu_log_now(void) {
    // The handle is kept after the first successful attach, so later readings go straight to the
    // timer.
    if (g.timer == nullptr) {
        dal_device_handle h = nullptr;
        if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &h) != DAL_SUCCESS || h == nullptr)
            ERR_FATAL(0, 0, 0);
        g.timer = h;
    }
    uint64_t now = 0;
    timetick_get_count64(g.timer, &now);
    return now;
}

// The time is read before interrupts go off, so a first-use attach never runs under the lock. The
// lock covers only the store, which keeps another writer from leaving a record of mixed fields.
// The other record writers follow the same order.
void hsu_log_event(uint8_t code, uint32_t value) {
    const uint64_t now = hsu_log_now();
    zvrt::IntLock lock;
    g.event = {now, code, value};
}

void hsu_log_coded_event(uint32_t which, uint16_t code, uint32_t value) {
    if (which >= HSU_LOG_CODED_EVENTS) ERR_FATAL(which, HSU_LOG_CODED_EVENTS, 0);
    const uint64_t now = hsu_log_now();
    zvrt::IntLock lock;
    g.coded[which] = {now, code, value};
}

void hsu_log_timed_event(uint16_t code, uint32_t value) {
    const uint64_t now = hsu_log_now();
    const uint32_t tick = timetick_get();
    zvrt::IntLock lock;
    g.timed = {now, code, value, tick};
}

void hsu_log_reg_enable(int enable) { g.reg_enabled = enable != 0; }

void hsu_log_reg_access(uint32_t address, uint32_t value, uint16_t op) {
    // Tested first, so a register access costs no timer reading while the record is off.
    if (!g.reg_enabled) return;
    const uint64_t now = hsu_log_now();
    const uint32_t tick = timetick_get();
    zvrt::IntLock lock;
    g.reg = {now, address, value, tick, op};
}

void hsu_log_interval_event(uint32_t value) {
    const uint64_t now = hsu_log_now();
    const uint32_t ms = timetick_get();
    zvrt::IntLock lock;
    // Unsigned subtraction stays right when the millisecond stamp wraps: from 0xFFFFFFF0 to 0x10
    // gives 32. The first event after a reset has no predecessor and records the stamp itself. The
    // old stamp must be used here before the next line replaces it.
    g.interval = {now, value, ms - g.last_interval_ms};
    g.last_interval_ms = ms;
}

hsu_log_event_rec hsu_log_last_event(void) { return g.event; }

hsu_log_coded_rec hsu_log_last_coded(uint32_t which) {
    if (which >= HSU_LOG_CODED_EVENTS) ERR_FATAL(which, HSU_LOG_CODED_EVENTS, 0);
    return g.coded[which];
}

hsu_log_timed_rec hsu_log_last_timed(void) { return g.timed; }
hsu_log_reg_rec hsu_log_last_reg(void) { return g.reg; }
hsu_log_interval_rec hsu_log_last_interval(void) { return g.interval; }

void hsu_log_count_event(uint32_t id, uint8_t core) {
    // The id is checked before the core, so a bad id is fatal even for a core whose events are
    // ignored.
    hsu_log_counter &c = hsu_log::counter(id);
    if (core != 0) return;
    // Only the low 32 bits are kept, in the stamps as well. At 19.2 MHz they wrap after about 223
    // seconds, so differences hold only for shorter spans.
    const uint32_t now = uint32_t(hsu_log_now());
    zvrt::IntLock lock;
    c.scratch = 0;
    c.last_time = now;
    c.stamps[c.next_slot] = now;
    c.id = id;
    ++c.count;
    // The stamps form a ring: the ninth count goes back to slot 0 and replaces the oldest.
    // next_slot therefore always points at the oldest stamp once eight are stored.
    c.next_slot = (c.next_slot + 1) % HSU_LOG_EVENT_STAMPS;
}

uint32_t hsu_log_event_count(uint32_t id, uint8_t core) {
    const hsu_log_counter &c = hsu_log::counter(id);
    return core == 0 ? c.count : 0;
}

hsu_log_counter hsu_log_event_counter(uint32_t id) { return hsu_log::counter(id); }

void hsu_log_state_set(uint32_t index, uint8_t value) {
    g.state[hsu_log::checked_state_index(index)] = value;
}

void hsu_log_state_reset(uint32_t index) {
    g.state[hsu_log::checked_state_index(index)] = index == 0 ? 0xFF : 0;
}

void hsu_log_state_snapshot(uint8_t out[HSU_LOG_STATE_BYTES]) {
    if (out == nullptr) ERR_FATAL(0, 0, 0);
    // Interrupts are off during the copy, so the five bytes all belong to the same moment.
    zvrt::IntLock lock;
    memcpy(out, g.state, HSU_LOG_STATE_BYTES);
}

}  // extern "C"

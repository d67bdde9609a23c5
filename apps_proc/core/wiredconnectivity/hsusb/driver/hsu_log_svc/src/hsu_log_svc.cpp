// Start-up of the USB logs, the DUN data log, the watchdog timers and the
// dump.
#include "hsu_log_svc.h"

#include <string.h>

#include "err.h"
#include "hsu_log.h"
#include "hsu_timer.h"
#include "jos.h"
#include "msg.h"
#include "time_svc.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace hsu_log_svc {

namespace {

// Created in this order at every start. The network kinds are absent because they are made on
// first use, and audio because it depends on the composition. Together these logs take 60416
// bytes.
constexpr uint32_t kDefaultKinds[] = {HSU_LOG_BAM,  HSU_LOG_BUS, HSU_LOG_DATA,  HSU_LOG_UDC_CTRL, HSU_LOG_UDC,
                                      HSU_LOG_SER4, HSU_LOG_REG, HSU_LOG_DBG_E, HSU_LOG_ENG};
constexpr uint8_t kRegRecordOff = 0x4;   // bit 2 of "aggressive_ep0_error_capturing"
// Switch A lets data to the host into the DUN log and B data from the host. C and D are only
// reported through hsu_log_dun_switches.
constexpr uint8_t kSwitchA = 0x1, kSwitchB = 0x2, kSwitchC = 0x4, kSwitchD = 0x8;
// Switches by the setting's value 0..7; other values turn all off.
constexpr uint8_t kDunSwitches[8] = {0,
                                     kSwitchA | kSwitchB,
                                     kSwitchC | kSwitchD,
                                     kSwitchA,
                                     kSwitchB,
                                     kSwitchA | kSwitchD,
                                     kSwitchB | kSwitchC,
                                     kSwitchA | kSwitchB | kSwitchC | kSwitchD};
constexpr uint32_t kWatchdogs = 2;
constexpr uint8_t kWatchdogKeys[kWatchdogs] = {HSU_TIMER_KEY_LOG_WATCHDOG_1, HSU_TIMER_KEY_LOG_WATCHDOG_2};
// Event records the dump summarises.
constexpr uint32_t kDumpEvents[] = {14, 21, 22, 23};

// One slot of the DUN ring. It owns copy, which is freed when the slot is written again; length is
// the caller's full length and may exceed the bytes held.
struct DunEntry {
    uint64_t time;
    uint8_t direction;
    uint32_t length;
    uint8_t *copy;
};

struct State {
    uint8_t switches;
    DunEntry dun[HSU_LOG_DUN_ENTRIES];
    uint32_t dun_written;
    hsu_timer_handle watchdog[kWatchdogs];
    uint32_t counts_per_ms;   // the 19.2 MHz counter against the millisecond stamp
    uint64_t start_time;
};
State g;

// A watchdog that expires means a USB operation never finished.
void watchdog_expired(void *which) { ERR_FATAL(err_ptr_word(which), 0, 0); }

// A zero handle means the timer has not been created, so arming or disarming before hsu_log_start
// is as fatal as a bad index.
hsu_timer_handle watchdog(uint32_t which) {
    if (which >= kWatchdogs || g.watchdog[which] == 0) ERR_FATAL(which, 0, 0);
    return g.watchdog[which];
}

}  // namespace

}  // namespace hsu_log_svc

using hsu_log_svc::g;

extern "C" {

// The logs are created first so that the rest of the stack can write to them, then the DUN ring,
// the register record, the state bytes and the watchdogs are set up. A null config counts as all
// zeros: no audio log, DUN logging off, register record on.
void hsu_log_start(const hsu_log_start_config *config) {
    const hsu_log_start_config c = config != nullptr ? *config : hsu_log_start_config{};
    for (uint32_t kind : hsu_log_svc::kDefaultKinds) hsu_log_create(kind);
    if (c.audio_present) hsu_log_create(HSU_LOG_AUDIO);
    // A new start keeps none of the last one's DUN copies: the memory they
    // were in belonged to the last stack.
    memset(g.dun, 0, sizeof g.dun);
    g.dun_written = 0;
    // The range check guards the table index. Example: value 3 gives switch A alone, so only data
    // to the host is logged; value 8 gives none.
    g.switches = c.dun_log_enabled < 8 ? hsu_log_svc::kDunSwitches[c.dun_log_enabled] : 0;
    // The setting's bit works in reverse: with bit 2 set, as in value 4, accesses are not
    // recorded; value 3 leaves them recorded.
    hsu_log_reg_enable(!(c.aggressive_ep0_error_capturing & hsu_log_svc::kRegRecordOff));
    for (uint32_t i = 0; i < HSU_LOG_STATE_BYTES; ++i) hsu_log_state_reset(i);
    for (uint32_t w = 0; w < hsu_log_svc::kWatchdogs; ++w)
        g.watchdog[w] = hsu_timer_create(hsu_log_svc::kWatchdogKeys[w], HSU_TIMER_FLAG_AL_TASK,
                                         hsu_log_svc::watchdog_expired, reinterpret_cast<void *>(uintptr_t{w}));
    const uint32_t ms = timetick_get();
    g.start_time = hsu_log_now();
    // The test avoids a division by zero when the millisecond stamp is still 0. Example: 1920000
    // counts at 100 ms give 19200 counts per millisecond.
    g.counts_per_ms = ms != 0 ? uint32_t(g.start_time / ms) : 0;
}

uint8_t hsu_log_dun_switches(void) { return g.switches; }

// Copies the start of a transfer into the next ring slot, so the caller may reuse its buffer on
// return. Running out of memory for the copy is fatal.
void hsu_log_dun(uint8_t direction, const void *buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return;
    const bool on = (direction == HSU_LOG_DUN_TO_HOST && (g.switches & hsu_log_svc::kSwitchA)) ||
                    (direction == HSU_LOG_DUN_FROM_HOST && (g.switches & hsu_log_svc::kSwitchB));
    if (!on) return;
    // A 300-byte transfer keeps 128 bytes, while the entry still records length 300.
    const uint32_t n = length < HSU_LOG_DUN_COPY ? length : HSU_LOG_DUN_COPY;
    auto *copy = static_cast<uint8_t *>(jos_malloc(n, JOS_MALLOC_ZERO, "hsu_dun_log", __LINE__));
    if (copy == nullptr) ERR_FATAL(n, 0, 0);
    memcpy(copy, buffer, n);
    const uint64_t now = hsu_log_now();
    uint8_t *old;
    {
        // The allocation and copying are already done, so interrupts are off only while the slot
        // and the counter change together.
        zvrt::IntLock lock;
        hsu_log_svc::DunEntry &e = g.dun[g.dun_written % HSU_LOG_DUN_ENTRIES];
        // The previous copy must be picked up before the slot is overwritten, or its block would
        // be lost. It is null for the first 64 entries after a start; from the 65th on there is
        // one to free, and that happens after the lock is released.
        old = e.copy;
        e = {now, direction, length, copy};
        ++g.dun_written;
    }
    if (old != nullptr) JOS_FREE(old);
}

// This counts every entry since the start and is not capped at the ring size, so it can exceed 64.
uint32_t hsu_log_dun_count(void) { return g.dun_written; }

// n is the running entry number, reduced to a slot. After 70 entries the ring holds numbers 6 to
// 69, and n = 0 gives slot 0, which now holds entry 64. The returned copy still belongs to the log
// and lasts only until its slot is reused.
hsu_log_dun_entry hsu_log_dun_entry_get(uint32_t n) {
    const hsu_log_svc::DunEntry &e = g.dun[n % HSU_LOG_DUN_ENTRIES];
    return {e.time, e.direction, e.length, e.copy};
}

void hsu_log_watchdog_arm(uint32_t which, uint32_t timeout_ms) {
    const hsu_timer_handle h = hsu_log_svc::watchdog(which);
    // A second arming would silently move the deadline of the operation already being watched, so
    // it is fatal; disarm first.
    if (hsu_timer_is_running(h)) ERR_FATAL(which, timeout_ms, 0);
    hsu_timer_start(h, timeout_ms, HSU_TIMER_UNIT_MS);
}

// Must come before the timeout runs out, since the expiry callback is itself a fatal error.
void hsu_log_watchdog_disarm(uint32_t which) { hsu_timer_cancel(hsu_log_svc::watchdog(which)); }

// Prints the caller's core record, the current time and, if core 0 is in use, its state and a few
// event counters. A null info is read as all zeros, which prints type 0 and mode 0 and skips the
// core 0 part.
void hsu_log_dump(const hsu_log_dump_info *info) {
    const hsu_log_dump_info d = info != nullptr ? *info : hsu_log_dump_info{};
    MSG_LOG(MSG_LVL_HIGH, "USB log dump begins");
    switch (d.record_type) {
    case 0: MSG_LOG(MSG_LVL_HIGH, "USB core record: type 0, value 0x%08x", d.record_value); break;
    case 1: MSG_LOG(MSG_LVL_HIGH, "USB core record: type 1, value 0x%08x", d.record_value); break;
    case 2: MSG_LOG(MSG_LVL_HIGH, "USB core record: type 2, value 0x%08x", d.record_value); break;
    case 3: MSG_LOG(MSG_LVL_HIGH, "USB core record: type 3, value 0x%08x", d.record_value); break;
    case 4: MSG_LOG(MSG_LVL_HIGH, "USB core record: type 4, value 0x%08x", d.record_value); break;
    case 5: MSG_LOG(MSG_LVL_HIGH, "USB core record: type 5, value 0x%08x", d.record_value); break;
    default: MSG_LOG(MSG_LVL_HIGH, "USB core record: type unknown, value 0x%08x", d.record_value); break;
    }
    switch (d.record_mode) {
    case 0: MSG_LOG(MSG_LVL_HIGH, "USB core record: mode 0"); break;
    case 1: MSG_LOG(MSG_LVL_HIGH, "USB core record: mode 1"); break;
    case 2: MSG_LOG(MSG_LVL_HIGH, "USB core record: mode 2"); break;
    case 3: MSG_LOG(MSG_LVL_HIGH, "USB core record: mode 3"); break;
    case 4: MSG_LOG(MSG_LVL_HIGH, "USB core record: mode 4"); break;
    default: MSG_LOG(MSG_LVL_HIGH, "USB core record: mode unknown"); break;
    }
    const uint64_t now = hsu_log_now();
    // The 64-bit time is printed as two 32-bit halves, high first. Its low half can be compared
    // with the last times below, which hold only the low 32 bits.
    MSG_LOG(MSG_LVL_HIGH, "USB log dump time 0x%08x%08x", uint32_t(now >> 32), uint32_t(now));
    if (d.core0_in_use) {
        switch (d.core0_state) {
        case 1: MSG_LOG(MSG_LVL_HIGH, "USB core 0 state 1"); break;
        case 2: MSG_LOG(MSG_LVL_HIGH, "USB core 0 state 2"); break;
        case 3: MSG_LOG(MSG_LVL_HIGH, "USB core 0 state 3"); break;
        default: MSG_LOG(MSG_LVL_HIGH, "USB core 0 state 4"); break;
        }
        for (uint32_t id : hsu_log_svc::kDumpEvents) {
            // An id here must lie within 1..64, since the lookup is fatal otherwise. An event that
            // was never counted prints count 0 and time 0.
            const hsu_log_counter c = hsu_log_event_counter(id);
            MSG_LOG(MSG_LVL_HIGH, "USB event %u: count %u, last time 0x%08x", id, c.count, c.last_time);
        }
    }
    MSG_LOG(MSG_LVL_HIGH, "USB log dump ends");
}

}  // extern "C"

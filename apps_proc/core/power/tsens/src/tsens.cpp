// The temperature-sensor driver: calibration from the fuses, readings, and
// the clients' thresholds folded into the block's one pair per sensor.
#include "tsens.h"

#include "dsr.h"
#include "hw_io.h"
#include "hwio.h"
#include "intc.h"
#include "msg.h"
#include "zvrt_guard.h"

// Turns raw sensor codes into degrees and lets up to three clients share the single upper and
// lower threshold each sensor has in hardware. An attach claims a slot; set_entry arms a limit in
// it, and recompute_locked folds the armed limits into the registers. A crossing runs isr, which
// queues threshold_routine; that marks the entries reached as fired, calls their clients and folds
// what is left. A fired limit stays silent until it is set again. The slots and the state are
// changed under g_lock, while callbacks run outside it.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr int32_t kOff = TSENS_THRESHOLD_OFF;
constexpr uint32_t kMaxCode = 1023;
// Slopes are fixed point with 15 fraction bits, in degrees per code: 0x8000 is one degree per
// code, 0x4000 half a degree.
constexpr int64_t kOneDegree = 0x8000;
// Registers, from the base of "MPM2_MPM"; the fuse words from "SECURITY_CONTROL".
constexpr uint32_t kIntEnable = 0x9000, kThreshold = 0x9004, kStatus = 0x9030, kReady = 0x905C;
constexpr uint32_t kFuse0 = 0x4258, kFuse1 = 0x425C, kFuse2 = 0x4260;
// In a threshold register the lower code takes bits 0 to 9 and the upper code bits 10 to 19. A set
// mask bit switches that side off.
constexpr uint32_t kLowerMask = 1u << 20, kUpperMask = 1u << 21;

// kInInterrupt lasts from the start of threshold_routine until its callbacks have returned. While
// it holds, recompute_locked leaves the interrupt enable alone.
enum State : uint32_t { kClosed = 0, kFailed = 1, kRunning = 2, kInInterrupt = 3 };
// A limit works once: after kFired it is skipped by both the fold and the comparison until
// set_entry arms it again.
enum EntryState : uint8_t { kEntryOff = 0, kArmed = 1, kFired = 2 };

struct Entry {
    int32_t temp = kOff;
    // The limit as a sensor code, worked out when it is armed, so threshold_routine compares raw
    // codes without converting each reading.
    uint32_t code = 0;
    uint8_t state = kEntryOff;
    TsensCallbackFn cb = nullptr;
    void *ctx = nullptr;
    // A module's entry: its callback object, context and event buffer.
    TsensModuleCallbackFn module_cb = nullptr;
    uint32_t module_ctx = 0;
    void *buffer = nullptr;
    uint32_t buffer_va = 0;
};

struct Slot {
    bool in_use = false;
    // Switching a client off keeps its entries armed but leaves them out of the fold, so switching
    // it on again restores them.
    bool enabled = true;
    Entry e[TSENS_MAX_SENSORS][2];
};

struct Tsens {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    // clients and slots run in parallel: client i owns slot i, and slot_of finds the index from
    // the client's address.
    dal_client_ctx clients[TSENS_MAX_CLIENTS];
    const TsensBspType *bsp;
    uint32_t sensors;
    uint32_t code1[TSENS_MAX_SENSORS];
    uint32_t slope[TSENS_MAX_SENSORS];
    bool calibrated[TSENS_MAX_SENSORS];
    TsensTempRangeType range[TSENS_MAX_SENSORS];
    Slot slots[TSENS_MAX_CLIENTS];
    uint32_t state;
    bool first_read_done;
    uint32_t block, fuses;
    dal_device_handle hwio, intc;
    dsr_obj *dsr;
};
Tsens g;
zvrt::LazyMutex g_lock;

// Rounds to the nearest whole number, halves away from zero: 5 / 2 gives (5 + 1) / 2 = 3, and -5 /
// 2 gives -3. The divisor must not be 0, which temp_to_code checks beforehand.
int64_t round_div(int64_t a, int64_t b) {
    if (b < 0) {
        a = -a;
        b = -b;
    }
    return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

// Follows a straight line through the first calibration point. With code1 500 at 30 degrees and a
// slope of 0x4000, code 520 is 20 codes on, or 10 degrees, giving 40.
int32_t code_to_temp(uint32_t s, uint32_t code) {
    return int32_t(g.bsp->nCalPoint1DegC + round_div((int64_t(code) - g.code1[s]) * g.slope[s], kOneDegree));
}

// The inverse of code_to_temp: in the same example 40 degrees gives 500 + 20 = 520. The result is
// held to 0..1023 so that it fits its ten-bit register field, and a slope of 0 returns early
// because it would be the divisor.
uint32_t temp_to_code(uint32_t s, int32_t deg) {
    if (g.slope[s] == 0) return 0;
    const int64_t c = int64_t(g.code1[s]) + round_div((int64_t(deg) - g.bsp->nCalPoint1DegC) * kOneDegree, g.slope[s]);
    return uint32_t(c < 0 ? 0 : c > kMaxCode ? kMaxCode : c);
}

// The count is tested first, which also keeps the shift small.
bool enabled_sensor(uint32_t s) { return s < g.sensors && (g.bsp->uSensorEnableMask & (1u << s)) != 0; }

// Both ends are included, so bits(w, 13, 8) is a six-bit field. The field must be narrower than 32
// bits, or the shift would be undefined.
uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }

// Mode 3 takes two measured points from the fuses, mode 4 one point with the board's slope, and
// any other mode takes both from the board data. For example, bases 100 and 125 with offsets of 5
// give codes 420 and 520; if the points are 90 degrees apart, the slope is 32768 * 90 / 100 =
// 29491.
void calibrate() {
    const uint32_t w0 = in_dword(g.fuses + kFuse0), w1 = in_dword(g.fuses + kFuse1), w2 = in_dword(g.fuses + kFuse2);
    const uint32_t mode = bits(w2, 22, 20);
    const uint32_t base1 = (w0 & 0xFF) * 4, base2 = ((w2 >> 12) & 0xFF) * 4;
    // The offsets are six bits wide: sensors 0 and 1 have theirs in the first word, 2 and 3 in the
    // second, and 4 in the third.
    const uint32_t off1[] = {bits(w0, 13, 8), bits(w0, 25, 20), bits(w1, 5, 0), bits(w1, 17, 12), bits(w2, 5, 0)};
    const uint32_t off2[] = {bits(w0, 19, 14), bits(w0, 31, 26), bits(w1, 11, 6), bits(w1, 23, 18), bits(w2, 11, 6)};
    for (uint32_t s = 0; s < g.sensors; ++s) {
        if (mode == 3) {
            const uint32_t c1 = base1 + off1[s] * 4, c2 = base2 + off2[s] * 4;
            g.code1[s] = c1;
            // Equal codes would divide by zero. With slope 0 every code reads as the first
            // calibration point, and the range shrinks to that one temperature.
            g.slope[s] = c2 == c1 ? 0
                                  : uint32_t(kOneDegree * (g.bsp->nCalPoint2DegC - g.bsp->nCalPoint1DegC) /
                                             (int64_t(c2) - int64_t(c1)));
        } else if (mode == 4) {
            g.code1[s] = base1 + off1[s] * 4;
            g.slope[s] = g.bsp->aDefaultSlope[s];
        } else {
            g.code1[s] = g.bsp->aDefaultCode30[s];
            g.slope[s] = g.bsp->aDefaultSlope[s];
        }
        g.calibrated[s] = true;
        // Needs code1 and slope of this sensor already set. set_entry refuses limits outside this
        // range.
        g.range[s] = {code_to_temp(s, 0), code_to_temp(s, kMaxCode)};
    }
}

// The block's thresholds from every armed entry: the lowest upper and the
// highest lower per sensor; a sensor and kind nobody arms stays masked.
void recompute_locked() {
    // The interrupt is off while the pairs are rewritten. Inside threshold_routine it is off
    // already and has to stay so until the callbacks are done.
    if (g.state != kInInterrupt) out_dword(g.block + kIntEnable, 0);
    for (uint32_t s = 0; s < g.sensors; ++s) {
        int32_t upper = kOff, lower = kOff;
        for (const Slot &slot : g.slots) {
            if (!slot.in_use || !slot.enabled) continue;
            const Entry &lo = slot.e[s][TSENS_THRESHOLD_LOWER], &hi = slot.e[s][TSENS_THRESHOLD_UPPER];
            // With uppers at 90 and 95 degrees the register gets 90. Once that entry has fired it
            // is no longer armed, and the next fold gives 95.
            if (hi.state == kArmed && (upper == kOff || hi.temp < upper)) upper = hi.temp;
            if (lo.state == kArmed && (lower == kOff || lo.temp > lower)) lower = lo.temp;
        }
        // Starts with both sides masked, the upper code at its highest and the lower at 0. Because
        // the lower field is 0, its code can simply be ORed in below, while the upper field must
        // be cleared first.
        uint32_t reg = kLowerMask | kUpperMask | (kMaxCode << 10);
        if (upper != kOff) reg = (reg & ~(kUpperMask | (kMaxCode << 10))) | (temp_to_code(s, upper) << 10);
        if (lower != kOff) reg = (reg & ~kLowerMask) | temp_to_code(s, lower);
        out_dword(g.block + kThreshold + 4 * s, reg);
    }
    if (g.state != kInInterrupt) out_dword(g.block + kIntEnable, 1);
}

// A fired entry's call, made outside the lock.
struct Call {
    // A copy, so the client may set, clear or give up its slot while the call is being made.
    Entry entry;
    TsensCallbackPayloadType payload;
};

// Runs without g_lock, since a callback may set its next threshold and set_entry takes that lock.
// A module callback takes precedence over a plain one.
void deliver(const Call &c) {
    if (c.entry.module_cb != nullptr) {
        // The event goes into the module's buffer, then to its thread.
        auto *buf = static_cast<TsensCallbackPayloadType *>(c.entry.buffer);
        if (buf != nullptr) *buf = c.payload;
        c.entry.module_cb(c.entry.module_ctx, c.entry.buffer_va, 0, 0, 0, 0, 0, 0);
    } else if (c.entry.cb != nullptr) {
        c.entry.cb(c.entry.ctx, &c.payload);
    }
}

// Works in three steps: collect the crossed limits under the lock, call the clients without it,
// then lock again to fold and re-enable. The array has room for every entry, 3 * 5 * 2 = 30, and
// an entry can be added only once per pass because it stops being armed.
void threshold_routine(dsr_obj *, void *, void *) {
    Call calls[TSENS_MAX_CLIENTS * TSENS_MAX_SENSORS * 2];
    uint32_t n = 0;
    {
        zvrt::MutexGuard held(g_lock.get());
        // A routine still queued when the device closes finds another state here and touches no
        // register.
        if (g.state != kRunning) return;
        g.state = kInInterrupt;
        out_dword(g.block + kIntEnable, 0);
        for (uint32_t s = 0; s < g.sensors; ++s) {
            if (!enabled_sensor(s)) continue;
            // One reading per sensor serves all clients, so they are judged against the same
            // value.
            const uint32_t code = in_dword(g.block + kStatus + 4 * s) & kMaxCode;
            for (Slot &slot : g.slots) {
                if (!slot.in_use || !slot.enabled) continue;
                Entry &hi = slot.e[s][TSENS_THRESHOLD_UPPER], &lo = slot.e[s][TSENS_THRESHOLD_LOWER];
                // Reaching the limit exactly counts as crossing it, for the lower side too.
                if (hi.state == kArmed && code >= hi.code) {
                    hi.state = kFired;
                    calls[n++] = {hi, {TSENS_THRESHOLD_UPPER, s, hi.temp}};
                }
                if (lo.state == kArmed && lo.code >= code) {
                    lo.state = kFired;
                    calls[n++] = {lo, {TSENS_THRESHOLD_LOWER, s, lo.temp}};
                }
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) deliver(calls[i]);
    zvrt::MutexGuard held(g_lock.get());
    if (g.state != kInInterrupt) return;   // closed meanwhile
    // The fold must come before the enable, or the limits that just fired would still be in the
    // registers. It also picks up detaches and enable changes made during the callbacks, which do
    // not fold in that state.
    recompute_locked();
    out_dword(g.block + kIntEnable, 1);
    g.state = kRunning;
}

// Only queues the work, because taking the lock and calling clients do not belong in interrupt
// context.
void isr(void *) { dsr_enqueue(g.dsr, nullptr); }

// Returns null for a handle outside the client array or one whose slot is free. Callers hold
// g_lock.
Slot *slot_of(dal_device_handle h) {
    if (h == nullptr) return nullptr;
    const ptrdiff_t i = h->client - g.clients;
    if (i < 0 || i >= ptrdiff_t(TSENS_MAX_CLIENTS) || !g.slots[i].in_use) return nullptr;
    return &g.slots[i];
}

// ---- device operations ----

dal_result op_init(dal_device_handle h) {
    zvrt::MutexGuard held(g_lock.get());
    // Stays kFailed on every early return below; kRunning is set only once all steps have
    // succeeded.
    g.state = kFailed;
    // Cleared so that op_deinit does not unregister an interrupt through a handle from an earlier
    // start.
    g.hwio = g.intc = nullptr;
    dal_std_fetch_props(h);
    dal_prop_value v{};
    if (dal_sys_get_property_value(&h->client->dev->props, "TSENS_BSP", 0, &v) != DAL_SUCCESS ||
        v.val.structure == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Tsens - failed to get BSP");
        return DAL_ERROR;
    }
    g.bsp = static_cast<const TsensBspType *>(v.val.structure);
    // Held to the size of the per-sensor arrays, whatever the board data says.
    g.sensors = g.bsp->uNumSensors < TSENS_MAX_SENSORS ? g.bsp->uNumSensors : TSENS_MAX_SENSORS;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &g.hwio) != DAL_SUCCESS ||
        hwio_map_named_region(g.hwio, "SECURITY_CONTROL", &g.fuses) != DAL_SUCCESS ||
        hwio_map_named_region(g.hwio, "MPM2_MPM", &g.block) != DAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "Tsens - failed to map the sensor block");
        return DAL_ERROR;
    }
    // Created before the interrupt handler is registered, since isr queues this object.
    if (g.dsr == nullptr && dsr_create(&g.dsr, threshold_routine, nullptr, 2, DSR_KIND_ISR) != 1) {
        g.dsr = nullptr;
        return DAL_ERROR;
    }
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS ||
        intc_register_isr(g.intc, g.bsp->uInterrupt, isr, nullptr, INTC_FLAGS(0, INTC_TRIGGER_RISING)) !=
            DAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "Tsens - failed to register the threshold interrupt");
        return DAL_ERROR;
    }
    calibrate();
    // Starts quiet, with the interrupt off and both sides of every sensor masked. The first
    // recompute_locked turns the interrupt on.
    out_dword(g.block + kIntEnable, 0);
    for (uint32_t s = 0; s < g.sensors; ++s)
        out_dword(g.block + kThreshold + 4 * s, kLowerMask | kUpperMask | (kMaxCode << 10));
    g.first_read_done = false;
    g.state = kRunning;
    return DAL_SUCCESS;
}

dal_result op_deinit(dal_device_handle) {
    zvrt::MutexGuard held(g_lock.get());
    // The block address is 0 if no start got as far as mapping it.
    if (g.block != 0) out_dword(g.block + kIntEnable, 0);
    if (g.intc != nullptr) intc_unregister_isr(g.intc, g.bsp->uInterrupt);
    g.first_read_done = false;
    // threshold_routine checks the state each time it takes the lock, so one caught in its
    // callbacks ends without turning the interrupt back on.
    g.state = kClosed;
    // Goes last, after the handler that queues it has been unregistered.
    if (g.dsr != nullptr) dsr_destroy(g.dsr);
    g.dsr = nullptr;
    return DAL_SUCCESS;
}

dal_result op_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = TSENS_INTERFACE_VERSION;
    return DAL_SUCCESS;
}

uint32_t op_detach(dal_device_handle h) {
    const ptrdiff_t i = h->client - g.clients;
    const uint32_t left = dal_fw_release(h->client);
    if (left == 0 && i >= 0 && i < ptrdiff_t(TSENS_MAX_CLIENTS)) {
        zvrt::MutexGuard held(g_lock.get());
        // Only the last release of a client empties its slot, which drops its limits from the
        // fold. If threshold_routine is at work, its closing fold does this instead.
        g.slots[i] = Slot{};
        if (g.state == kRunning) recompute_locked();
    }
    return left;
}

dal_result op_get_temp(dal_device_handle, uint32_t sensor, int32_t *deg) {
    if (deg == nullptr || sensor >= g.sensors) return TSENS_ERROR_INVALID_PARAMETER;
    if (!g.first_read_done) {
        // The wait for the ready bit has an upper bound, so a bit that never sets delays only the
        // first reading after a start, which is then taken anyway.
        const uint32_t polls = g.sensors * g.bsp->uSensorStartupWait / 25;
        for (uint32_t i = 0; i < polls && (in_dword(g.block + kReady) & 1) == 0; ++i) {
        }
        g.first_read_done = true;
    }
    zvrt::MutexGuard held(g_lock.get());
    if (!enabled_sensor(sensor)) return TSENS_ERROR_UNSUPPORTED;
    if (!g.calibrated[sensor]) return TSENS_ERROR_NOT_CALIBRATED;
    *deg = code_to_temp(sensor, in_dword(g.block + kStatus + 4 * sensor) & kMaxCode);
    return TSENS_SUCCESS;
}

dal_result op_get_temp_range(dal_device_handle, uint32_t sensor, TsensTempRangeType *range) {
    if (range == nullptr || sensor >= g.sensors) return TSENS_ERROR_INVALID_PARAMETER;
    if (!enabled_sensor(sensor)) return TSENS_ERROR_UNSUPPORTED;
    *range = g.range[sensor];
    return TSENS_SUCCESS;
}

// Shared by plain and module clients. The caller's entry brings only whom to call; temperature,
// code and state are filled in here.
dal_result set_entry(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg, const Entry &with) {
    zvrt::MutexGuard held(g_lock.get());
    Slot *slot = slot_of(h);
    if (slot == nullptr || kind > 1 || sensor >= g.sensors) return TSENS_ERROR_INVALID_PARAMETER;
    if (!enabled_sensor(sensor)) return TSENS_ERROR_UNSUPPORTED;
    if (!g.calibrated[sensor]) return TSENS_ERROR_NOT_CALIBRATED;
    Entry &e = slot->e[sensor][kind];
    if (deg == kOff) {
        // Switching off also forgets the callback and its context.
        e = Entry{};
    } else {
        // Checked before the entry is touched, so a refused limit leaves the previous one armed.
        if (deg < g.range[sensor].nMinDegC || deg > g.range[sensor].nMaxDegC) return TSENS_ERROR_INVALID_PARAMETER;
        e = with;
        e.temp = deg;
        e.code = temp_to_code(sensor, deg);
        e.state = kArmed;
    }
    // Folds during the callbacks as well, where only the threshold registers are written and the
    // interrupt stays off.
    if (g.state == kRunning || g.state == kInInterrupt) recompute_locked();
    return TSENS_SUCCESS;
}

dal_result op_set_threshold(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg, TsensCallbackFn cb,
                            void *ctx) {
    Entry with;
    with.cb = cb;
    with.ctx = ctx;
    return set_entry(h, sensor, kind, deg, with);
}

dal_result op_set_enable_thresholds(dal_device_handle h, uint32_t enable) {
    zvrt::MutexGuard held(g_lock.get());
    Slot *slot = slot_of(h);
    if (slot == nullptr || enable > 1) return TSENS_ERROR_INVALID_PARAMETER;
    slot->enabled = enable != 0;
    // During the callbacks no fold is needed here, because threshold_routine folds when they are
    // done.
    if (g.state == kRunning) recompute_locked();
    return TSENS_SUCCESS;
}

dal_result op_get_num_sensors(dal_device_handle, uint32_t *count) {
    if (count == nullptr) return TSENS_ERROR_INVALID_PARAMETER;
    *count = g.sensors;
    return TSENS_SUCCESS;
}

dal_result op_check_calibration(dal_device_handle, uint32_t sensor) {
    if (g.state == kClosed || g.state == kFailed) return TSENS_ERROR_INVALID_PARAMETER;
    // A sensor past the count is unsupported here, while the reading and threshold calls answer
    // invalid parameter.
    if (sensor >= g.sensors) return TSENS_ERROR_UNSUPPORTED;
    return g.calibrated[sensor] ? TSENS_SUCCESS : TSENS_ERROR_NOT_CALIBRATED;
}

// Declared ahead because the table below needs op_attach and op_attach needs the table.
dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out);
constexpr dal_tsens_interface k_iface = {
    {op_attach, op_detach, op_init, op_deinit, dal_std_open, dal_std_close, op_info, dal_std_power_event,
     dal_std_sys_request},
    op_get_temp,
    op_get_temp_range,
    op_set_threshold,
    op_set_enable_thresholds,
    op_get_num_sensors,
    op_check_calibration,
};

// Each attach is a client of its own, in the first free of three slots.
dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    if (out == nullptr) return DAL_ERROR;
    *out = nullptr;
    if (g.drv.devices == nullptr) g.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(dal_device_ctx), 0, 0, &g.dev};
    uint32_t i = 0;
    {
        zvrt::MutexGuard held(g_lock.get());
        // The first client of a framework start: every slot is free.
        if (g.dev.refs == 0) {
            // Clears slots left from an earlier run, so old limits and claims do not carry over.
            for (Slot &s : g.slots) s = Slot{};
            g.state = kClosed;
        }
        while (i < TSENS_MAX_CLIENTS && g.slots[i].in_use) ++i;
        // A fourth client is refused while three slots are taken.
        if (i == TSENS_MAX_CLIENTS) return DAL_ERROR;
        // Claimed under the lock, so that two attaches at once cannot choose the same slot. It is
        // handed back below if the framework refuses the attach.
        g.slots[i].in_use = true;
    }
    const dal_result r = dal_fw_attach_static(name, id, &g.drv, &g.clients[i], &k_iface.base, out);
    if (r != DAL_SUCCESS) {
        zvrt::MutexGuard held(g_lock.get());
        g.slots[i] = Slot{};
    }
    return r;
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_TSENS};

}  // namespace

extern "C" {

const dal_driver_info dal_tsens_driver_info = {op_attach, 1, k_ids};

// Makes up a whole function body and expects the handle to be named h. A handle that yields no
// interface gives DAL_ERROR.
#define TSENS_CALL(op, ...)                                      \
    const auto *i = dal_local_iface<dal_tsens_interface>(h);     \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result DalTsens_GetTemp(dal_device_handle h, uint32_t sensor, int32_t *deg) { TSENS_CALL(get_temp, sensor, deg); }
dal_result DalTsens_GetTempRange(dal_device_handle h, uint32_t sensor, TsensTempRangeType *range) {
    TSENS_CALL(get_temp_range, sensor, range);
}
dal_result DalTsens_SetThreshold(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg, TsensCallbackFn cb,
                                 void *ctx) {
    TSENS_CALL(set_threshold, sensor, kind, deg, cb, ctx);
}
dal_result DalTsens_SetEnableThresholds(dal_device_handle h, uint32_t enable) {
    TSENS_CALL(set_enable_thresholds, enable);
}
dal_result DalTsens_GetNumSensors(dal_device_handle h, uint32_t *count) { TSENS_CALL(get_num_sensors, count); }
dal_result DalTsens_CheckCalibration(dal_device_handle h, uint32_t sensor) { TSENS_CALL(check_calibration, sensor); }

dal_result tsens_set_module_threshold(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg,
                                      TsensModuleCallbackFn trampoline, uint32_t context, void *buffer,
                                      uint32_t buffer_va) {
    // Tested first because set_entry reads the client through the handle. The call then goes
    // straight to set_entry, as the interface's own operation carries only a plain callback.
    if (dal_local_iface<dal_tsens_interface>(h) == nullptr) return TSENS_ERROR_INVALID_PARAMETER;
    Entry with;
    with.module_cb = trampoline;
    with.module_ctx = context;
    // The pointer is kept, not the contents, so the buffer must stay valid while the limit is
    // armed and until its event is delivered.
    with.buffer = buffer;
    with.buffer_va = buffer_va;
    return set_entry(h, sensor, kind, deg, with);
}

}  // extern "C"

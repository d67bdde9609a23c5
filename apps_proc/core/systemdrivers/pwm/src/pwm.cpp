// PWM device: channels of the block, their ids, frequencies and duty
// cycles, and the bus and core clocks through the clock driver.
#include "pwm.h"

#include "clock_driver.h"
#include "dal_attach.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "busywait.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "memheap.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Registers: the control word at the base, channel k's at base + 0x1000 k.
constexpr uint32_t kControl = 0x0;
// These are channel 0's offsets; channel_reg adds the stride, so channel 2's duty register is at
// base + 0x3004.
constexpr uint32_t kDuty = 0x1004;
constexpr uint32_t kPhase = 0x1008;
constexpr uint32_t kPeriod = 0x100C;
// Written with 1 to request an update; latch takes it as still outstanding while it reads back 1.
constexpr uint32_t kUpdate = 0x1010;
constexpr uint32_t kChannelStride = 0x1000;
// The period value is 16 bits wide.
constexpr uint32_t kPeriodShift = 16;
// Rate the core clock is divided from; pwm_init derives clock_hz from it.
constexpr uint32_t kXoHz = 19200000;
// Longer than one period at the lowest frequency.
constexpr uint32_t kLatchPolls = 2000;

// Duty, phase and period are counted in core clock ticks, as written to the registers.
struct channel {
    uint32_t duty_percent;
    uint32_t frequency;
    uint16_t duty;
    uint16_t phase;
    // Ticks per period minus one.
    uint16_t period;
    uint8_t enabled;
    // Set once by op_set_frequency and cleared only when the channel is released or the driver
    // goes down.
    uint8_t frequency_set;
};

// What a first attach sets up; built afresh on each.
struct runtime {
    // Guards the ids, the channels, the tag counter and the shared control word. It exists only
    // between pwm_init and pwm_driver_deinit, which is why the operations test ready before
    // locking it.
    zvrt_mutex mutex;
    uint32_t base;
    // Length of both arrays, at most PWM_MAX_CHANNELS. A channel number taken from an id is
    // checked against it before it is used as an index.
    uint32_t total;
    channel *channels;
    // Id that holds each channel, 0 when the channel is free.
    uint32_t *ids;
    uint32_t counter;
    dal_device_handle clock;
    // Enabled once for as long as the driver is up, while the core clock is enabled once for each
    // running channel.
    ClockIdType bus_clock;
    ClockIdType core_clock;
    uint32_t clock_hz;
};

struct pwm_dev {
    dal_device_ctx base;
};

struct state {
    dal_driver_ctx drv;
    pwm_dev dev;
    dal_client_ctx client;
    bool ready;
    // Stays outside the runtime, so that messages can still be written while that is taken down.
    ulog_handle log;
    runtime rt;
};

state g;

void log(uint32_t count, const char *fmt, uint32_t a = 0, uint32_t b = 0) {
    // Creating the log may have failed; messages are then dropped and the driver works on.
    if (g.log != nullptr) ulog_realtime_printf(g.log, count, fmt, a, b);
}

uint32_t channel_reg(uint32_t k, uint32_t r) { return g.rt.base + kChannelStride * k + r; }

// The id holds its channel.
bool owns(uint32_t ch, uint32_t id) { return id != 0 && g.rt.ids[ch] == id; }

// New values take effect at the update; a running channel takes them at the
// end of its period, which is waited for.
void latch(uint32_t ch) {
    out_dword(channel_reg(ch, kUpdate), 1);
    // A stopped channel has no period end to wait for.
    if (!g.rt.channels[ch].enabled) return;
    // Gives up after 2000 * 5 us = 10 ms of waiting and returns without an error. The operations
    // call this with the mutex held, so other callers wait as well.
    for (uint32_t i = 0; i < kLatchPolls && in_dword(channel_reg(ch, kUpdate)) == 1; ++i)
        busywait_us(5);
}

// Changes one bit of a word that all channels share by reading and writing it back. Two callers at
// once could lose a change, so the operations hold the mutex here.
void set_running(uint32_t ch, bool on) {
    const uint32_t a = g.rt.base + kControl;
    const uint32_t v = in_dword(a);
    out_dword(a, on ? (v | 1u << ch) : (v & ~(1u << ch)));
}

// Turns the core clock on and confirms it before the channel's run bit is set. On failure the
// channel stays marked as off, and the clock driver's error or PWM_ERROR_CLOCK_OFF goes back to
// the client. Call it only for a stopped channel, so that each running channel accounts for one
// clock enable.
dal_result enable_channel(uint32_t ch) {
    const dal_result r = Clock_EnableClock(g.rt.clock, g.rt.core_clock);
    if (r != DAL_SUCCESS) {
        log(1, "PWM_Enable (Instance %d): Enabling the PWM core clock failed.", ch);
        return r;
    }
    uint32_t on = 0;
    if (Clock_IsClockOn(g.rt.clock, g.rt.core_clock, &on) != DAL_SUCCESS || on == 0) {
        log(1, "PWM_Enable (Instance %d): PWM core clock is not ON.", ch);
        // Its enable is not kept: the channel stays off.
        Clock_DisableClock(g.rt.clock, g.rt.core_clock);
        return PWM_ERROR_CLOCK_OFF;
    }
    set_running(ch, true);
    g.rt.channels[ch].enabled = 1;
    return DAL_SUCCESS;
}

// Stops the output before giving up the clock enable. The channel counts as stopped even if the
// clock driver then fails, so a second disable finds nothing to do.
dal_result disable_channel(uint32_t ch) {
    set_running(ch, false);
    g.rt.channels[ch].enabled = 0;
    const dal_result r = Clock_DisableClock(g.rt.clock, g.rt.core_clock);
    if (r != DAL_SUCCESS) log(1, "PWM_Enable (Instance %d): Disabling the PWM core clock failed.", ch);
    return r;
}

// ---- operations -----------------------------------------------------------------

dal_result op_get_id(dal_device_handle, uint32_t ch, uint32_t *id) {
    if (ch >= PWM_MAX_CHANNELS || id == nullptr) return PWM_ERROR_INVALID;
    // A number below 10 can still be missing from this block: with 4 channels, 7 gives
    // PWM_ERROR_NO_CHANNEL, while 10 was already refused as invalid.
    if (!g.ready || ch >= g.rt.total) return PWM_ERROR_NO_CHANNEL;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (g.rt.ids[ch] != 0) {
        log(1, "PWM_GetPWMId: PWM ID for instance %d is already allocated to another       client.", ch);
        return DAL_ERROR;
    }
    // The tag is never 0, so that no id is 0.
    const uint32_t tag = g.rt.counter++ % 0xFFFFu + 1;
    // The first id handed out, for channel 3, is 1 << 16 | 3 << 4 = 0x10030. Bits 3 to 0 stay zero
    // here. The tag runs to 0xFFFF and then starts at 1 again, so an old id of a released channel
    // does not match the next owner's until the tags come round.
    g.rt.ids[ch] = tag << 16 | ch << 4;
    *id = g.rt.ids[ch];
    return DAL_SUCCESS;
}

// A released channel stops and forgets its frequency, so that the next owner
// starts from nothing and no clock enable is left behind.
dal_result op_release_id(dal_device_handle, uint32_t id) {
    if (id == 0) return PWM_ERROR_INVALID;
    // The field can hold up to 15, so it has to be checked against total before owns indexes the
    // ids with it.
    const uint32_t ch = PWM_ID_CHANNEL(id);
    if (!g.ready || ch >= g.rt.total) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!owns(ch, id)) return DAL_ERROR;
    // The result is not passed on: the release completes even when the clock driver reports an
    // error.
    if (g.rt.channels[ch].enabled) disable_channel(ch);
    g.rt.channels[ch] = channel{};
    g.rt.ids[ch] = 0;
    return DAL_SUCCESS;
}

dal_result op_enable(dal_device_handle, uint32_t id, uint32_t enable) {
    const uint32_t ch = PWM_ID_CHANNEL(id);
    if (!g.ready || ch >= g.rt.total) return PWM_ERROR_INVALID;
    zvrt::MutexGuard lock(&g.rt.mutex);
    // An id of 0 decodes to channel 0 and is refused here, because owns never accepts 0.
    if (!owns(ch, id)) return PWM_ERROR_REFUSED;
    const bool on = enable != 0;
    // Asking for the state the channel is already in succeeds without touching the clock. This
    // keeps the clock enables balanced when a client enables twice and disables once.
    if (on == (g.rt.channels[ch].enabled != 0)) return DAL_SUCCESS;
    return on ? enable_channel(ch) : disable_channel(ch);
}

dal_result op_set_frequency(dal_device_handle, uint32_t id, uint32_t hz) {
    const uint32_t ch = PWM_ID_CHANNEL(id);
    if (!g.ready || ch >= g.rt.total) {
        log(1, "PWM_SetFrequency: Invalid instance %d requetsed.", ch);
        return PWM_ERROR_INVALID;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    if (!owns(ch, id)) {
        log(1, "PWM_SetFrequency: Instance %d ID locked by another client.", ch);
        return PWM_ERROR_REFUSED;
    }
    // From the lowest frequency whose period value fits in 16 bits to half
    // the clock.
    const uint32_t lowest = (g.rt.clock_hz + (1u << kPeriodShift) - 1) >> kPeriodShift;
    // With an undivided 19200000 Hz clock the range is 293 to 9600000 Hz: 19200000 / 65536 is
    // 292.97, rounded up. While clock_hz is above 0 the lower bound is at least 1, so a frequency
    // of 0 never reaches the division below.
    if (hz < lowest || hz > g.rt.clock_hz / 2) {
        log(2, "PWM_SetFrequency: Invalid frequency %d requested for instance %d.", hz, ch);
        return PWM_ERROR_REFUSED;
    }
    channel &c = g.rt.channels[ch];
    // Repeating the same frequency succeeds without a register write; a different one needs the
    // channel released and reserved again.
    if (c.frequency_set) {
        if (c.frequency == hz) return DAL_SUCCESS;
        log(1, "PWM_SetFrequency: Frequency cannot be changed for instance %d.", ch);
        return PWM_ERROR_REFUSED;
    }
    c.frequency = hz;
    c.frequency_set = 1;
    // 1000 Hz at 19200000 Hz gives 19200 - 1 = 19199. The division drops the remainder, so the
    // real frequency can be slightly above the one asked for.
    c.period = uint16_t(g.rt.clock_hz / hz - 1);
    out_dword(channel_reg(ch, kPeriod), c.period);
    latch(ch);
    return DAL_SUCCESS;
}

dal_result op_set_duty_cycle(dal_device_handle, uint32_t id, uint32_t percent) {
    const uint32_t ch = PWM_ID_CHANNEL(id);
    if (!g.ready || percent == 0 || percent >= 100 || ch >= g.rt.total) {
        log(2, "PWM_SetDutyCycle: Invalid duty %d or invalid instance %d.", percent, ch);
        return PWM_ERROR_INVALID;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    channel &c = g.rt.channels[ch];
    if (!owns(ch, id)) {
        log(1, "PWM_SetDutyCycle: Instance %d ID locked by another client.", ch);
        return PWM_ERROR_REFUSED;
    }
    // The duty is a share of the period, so it cannot be worked out, and the division below has no
    // divisor, until a frequency is set.
    if (!c.frequency_set) {
        log(1, "PWM_SetDutyCycle: Frequency not set for instance %d.", ch);
        return PWM_ERROR_REFUSED;
    }
    // 25 % at 1000 Hz and 19200000 Hz is 19200 * 25 / 100 = 4800 ticks. A period has at most 65536
    // ticks, so 99 % of it still fits the 16 bits of duty.
    const uint32_t duty = g.rt.clock_hz / c.frequency * percent / 100;
    // Short periods cannot show small percentages: at half the clock a period has 2 ticks, so 49 %
    // rounds down to 0 and is refused, while 50 % gives 1.
    if (duty == 0) {
        log(1, "PWM_SetDutyCycle: Duty cycle %d requested is lesser than the least       possible duty cycle for instance.",
            percent);
        return PWM_ERROR_REFUSED;
    }
    c.duty_percent = percent;
    c.duty = uint16_t(duty);
    c.phase = 0;
    out_dword(channel_reg(ch, kDuty), c.duty);
    // Written along with the duty and before the latch, so that one update covers both.
    out_dword(channel_reg(ch, kPhase), 0);
    latch(ch);
    return DAL_SUCCESS;
}

// Checks only the channel bits, not whether the id holds the channel. It takes no lock, since
// clock_hz is set before ready and does not change while the driver is up.
dal_result op_get_clock_frequency(dal_device_handle, uint32_t id, uint32_t *hz) {
    const uint32_t ch = PWM_ID_CHANNEL(id);
    if (!g.ready || ch >= g.rt.total || hz == nullptr) {
        log(1, "PWM_GetClockFrequency: Invalid instance %d or pointer to frequency NULL.", ch);
        return PWM_ERROR_INVALID;
    }
    *hz = g.rt.clock_hz;
    return DAL_SUCCESS;
}

// ---- start-up -------------------------------------------------------------------

dal_prop_value required(dal_device_handle h, const char *name) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(&dal_handle_device(h)->props, name, 0, &v) != 0) ERR_FATAL(0, 0, 0);
    return v;
}

// Needs the clock device attached first; an unknown clock name is fatal.
ClockIdType clock_id(const char *name) {
    ClockIdType id = 0;
    if (Clock_GetClockId(g.rt.clock, name, &id) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    return id;
}

dal_result pwm_init(dal_device_handle h) {
    // A repeated init must not rebuild the runtime, which would lose the reserved ids and the
    // arrays.
    if (g.ready) return DAL_SUCCESS;
    if (ulog_core_log_create(&g.log, "PWM Log", 512, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS)
        ulog_core_set_header(g.log, "Content-Type: text/tagged-log-1.0;");
    // Also restarts the tag counter, so the first id after a fresh start has tag 1 again.
    g.rt = runtime{};
    zvrt_mutex_init(&g.rt.mutex);
    dal_std_fetch_props(h);
    const uint32_t phys = required(h, "PWM_BASE").val.number;
    const uint32_t offset = required(h, "PWM_OFFSET").val.number;
    g.rt.total = required(h, "PWM_TOTAL_INSTANCES").val.number;
    const char *bus_name = required(h, "PWM_AHB_CLK").val.string;
    const char *core_name = required(h, "PWM_CLK").val.string;
    const uint32_t divider = required(h, "PWM_CLK_DIV").val.number;
    // The limit on channels keeps each number within the id's four channel bits, and a divider of
    // 0 would break the division for clock_hz.
    if (g.rt.total > PWM_MAX_CHANNELS || divider == 0) ERR_FATAL(g.rt.total, divider, 0);
    // Zeroed memory is the wanted start: no channel is reserved, running or has a frequency.
    g.rt.ids = static_cast<uint32_t *>(sys_calloc(g.rt.total, sizeof(uint32_t)));
    g.rt.channels = static_cast<channel *>(sys_calloc(g.rt.total, sizeof(channel)));
    if (g.rt.ids == nullptr || g.rt.channels == nullptr) ERR_FATAL(g.rt.total, 0, 0);
    dal_device_handle hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &g.rt.clock) != DAL_SUCCESS ||
        dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS ||
        hwio_map_region_by_address(hwio, phys, &g.rt.base) != DAL_SUCCESS)
        ERR_FATAL(phys, 0, 0);
    dal_device_detach(hwio);
    // Added after the mapping, which is looked up by the block's physical base alone.
    g.rt.base += offset;
    g.rt.bus_clock = clock_id(bus_name);
    g.rt.core_clock = clock_id(core_name);
    uint32_t on = 0;
    // This enable is held until pwm_driver_deinit gives it back. A clock that accepts the enable
    // but does not report running is fatal too.
    if (Clock_EnableClock(g.rt.clock, g.rt.bus_clock) != DAL_SUCCESS ||
        Clock_IsClockOn(g.rt.clock, g.rt.bus_clock, &on) != DAL_SUCCESS || on == 0)
        ERR_FATAL(g.rt.bus_clock, on, 0);
    Clock_SetClockDivider(g.rt.clock, g.rt.core_clock, divider);
    // Calculated, not read back from the clock driver: a divider of 4 gives 4800000 Hz.
    g.rt.clock_hz = kXoHz / divider;
    // Set last, so that operations are refused until the mutex, the arrays and the clocks are in
    // place.
    g.ready = true;
    return DAL_SUCCESS;
}

// Clears ready first, so that new operations are refused, then stops the running channels while
// the register base, the clock handle and the arrays are still there. Only then are the bus clock,
// the handle, the memory and the mutex given up. A failing clock disable is logged and does not
// stop the rest.
dal_result pwm_driver_deinit(dal_driver_ctx *) {
    if (!g.ready) return DAL_SUCCESS;
    g.ready = false;
    for (uint32_t ch = 0; ch < g.rt.total; ++ch) {
        if (g.rt.channels[ch].enabled) disable_channel(ch);
    }
    if (Clock_DisableClock(g.rt.clock, g.rt.bus_clock) != DAL_SUCCESS)
        log(0, "PWM_DeviceDeInit: Disabling the AHB clock failed.");
    dal_device_detach(g.rt.clock);
    sys_free(g.rt.ids);
    sys_free(g.rt.channels);
    zvrt_mutex_destroy(&g.rt.mutex);
    g.rt = runtime{};
    return DAL_SUCCESS;
}

dal_result pwm_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_pwm_interface k_iface = {
    {pwm_attach, dal_std_detach, pwm_init, dal_std_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_get_id, op_release_id, op_enable, op_set_frequency, op_set_duty_cycle, op_get_clock_frequency,
};

dal_result pwm_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    // A framework that forgot its devices starts the driver afresh.
    if (g.drv.initialised == 0) g.ready = false;
    // Passes a driver-wide deinit, because the runtime owns heap memory, a mutex and clock enables
    // that must be given back.
    return dal_fw_attach_single(name, id, &g.drv, pwm_driver_deinit, &g.dev, sizeof(pwm_dev),
                                &g.client, &k_iface.base, out);
}

const dal_pwm_interface *iface(dal_device_handle h) { return dal_local_iface<dal_pwm_interface>(h); }

}  // namespace

extern "C" {

// Lists no device ids, as this device goes by its name, PWM_DEVICE_NAME.
const dal_driver_info dal_pwm_driver_info = {pwm_attach, 0, nullptr};

// Expects a handle named h in scope and declares a local i, so it serves as the whole body of a
// function. The caller adds the final semicolon.
#define PWM_CALL(op, ...)                                  \
    const dal_pwm_interface *i = iface(h);                 \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result PWM_GetPWMId(dal_device_handle h, uint32_t channel, uint32_t *id) { PWM_CALL(get_id, channel, id); }
dal_result PWM_ReleasePWMId(dal_device_handle h, uint32_t id) { PWM_CALL(release_id, id); }
dal_result PWM_Enable(dal_device_handle h, uint32_t id, uint32_t enable) { PWM_CALL(enable, id, enable); }
dal_result PWM_SetFrequency(dal_device_handle h, uint32_t id, uint32_t hz) { PWM_CALL(set_frequency, id, hz); }
dal_result PWM_SetDutyCycle(dal_device_handle h, uint32_t id, uint32_t percent) { PWM_CALL(set_duty_cycle, id, percent); }
dal_result PWM_GetClockFrequency(dal_device_handle h, uint32_t id, uint32_t *hz) { PWM_CALL(get_clock_frequency, id, hz); }

}  // extern "C"

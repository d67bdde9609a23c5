// GPIO interrupt controller over the pin block's interrupt registers, the
// interrupt controller's summary and direct-connect lines, the wake-up
// controller and the crystal oscillator's power vote.
#include "gpioint.h"

#include <cstring>

#include "ulog_core.h"
#include "ulog_front.h"
#include "busywait.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "intc.h"
#include "memheap.h"
#include "mpmint.h"
#include "npa.h"
#include "timetick.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Drives GPIO interrupts for one processor, delivering each either through the shared summary line
// or through a direct-connect line bound to the GPIO. Calls come in through the C wrappers and the
// device's operation table, and change the GPIO's record and registers under one mutex. On the
// summary line, summary_isr scans the pins and calls the handlers. On a direct-connect line the
// interrupt controller calls the handler itself. An active GPIO either uses a wake-up controller
// input or counts in the oscillator vote. gpioint must run before anything can attach, and the
// operations work once gpioint_init has set ready.
constexpr uint32_t kGpios = GPIOINT_GPIOS;
constexpr uint32_t kSummaryPath = 0x7FFFFFFFu;
constexpr uint32_t kNoMpmLine = 0xFFFFFFFFu;
constexpr uint32_t kEvents = 50;
constexpr uint32_t kMaxLines = 8;
constexpr char kVoteClient[] = "tramp_gpio";

// The pin block's interrupt registers of GPIO n, at base + 0x1000 n.
constexpr uint32_t kStride = 0x1000;
constexpr uint32_t kIntrCfg = 0x8;
constexpr uint32_t kIntrStatus = 0xC;
constexpr uint32_t kEnable = 0x1;
constexpr uint32_t kPolarityHigh = 0x2;
constexpr uint32_t kDetShift = 2;
// Detection value 0 means level, which is how summary_isr tells levels from edges.
constexpr uint32_t kDetMask = 0x3u << kDetShift;
constexpr uint32_t kRawStatus = 0x10;
constexpr uint32_t kTargetShift = 5;
constexpr uint32_t kTargetMask = 0x7u << kTargetShift;
constexpr uint32_t kDirConnEnable = 0x100;
// Direct-connect line k's register.
constexpr uint32_t kDirConnBase = 0x102000;
constexpr uint32_t kDirConnPolarityHigh = 0x100;

// Record flags.
constexpr uint16_t kFlagMpmMapped = 0x2;
constexpr uint16_t kFlagMpmEnabled = 0x4;
constexpr uint16_t kFlagRegistered = 0x8;
constexpr uint16_t kFlagVoting = 0x100;   // counted in the power vote

// Indexed by GPIO number; a null handler means the GPIO has no client. The counts and the stamp
// are written by summary_isr alone, so they stand still for a GPIO on a direct-connect line.
struct gpio_record {
    gpioint_isr handler;
    void *ctx;
    uint32_t count;
    // At 19.2 MHz the low 32 bits wrap after about 224 seconds.
    uint32_t last_stamp;     // low word
    uint32_t unhandled;
    uint32_t line;           // direct-connect line, kSummaryPath for the summary line
    uint8_t trigger;
    uint32_t mpm_line;
    uint16_t flags;
};

// What a first attach sets up; built afresh on each.
struct runtime {
    zvrt_mutex mutex;
    gpio_record gpios[kGpios];
    gpioint_event events[kEvents];
    // Slot that the next event goes into; once the ring is full it is also the oldest event.
    uint32_t next_event;
    uint32_t event_count;
    uint32_t votes;          // enabled GPIO interrupts that are no wake-up inputs
    npa_client_handle client;
    dal_device_handle intc;
    dal_device_handle timetick;
    uint32_t base;
    uint32_t processor;
    uint32_t target;         // the processor's value in the target field
    uint32_t platform;
    uint32_t summary_id;
    uint32_t line_count;
    // Entry k belongs to direct-connect register k, and its gpio field shows which GPIO holds the
    // line. The records refer to lines by this index.
    gpioint_direct_connect lines[kMaxLines];
};

struct gpioint_dev {
    dal_device_ctx base;
};

// Shared by both device ids. Everything outside rt survives a new initialisation, which replaces
// rt as a whole.
struct state {
    dal_driver_ctx drv;
    gpioint_dev devs[2];
    bool started;            // the start-up init has run
    bool ready;
    ulog_handle log;
    dal_device_handle own;   // the start-up init's handle
    runtime rt;
};

state g;

// Drops the message while there is no log. count is the number of arguments the format uses, so 0
// goes with a format that has none.
void log(uint32_t count, const char *fmt, uint32_t a = 0) {
    if (g.log != nullptr) ulog_realtime_printf(g.log, count, fmt, a);
}

// ---- registers ----------------------------------------------------------------

uint32_t cfg_reg(uint32_t gpio) { return g.rt.base + kStride * gpio + kIntrCfg; }
uint32_t status_reg(uint32_t gpio) { return g.rt.base + kStride * gpio + kIntrStatus; }
uint32_t line_reg(uint32_t line) { return g.rt.base + kDirConnBase + 4 * line; }

// Bits in clear go first, so a bit in both masks ends up set. Callers rely on this to replace a
// whole field, such as the target, in one write.
void set_cfg(uint32_t gpio, uint32_t clear, uint32_t set) {
    out_dword(cfg_reg(gpio), (in_dword(cfg_reg(gpio)) & ~clear) | set);
}

// The target field's value for a processor code.
uint32_t target_field(uint32_t processor) {
    switch (processor) {
    case 0: return 5;
    case 1: case 2: case 3: case 4: return processor;
    case 5: return 0;
    default: return 7;
    }
}

// Detection and polarity in the pin for a trigger.
uint32_t pin_trigger_bits(uint32_t trigger) {
    switch (trigger) {
    case GPIOINT_TRIGGER_HIGH: return kPolarityHigh;
    case GPIOINT_TRIGGER_LOW: return 0;
    case GPIOINT_TRIGGER_RISING: return (1u << kDetShift) | kPolarityHigh;
    case GPIOINT_TRIGGER_FALLING: return (2u << kDetShift) | kPolarityHigh;
    default: return 3u << kDetShift;
    }
}

// The interrupt controller's trigger for a direct-connect line: the line
// carries the pin through its polarity, which some platforms set for the
// low and falling kinds.
uint32_t controller_trigger(uint32_t trigger) {
    const bool polarity_in_pin = g.rt.platform == 1 || g.rt.platform == 2;
    switch (trigger) {
    case GPIOINT_TRIGGER_HIGH: return INTC_TRIGGER_HIGH;
    case GPIOINT_TRIGGER_LOW: return polarity_in_pin ? INTC_TRIGGER_HIGH : INTC_TRIGGER_LOW;
    case GPIOINT_TRIGGER_RISING: return INTC_TRIGGER_RISING;
    default: return polarity_in_pin ? INTC_TRIGGER_RISING : INTC_TRIGGER_FALLING;
    }
}

// Shares a register with the GPIO number, which is below 63 and so does not reach bit 8. GPIO 20
// on a rising edge is written as 0x114.
uint32_t line_polarity(uint32_t trigger) {
    return trigger == GPIOINT_TRIGGER_HIGH || trigger == GPIOINT_TRIGGER_RISING
               ? kDirConnPolarityHigh
               : 0;
}

bool on_line(const gpio_record &r) { return r.line != kSummaryPath; }
// Call this only when on_line holds: kSummaryPath is far outside the lines array.
uint32_t line_id(const gpio_record &r) { return g.rt.lines[r.line].interrupt_id; }

// ---- the power vote and the wake-up controller -----------------------------

void update_vote() {
    if (g.rt.client == nullptr) return;
    if (g.rt.votes > 0) npa_issue_scalar_request(g.rt.client, 1);
    else npa_cancel_request(g.rt.client);
}

// The flag makes each GPIO count once at most. Enabling one GPIO twice and disabling it once takes
// votes from 0 to 1, 1 and back to 0, so repeated calls cannot unbalance the count.
void vote_add(gpio_record &r) {
    if (r.flags & kFlagVoting) return;
    r.flags |= kFlagVoting;
    ++g.rt.votes;
    update_vote();
}

void vote_remove(gpio_record &r) {
    if (!(r.flags & kFlagVoting)) return;
    r.flags &= uint16_t(~kFlagVoting);
    --g.rt.votes;
    update_vote();
}

// The tables are indexed by trigger: falling (3) gives edge 1 and polarity 0, both edges (4) gives
// 1 and 2. The trigger must therefore be stored in the record, and be at most 4, before this runs.
// The GPIO number comes from the record's position, so r must be an element of g.rt.gpios and not
// a copy.
void mpm_configure(gpio_record &r) {
    static constexpr uint32_t edge[] = {0, 0, 1, 1, 1};
    static constexpr uint32_t high[] = {1, 0, 1, 0, 2};
    r.flags |= kFlagMpmEnabled;
    mpmint_config_gpio(uint32_t(&r - g.rt.gpios), edge[r.trigger], high[r.trigger]);
}

void mpm_disable(gpio_record &r) {
    r.flags &= uint16_t(~kFlagMpmEnabled);
    mpmint_disable_gpio(uint32_t(&r - g.rt.gpios));
}

// Interrupts that no longer reach the summary line or a direct-connect line
// neither wake the chip nor hold the vote.
void routing_on(gpio_record &r) {
    if (r.flags & kFlagMpmMapped) mpm_configure(r);
    else vote_add(r);
}

void routing_off(gpio_record &r) {
    if (r.flags & kFlagMpmMapped) mpm_disable(r);
    else vote_remove(r);
}

// Called when the oscillator resource becomes available; data carries its name. The client is
// created before the mutex is taken, and update_vote then catches up with GPIOs enabled in the
// meantime.
void xo_available(void *, unsigned int, void *data, unsigned int) {
    npa_client_handle c = npa_create_sync_client(static_cast<const char *>(data), kVoteClient,
                                                 NPA_CLIENT_REQUIRED);
    zvrt::MutexGuard lock(&g.rt.mutex);
    g.rt.client = c;
    update_vote();
}

// ---- the summary line ---------------------------------------------------------

// The lowest GPIO pending and enabled for this processor, or kGpios.
uint32_t next_pending() {
    for (uint32_t n = 0; n < kGpios; ++n) {
        if (in_dword(status_reg(n)) == 0) continue;
        const uint32_t cfg = in_dword(cfg_reg(n));
        if ((cfg & kEnable) && ((cfg & kTargetMask) >> kTargetShift) == g.rt.target) return n;
    }
    return kGpios;
}

// Interrupt context, without the mutex: reads records, writes the event ring
// and the counts.
void summary_isr(void *) {
    // The scan restarts at GPIO 0 after each interrupt, so lower numbers go first and the handler
    // returns only when nothing is pending. A level handler has to remove its cause, or the rescan
    // can find the same GPIO again.
    for (uint32_t n; (n = next_pending()) < kGpios;) {
        gpio_record &r = g.rt.gpios[n];
        // Read before the handler runs, so the clearing below follows the kind of trigger that was
        // taken even if the handler changes it.
        const bool level = (in_dword(cfg_reg(n)) & kDetMask) == 0;
        // An edge is cleared first so that the next one is not lost; a level
        // only once its handler has removed the cause.
        if (!level) out_dword(status_reg(n), 0);
        uint64_t now = 0;
        timetick_get_count64(g.rt.timetick, &now);
        g.rt.events[g.rt.next_event] = gpioint_event{now, n};
        g.rt.next_event = (g.rt.next_event + 1) % kEvents;
        // Stops at 50, after which each new event overwrites the oldest.
        if (g.rt.event_count < kEvents) ++g.rt.event_count;
        ++r.count;
        r.last_stamp = uint32_t(now);
        if (r.handler != nullptr) {
            r.handler(r.ctx);
        } else {
            ++r.unhandled;
            // With nobody to remove the cause, a level would keep this loop busy for good, so the
            // GPIO is switched off.
            set_cfg(n, kEnable, 0);
        }
        if (level) out_dword(status_reg(n), 0);
    }
}

// ---- registration -------------------------------------------------------------

void to_summary_path(uint32_t gpio) {
    gpio_record &r = g.rt.gpios[gpio];
    if (on_line(r)) g.rt.lines[r.line].gpio = GPIOINT_LINE_FREE;
    r.line = kSummaryPath;
    set_cfg(gpio, kDirConnEnable, 0);
}

// Lowest free line, or kSummaryPath when all are taken or the platform has none.
uint32_t free_line() {
    for (uint32_t k = 0; k < g.rt.line_count; ++k) {
        if (g.rt.lines[k].gpio == GPIOINT_LINE_FREE) return k;
    }
    return kSummaryPath;
}

// The detection settles before the status it may have set is cleared.
void configure_summary(uint32_t gpio, uint32_t trigger) {
    // Enable is cleared along with the old setting, so nothing is delivered while the detection
    // changes. For target 5 and a rising edge the new bits are 0xA0, 0x10 and 0x6, together 0xB6;
    // the last step adds enable for 0xB7.
    set_cfg(gpio, kTargetMask | kDetMask | kPolarityHigh | kDirConnEnable | kEnable,
            (g.rt.target << kTargetShift) | kRawStatus | pin_trigger_bits(trigger));
    busywait_us(5);
    out_dword(status_reg(gpio), 0);
    set_cfg(gpio, 0, kEnable);
}

// The record must already hold the handler and context, because they are handed to the interrupt
// controller here.
bool configure_line(uint32_t gpio, uint32_t line, uint32_t trigger, uint32_t flags) {
    gpio_record &r = g.rt.gpios[gpio];
    // Both sides of the binding are set first, since line_id reads the record's line. If the
    // registration fails, to_summary_path undoes both.
    g.rt.lines[line].gpio = gpio;
    r.line = line;
    out_dword(line_reg(line), gpio | line_polarity(trigger));
    // Turning off the pin's summary enable keeps summary_isr from serving the same interrupt a
    // second time.
    set_cfg(gpio, kEnable, kDirConnEnable);
    // Without the direct-connect flag the priority bits are ignored and 0 is used. Flags of
    // 0x30010 ask for a line with priority 3.
    const uint32_t priority =
        (flags & GPIOINT_FLAG_DIRECT_CONNECT) ? (flags >> 16) & 0xFFu : 0;
    if (intc_register_isr(g.rt.intc, line_id(r), r.handler, r.ctx,
                          INTC_FLAGS(priority, controller_trigger(trigger))) != DAL_SUCCESS) {
        to_summary_path(gpio);
        return false;
    }
    return true;
}

bool configure(uint32_t gpio, uint32_t trigger, uint32_t flags) {
    gpio_record &r = g.rt.gpios[gpio];
    // Both edges only on the summary line; any other trigger takes a line
    // when one is free, asked for or not.
    uint32_t line = kSummaryPath;
    // A GPIO registered again keeps its line instead of taking a second one.
    if (trigger != GPIOINT_TRIGGER_DUAL_EDGE) line = on_line(r) ? r.line : free_line();
    // Refused before any register or record field is touched. This also turns down both edges
    // combined with the direct-connect flag, even when lines are free.
    if ((flags & GPIOINT_FLAG_DIRECT_CONNECT) && line == kSummaryPath) return false;
    r.trigger = uint8_t(trigger);
    if (line == kSummaryPath) {
        if (on_line(r)) {
            // Reached when a GPIO on a line is registered again for both edges. The interrupt is
            // unregistered while the record still knows its line.
            intc_unregister_isr(g.rt.intc, line_id(r));
            to_summary_path(gpio);
        }
        configure_summary(gpio, trigger);
    } else if (!configure_line(gpio, line, trigger, flags)) {
        return false;
    }
    // Comes after the trigger is stored, which mpm_configure reads.
    routing_on(r);
    r.flags |= kFlagRegistered;
    return true;
}

// ready is tested as well as the range, because the mutex and the register base exist only after a
// completed initialisation.
bool valid(uint32_t gpio) { return g.ready && gpio < kGpios; }

dal_result op_register_ex(dal_device_handle, uint32_t gpio, uint32_t trigger, gpioint_isr isr,
                          void *ctx, uint32_t flags) {
    if (!valid(gpio)) {
        log(1, "GPIOIntr_RegisterIsr : This GPIO %d is not supported", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    gpio_record &r = g.rt.gpios[gpio];
    // The same handler may register again to change its context, trigger or flags; a different one
    // has to wait for a deregistration.
    if (r.handler != nullptr && r.handler != isr) {
        log(1, "GPIOIntr_RegisterIsr:This GPIO %d is already assigned", gpio);
        return DAL_ERROR;
    }
    {
        // The summary handler reads the pair without the mutex.
        zvrt::IntLock off;
        // Stored before configure, which passes the pair to the interrupt controller for a line
        // and may enable the pin for the summary line.
        r.handler = isr;
        r.ctx = ctx;
    }
    // A null isr gets this far only if the GPIO had no handler, as the check above refuses it
    // otherwise.
    if (isr == nullptr || trigger > GPIOINT_TRIGGER_DUAL_EDGE || !configure(gpio, trigger, flags)) {
        zvrt::IntLock off;
        r.handler = nullptr;
        r.ctx = nullptr;
        log(1, "GPIOIntr_RegisterIsr:GPIO Configuration failed! for gpio %d", gpio);
        return DAL_ERROR;
    }
    return DAL_SUCCESS;
}

dal_result op_register(dal_device_handle h, uint32_t gpio, uint32_t trigger, gpioint_isr isr,
                       void *ctx) {
    return op_register_ex(h, gpio, trigger, isr, ctx, 0);
}

dal_result op_deregister(dal_device_handle, uint32_t gpio, gpioint_isr isr) {
    if (!valid(gpio)) {
        log(1, "GPIOIntr_DeregisterIsr : invalid GPIO %d", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    gpio_record &r = g.rt.gpios[gpio];
    // A null isr matches nothing, so it cannot remove a handler or pass for a GPIO that has none.
    if (r.handler == nullptr || r.handler != isr) {
        log(1, "GPIO Interrupt Controller: : invalid GPIO %d", gpio);
        return DAL_ERROR;
    }
    // The source is shut off before the handler is cleared below, so that a late interrupt does
    // not count as unhandled. line_id also has to be read before to_summary_path resets the line.
    if (on_line(r)) intc_unregister_isr(g.rt.intc, line_id(r));
    else set_cfg(gpio, kEnable, 0);
    to_summary_path(gpio);
    r.flags &= uint16_t(~kFlagRegistered);
    // Clears the wake-up input or the vote according to the mapping, which itself stays for the
    // next registration.
    routing_off(r);
    zvrt::IntLock off;
    r.handler = nullptr;
    r.ctx = nullptr;
    return DAL_SUCCESS;
}

// ---- the other operations --------------------------------------------------

dal_result op_set_trigger(dal_device_handle, uint32_t gpio, uint32_t trigger) {
    if (!valid(gpio)) {
        log(1, "GPIOIntr_SetTrigger : This GPIO %d is invalid", gpio);
        return DAL_ERROR;
    }
    if (trigger > GPIOINT_TRIGGER_DUAL_EDGE) return DAL_ERROR;
    zvrt::MutexGuard lock(&g.rt.mutex);
    gpio_record &r = g.rt.gpios[gpio];
    if (!on_line(r)) {
        set_cfg(gpio, kDetMask | kPolarityHigh, pin_trigger_bits(trigger));
    } else {
        // A line cannot take both edges: such a GPIO stays as it is.
        if (trigger == GPIOINT_TRIGGER_DUAL_EDGE) return DAL_ERROR;
        const uint32_t id = line_id(r);
        // The interrupt is off while polarity and trigger change, and whatever the change latched
        // is cleared before it is enabled again. Otherwise the switch itself could look like an
        // interrupt.
        intc_disable(g.rt.intc, id);
        out_dword(line_reg(r.line), gpio | line_polarity(trigger));
        intc_set_trigger(g.rt.intc, id, controller_trigger(trigger));
        intc_clear(g.rt.intc, id);
        intc_enable(g.rt.intc, id);
    }
    r.trigger = uint8_t(trigger);
    // With the wake-up input off, the stored trigger is enough: mpm_configure picks it up when the
    // GPIO is next enabled.
    if (r.flags & kFlagMpmEnabled) mpm_configure(r);
    return DAL_SUCCESS;
}

dal_result op_is_enabled(dal_device_handle, uint32_t gpio, uint32_t *out) {
    if (!valid(gpio) || out == nullptr) {
        log(1, "GPIOIntr_IsInterruptEnabled : invalid GPIO %d", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    const gpio_record &r = g.rt.gpios[gpio];
    // A GPIO on a line has its pin enable cleared, so the answer has to come from the interrupt
    // controller.
    if (on_line(r)) return intc_is_enabled(g.rt.intc, line_id(r), out);
    *out = (in_dword(cfg_reg(gpio)) & kEnable) ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_is_pending(dal_device_handle, uint32_t gpio, uint32_t *out) {
    if (!valid(gpio) || out == nullptr) {
        log(1, "GPIOIntr_IsInterruptPending : invalid GPIO %d", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    const gpio_record &r = g.rt.gpios[gpio];
    if (on_line(r)) return intc_is_pending(g.rt.intc, line_id(r), out);
    *out = in_dword(status_reg(gpio)) != 0 && (in_dword(cfg_reg(gpio)) & kEnable) ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_unsupported(dal_device_handle) { return DAL_ERROR; }
dal_result op_nothing(dal_device_handle) { return DAL_SUCCESS; }

// The handler, line and trigger stay in place, so op_enable can resume without a new registration.
dal_result op_disable(dal_device_handle, uint32_t gpio) {
    if (!valid(gpio)) {
        log(1, "GPIOIntr_DisableInterrupt :This GPIO %d to be triggered is not supported", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    gpio_record &r = g.rt.gpios[gpio];
    if (on_line(r)) intc_disable(g.rt.intc, line_id(r));
    else set_cfg(gpio, kEnable, 0);
    routing_off(r);
    return DAL_SUCCESS;
}

dal_result op_enable(dal_device_handle, uint32_t gpio) {
    if (!valid(gpio)) {
        log(1, "GPIO Interrupt Controller: This GPIO %d to be triggered is not supported", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    gpio_record &r = g.rt.gpios[gpio];
    if (on_line(r)) intc_enable(g.rt.intc, line_id(r));
    else set_cfg(gpio, 0, kEnable);
    // Only a registered interrupt wakes the chip or holds the vote.
    if (r.flags & kFlagRegistered) routing_on(r);
    return DAL_SUCCESS;
}

// The mapping may come before or after the registration. When it comes first, configure picks it
// up through routing_on.
dal_result op_map_mpm(dal_device_handle, uint32_t gpio, uint32_t mpm_line) {
    if (!valid(gpio)) {
        log(1, "GPIOIntr_MapMPMInterrupts: This GPIO %d is not supported", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    gpio_record &r = g.rt.gpios[gpio];
    r.mpm_line = mpm_line;
    r.flags |= kFlagMpmMapped;
    if (r.flags & kFlagRegistered) {
        // The wake-up input is set up before the vote is given up, so the GPIO is covered by one
        // of them throughout.
        mpm_configure(r);
        vote_remove(r);
    }
    return DAL_SUCCESS;
}

// A raise on the summary line is taken only while the GPIO is enabled, because next_pending skips
// disabled pins.
dal_result op_trigger(dal_device_handle, uint32_t gpio) {
    if (!valid(gpio)) {
        log(1, "GPIO Interrupt Controller: This GPIO %d is not supported", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    const gpio_record &r = g.rt.gpios[gpio];
    if (r.handler == nullptr) {
        log(1, "GPIOIntr_TriggerInterrupt:This GPIO %d does not have a client ", gpio);
        return DAL_ERROR;
    }
    if (on_line(r)) return intc_trigger(g.rt.intc, line_id(r));
    out_dword(status_reg(gpio), 1);
    return DAL_SUCCESS;
}

dal_result op_clear(dal_device_handle, uint32_t gpio) {
    if (!valid(gpio)) {
        log(1, "GPIOIntr_ClearInterrupt : This GPIO %d is not supported", gpio);
        return DAL_ERROR;
    }
    zvrt::MutexGuard lock(&g.rt.mutex);
    const gpio_record &r = g.rt.gpios[gpio];
    if (on_line(r)) return intc_clear(g.rt.intc, line_id(r));
    out_dword(status_reg(gpio), 0);
    return DAL_SUCCESS;
}

// Reads the status alone, so unlike op_is_pending it reports 1 for a disabled GPIO too. It is a
// single register read of no shared record, hence no mutex.
dal_result op_is_set(dal_device_handle, uint32_t gpio, uint32_t *out) {
    if (!valid(gpio) || out == nullptr) return DAL_ERROR;
    *out = in_dword(status_reg(gpio)) != 0 ? 1 : 0;
    return DAL_SUCCESS;
}

// ---- start-up -----------------------------------------------------------------

bool number(const dal_prop_handle &p, const char *name, uint32_t *out) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(&p, name, 0, &v) != 0) return false;
    *out = v.val.number;
    return true;
}

// The configuration; false (with the reason in the log) when it is unusable.
bool read_config(const char **xo_resource) {
    dal_prop_handle p{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle(DAL_DEVICE_ID_GPIOINT, &p) != 0 ||
        !number(p, "PROCESSOR", &g.rt.processor) ||
        dal_sys_get_property_value(&p, "XO_SHUTDOWN_RSRC", 0, &v) != 0) {
        log(0, "GPIO Interrupt Controller: Target Data is corrupt");
        return false;
    }
    *xo_resource = v.val.string;
    uint32_t phys = 0;
    if (!number(p, "GPIOINT_PHYSICAL_ADDRESS", &phys)) {
        log(0, "GPIO Interrupt Controller: could not get a base address for GPIOInt");
        return false;
    }
    if (!number(p, "INTERRUPT_PLATFORM", &g.rt.platform)) {
        log(0, "GPIO Interrupt Controller: could not the main interrupt controller for GPIOInt");
        return false;
    }
    // A missing count is no error: it means there are no direct-connect lines and every GPIO
    // shares the summary line.
    if (!number(p, "NUMBER_OF_DIRECT_CONNECT_INTERRUPTS", &g.rt.line_count)) g.rt.line_count = 0;
    if (g.rt.line_count > kGpios || g.rt.line_count > kMaxLines) {
        log(0, "GPIO Interrupt Controller: Invalid Config Data ");
        return false;
    }
    if (!number(p, "SUMMARY_INTR_ID", &g.rt.summary_id)) {
        log(0, "GPIO Interrupt Controller: summary intr id is corrupt");
        return false;
    }
    // Each entry takes 12 bytes, so 8 lines need at least 96. The length is checked before the
    // copy, and the count limit above keeps the copy within the array.
    if (g.rt.line_count > 0) {
        if (dal_sys_get_property_value(&p, "DIRECT_CONNECT_CONFIG_MAP", 0, &v) != 0 ||
            v.length < g.rt.line_count * sizeof(gpioint_direct_connect)) {
            log(0, "GPIO Interrupt Controller: gpioint_config_map is corrupt");
            return false;
        }
        std::memcpy(g.rt.lines, v.val.structure, g.rt.line_count * sizeof(gpioint_direct_connect));
    }
    dal_device_handle hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) return false;
    const bool mapped = hwio_map_region_by_address(hwio, phys, &g.rt.base) == DAL_SUCCESS;
    // The handle is needed just for the mapping and is given back whether or not that worked.
    dal_device_detach(hwio);
    return mapped;
}

dal_result gpioint_init(dal_device_handle) {
    if (g.ready) return DAL_SUCCESS;   // its other id came first
    if (ulog_core_log_create(&g.log, "GPIOInt Log", 512, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) ==
        ULOG_SUCCESS)
        ulog_core_set_header(g.log, "Content-Type: text/tagged-log-1.0;");
    // Starts from empty records, votes and events, so the mutex has to be initialised after this
    // and not before.
    g.rt = runtime{};
    zvrt_mutex_init(&g.rt.mutex);
    const char *xo = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.rt.intc) != DAL_SUCCESS ||
        dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.rt.timetick) != DAL_SUCCESS ||
        !read_config(&xo)) {
        return DAL_ERROR;
    }
    g.rt.target = target_field(g.rt.processor);
    // Every GPIO starts on the summary line.
    for (uint32_t k = 0; k < g.rt.line_count; ++k) g.rt.lines[k].gpio = GPIOINT_LINE_FREE;
    // Done before the summary handler is registered, so it finds finished records and no pin still
    // tied to a line.
    for (uint32_t n = 0; n < kGpios; ++n) {
        g.rt.gpios[n].line = kSummaryPath;
        g.rt.gpios[n].mpm_line = kNoMpmLine;
        set_cfg(n, kDirConnEnable, 0);
    }
    g.ready = true;
    // The mutex is not held here, so xo_available can take it even if it is called straight away.
    npa_resource_available_cb(xo, xo_available, nullptr);
    if (intc_register_isr(g.rt.intc, g.rt.summary_id, summary_isr, nullptr,
                          INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS) {
        g.ready = false;
        return DAL_ERROR;
    }
    // Lets the wake-up controller map a GPIO and raise its interrupt through the public functions.
    static constexpr mpmint_controller_ops kWakeupOps = {gpioint_map_mpm, gpioint_trigger, nullptr};
    mpmint_controller_register(DAL_DEVICE_ID_GPIOINT, &kWakeupOps);
    return DAL_SUCCESS;
}

dal_result gpioint_driver_deinit(dal_driver_ctx *) {
    if (!g.ready) return DAL_SUCCESS;
    // Turns new operations away through valid before anything is taken apart. The summary handler
    // goes next, while the controller's handle is still attached, and rt is wiped last because the
    // handles live in it.
    g.ready = false;
    intc_unregister_isr(g.rt.intc, g.rt.summary_id);
    dal_device_detach(g.rt.intc);
    dal_device_detach(g.rt.timetick);
    if (g.rt.client != nullptr) npa_destroy_client(g.rt.client);
    zvrt_mutex_destroy(&g.rt.mutex);
    g.rt = runtime{};
    return DAL_SUCCESS;
}

// Each client has its own context, taken from the heap and given back when
// its last reference goes.
uint32_t gpioint_detach(dal_device_handle h) {
    dal_client_ctx *client = h->client;
    const uint32_t left = dal_fw_release(client);
    if (left == 0) sys_free(client);
    return left;
}

// Declared ahead because the table below names it and its definition uses the table.
dal_result gpioint_attach(const char *name, dal_device_id id, dal_device_handle *out);

// Filled by position, so the order must match dal_gpioint_interface. The unsupported entries hold
// their slots so that the later operations keep their numbers.
constexpr dal_gpioint_interface k_iface = {
    {gpioint_attach, gpioint_detach, gpioint_init, dal_std_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_set_trigger, op_register, op_deregister, op_is_enabled, op_is_pending, op_unsupported,
    op_nothing, op_disable, op_enable, op_unsupported, op_unsupported, op_map_mpm,
    op_unsupported, op_trigger, op_clear, op_is_set, op_register_ex,
};

dal_result gpioint_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    *out = nullptr;
    if (!g.started) {
        log(0, "GPIO Interrupt Controller: Client cannot attach before GPIOInt_Init ");
        return DAL_ERROR;
    }
    // Filled in on the first attach; the 2 matches both the devs array and the two ids.
    if (g.drv.devices == nullptr) {
        g.drv = dal_driver_ctx{nullptr, gpioint_driver_deinit, 2, sizeof(gpioint_dev), 0, 0, g.devs};
    }
    // A framework that forgot its devices starts the driver afresh.
    if (g.drv.initialised == 0) g.ready = false;
    auto *client = static_cast<dal_client_ctx *>(sys_calloc(1, sizeof(dal_client_ctx)));
    if (client == nullptr) return DAL_ERROR;
    const dal_result r = dal_fw_attach_static(name, id, &g.drv, client, &k_iface.base, out);
    // A failed attach leaves nobody to detach, so the context is freed here.
    if (r != DAL_SUCCESS) sys_free(client);
    return r;
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_GPIOINT, DAL_DEVICE_ID_GPIOINT_ALT};

const dal_gpioint_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_gpioint_interface>(h);
}

}  // namespace

extern "C" {

const dal_driver_info dal_gpioint_driver_info = {gpioint_attach, 2, k_ids};

void gpioint(void) {
    // Must come before the attach, which gpioint_attach refuses until this is set.
    g.started = true;
    if (dal_device_attach(DAL_DEVICE_ID_GPIOINT, &g.own) != DAL_SUCCESS) g.own = nullptr;
}

// Expands to a declaration and a return, so it has to be the whole body of a function whose handle
// is called h. Without an interface the result is DAL_ERROR.
#define GPIOINT_CALL(op, ...)                                  \
    const dal_gpioint_interface *i = iface(h);                 \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result gpioint_set_trigger(dal_device_handle h, uint32_t gpio, uint32_t trigger) { GPIOINT_CALL(set_trigger, gpio, trigger); }
dal_result gpioint_register_isr(dal_device_handle h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *ctx) {
    GPIOINT_CALL(register_isr, gpio, trigger, isr, ctx);
}
dal_result gpioint_register_isr_ex(dal_device_handle h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *ctx,
                                   uint32_t flags) {
    GPIOINT_CALL(register_isr_ex, gpio, trigger, isr, ctx, flags);
}
dal_result gpioint_deregister_isr(dal_device_handle h, uint32_t gpio, gpioint_isr isr) { GPIOINT_CALL(deregister_isr, gpio, isr); }
dal_result gpioint_is_enabled(dal_device_handle h, uint32_t gpio, uint32_t *out) { GPIOINT_CALL(is_enabled, gpio, out); }
dal_result gpioint_is_pending(dal_device_handle h, uint32_t gpio, uint32_t *out) { GPIOINT_CALL(is_pending, gpio, out); }
dal_result gpioint_disable(dal_device_handle h, uint32_t gpio) { GPIOINT_CALL(disable, gpio); }
dal_result gpioint_enable(dal_device_handle h, uint32_t gpio) { GPIOINT_CALL(enable, gpio); }
dal_result gpioint_map_mpm(dal_device_handle h, uint32_t gpio, uint32_t mpm_line) { GPIOINT_CALL(map_mpm, gpio, mpm_line); }
dal_result gpioint_trigger(dal_device_handle h, uint32_t gpio) { GPIOINT_CALL(trigger, gpio); }
dal_result gpioint_clear(dal_device_handle h, uint32_t gpio) { GPIOINT_CALL(clear, gpio); }
dal_result gpioint_is_set(dal_device_handle h, uint32_t gpio, uint32_t *out) { GPIOINT_CALL(is_set, gpio, out); }

uint32_t gpioint_events(gpioint_event *out, uint32_t max) {
    if (out == nullptr || !g.ready) return 0;
    // Keeps summary_isr from moving the ring during the copy.
    zvrt::IntLock off;
    const uint32_t n = g.rt.event_count < max ? g.rt.event_count : max;
    // Adding kEvents keeps the subtraction from going below zero. With 3 events and next_event 3
    // the copy starts at slot 0; with a full ring and next_event 7 it starts at slot 7. If max is
    // smaller than the count, the newest events are the ones left out.
    const uint32_t first = (g.rt.next_event + kEvents - g.rt.event_count) % kEvents;
    for (uint32_t i = 0; i < n; ++i) out[i] = g.rt.events[(first + i) % kEvents];
    return n;
}

}  // extern "C"

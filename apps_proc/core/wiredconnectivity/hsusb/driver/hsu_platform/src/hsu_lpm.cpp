// Low-power mode of the device controller core with its PHY: entry when the
// bus is suspended or the cable is out, exit on bus activity, VBUS or
// register access; the XO vote; the remote-wake-up GPIO's counters.
#include <initializer_list>

#include "dal.h"
#include "err.h"
#include "hsu_bus_mode.h"
#include "hsu_conf_sel.h"
#include "hsu_lpm.h"
#include "hsu_log.h"
#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"
#include "hsu_platform.h"
#include "hsu_platform_internal.h"
#include "hsu_timer.h"
#include "hsu_vregmgr.h"
#include "hw_io.h"
#include "intc.h"
#include "npa.h"
#include "tlmm.h"

namespace {

// Takes the USB controller and its PHY into low power and back. Entry chooses by VBUS: with the
// cable in, clocks, bus votes and the oscillator vote go once software and the PHY both agree and
// the link is in U3; with it out, the regulators and the bus interrupt go too. Exit restores these
// according to what entry recorded. Both run under the bus lock and share g with the bus's own
// low-power state. The rest drives a board pin that signals remote wake-up, with a timer that
// gives up waiting for the host.
constexpr uint32_t kIrqPowerEvent = 74, kIrqPhy = 168;
constexpr uint32_t kKindSoftware = 0, kKindPhyL2 = 1;
constexpr uint32_t kXoOn = 2, kXoOff = 0;
// The controller's USB2 PHY configuration and device status registers.
constexpr uint32_t kUsb2PhyConfig = 0x01A0C200u, kDeviceStatus = 0x01A0C70Cu;
constexpr uint32_t kSuspendPhy = 1u << 6, kEnableSleep = 1u << 8;
constexpr uint32_t kPhyConfigCleared = (1u << 14) | (1u << 16) | (1u << 25);
constexpr uint32_t kLinkStateU3 = 3;
constexpr uint32_t kWrapperPowerEvent = 0x01AF8858u;
// PHY power controls written around low-power mode.
constexpr uint32_t kPhyPowerA = 0x0006C0D0u, kPhyPowerB = 0x0006C0D4u, kPhyPowerSave = 0x0006C0DCu,
                   kPhyPowerState = 0x0006C03Cu, kPhyPowerDown = 0x0006C0ECu;

struct Lpm {
    bool feature_active;
    bool l2_seen;
    bool p3_seen;
    // Software's consent to power down, one of the conditions enter_suspended() tests; an
    // interrupt of the core withdraws it through hsu_lpm_clear_sw_vote().
    bool sw_vote;
    // The PHY power writes of a suspend entry have been made and wait to be undone by the next
    // exit, which clears this.
    bool first_writes_done;
    npa_client_handle xo;
    bool xo_voted;   // the vote in force, taken up by a client made later
    dal_device_handle intc;
    uint32_t xo_shutdowns;
    // The remote-wake-up GPIO (the production board has none).
    struct {
        bool ready;
        dal_device_handle pins;
        uint32_t config, output;   // the pin's configuration and output words
        bool high;
        uint32_t wakeups, clear_features, timeouts;
        uint32_t timeout_ms;
        hsu_timer_handle timer;
    } gpio;
};
Lpm g;

// Pin words of the remote-wake-up GPIO: an output, driven low when
// configured; the pin number in bits 4-13.
constexpr uint32_t kWakePinConfig = 0x20404000u, kWakePinOutput = 0x20004000u;

void wake_pin(uint32_t level) {
    if (tlmm_gpio_out(g.gpio.pins, g.gpio.output, level) != DAL_SUCCESS) ERR_FATAL(g.gpio.output, level, 0);
}

// The host did not clear the wake-up feature in time after the pin went
// high: the pin goes low and the wake-up is given up.
void wake_pin_timeout(void *) {
    // The host's clear-feature has already ended this wake-up, so a late expiry must neither touch
    // the pin nor count as a timeout.
    if (!g.gpio.high) return;
    wake_pin(0);
    g.gpio.high = false;
    ++g.gpio.timeouts;
    HSU_ULOG(HSU_LOG_BUS, "gpio_remote_wakeup_timeout, %u ms, timeouts %u", g.gpio.timeout_ms, g.gpio.timeouts);
}

void wait_us(uint32_t us) { hsu_os_delay_us(us); }

// The link state is bits 18 to 21 of the device status: a value of 0x000C0000 gives 3, which is
// U3.
uint32_t link_state() { return (in_dword(kDeviceStatus) >> 18) & 0xFu; }

// Lets the PHY suspend and sleep, or forbids both, undoing the bits in the reverse order. A bit
// already as wanted causes no write or log line, and v carries the first change into the second
// write. Each write also clears the kPhyConfigCleared bits.
void set_l2_transition(bool enable) {
    uint32_t v = in_dword(kUsb2PhyConfig);
    if (enable) {
        if (!(v & kSuspendPhy)) {
            v = (v | kSuspendPhy) & ~kPhyConfigCleared;
            out_dword(kUsb2PhyConfig, v);
            HSU_ULOG(HSU_LOG_BUS, "enable_L2_transition, suspendusb20 1");
        }
        if (!(v & kEnableSleep)) {
            v = (v | kEnableSleep) & ~kPhyConfigCleared;
            out_dword(kUsb2PhyConfig, v);
            HSU_ULOG(HSU_LOG_BUS, "enable_L2_transition, enblslpm 1");
        }
    } else {
        if (v & kEnableSleep) {
            v = (v & ~kEnableSleep) & ~kPhyConfigCleared;
            out_dword(kUsb2PhyConfig, v);
            HSU_ULOG(HSU_LOG_BUS, "disable_L2_transition, enblslpm 0");
        }
        if (v & kSuspendPhy) {
            v = (v & ~kSuspendPhy) & ~kPhyConfigCleared;
            out_dword(kUsb2PhyConfig, v);
            HSU_ULOG(HSU_LOG_BUS, "disable_L2_transition, suspendusb20 0");
        }
    }
}

void lines(bool enable) {
    // Before hsu_lpm_udc_init() has attached the interrupt controller there is nothing to switch.
    if (g.intc == nullptr) return;
    for (uint32_t id : {kIrqPhy, kIrqPowerEvent}) {
        if (enable) intc_enable(g.intc, id);
        else intc_disable(g.intc, id);
    }
}

// Records the vote even while the client does not exist, so that xo_ready() can place it later. A
// repeated vote is dropped, which makes xo_shutdowns count changes from on to off.
void xo_vote(bool on) {
    if (on == g.xo_voted) return;
    if (g.xo != nullptr) npa_issue_scalar_request(g.xo, on ? kXoOn : kXoOff);
    g.xo_voted = on;
    if (!on) {
        ++g.xo_shutdowns;
        HSU_ULOG(HSU_LOG_BUS, "-------  Voting for XO shutdown -------");
    }
}

// The oscillator's client, once its resource exists, takes up the vote.
void xo_ready(void *, unsigned int, void *, unsigned int) {
    if (g.xo != nullptr) return;
    g.xo = npa_create_sync_client("/xo/cxo", "hsusb_xo", NPA_CLIENT_REQUIRED);
    if (g.xo != nullptr && g.xo_voted) npa_issue_scalar_request(g.xo, kXoOn);
}

void summary_enter(const char *how) {
    HSU_ULOG(HSU_LOG_BUS, "hsu_lpm_udc_enter, %s, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u", how,
             g.sw_vote, g.l2_seen, g.p3_seen);
}

void summary_exit(const char *how) {
    HSU_ULOG(HSU_LOG_BUS, "hsu_lpm_udc_exit, %s, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u", how,
             g.sw_vote, g.l2_seen, g.p3_seen);
}

// Suspend usually takes two calls. The software one allows L2 in the PHY and sets sw_vote, but
// l2_seen is still false, so nothing is powered down; the PHY's L2 event then sets l2_seen, the
// test below passes and the clocks go off.
void enter_suspended(hsu_os_bus_lpm_state &st, uint32_t kind) {
    HSU_ULOG(HSU_LOG_BUS, "curr_speed");
    if (hsu_conf_sel_nv_value(HSU_NV_DISABLE_A2_PC_FOR_SUSPEND) != 0) {
        HSU_ULOG(HSU_LOG_BUS, "suspended, filtered");
    } else if (kind == kKindPhyL2) {
        // An L2 event counts just in U3; in another state it is logged and neither flag changes.
        if (link_state() != kLinkStateU3) {
            HSU_ULOG(HSU_LOG_BUS, "suspend, not_u3, link state %u", link_state());
        } else if (!g.l2_seen) {
            wait_us(125);
            g.l2_seen = true;
            g.sw_vote = true;
        }
    } else if (kind == kKindSoftware) {
        // The bus may have resumed since the entry was asked for, so the notifier's current mode
        // decides.
        if (hsu_bus_mode_get(0) != HSU_BUS_MODE_SUSPENDED) {
            HSU_ULOG(HSU_LOG_BUS, "pwr_event_sw, reject_due_to_not_in_suspend");
        } else if (!g.sw_vote) {
            set_l2_transition(true);
            g.sw_vote = true;
        }
    } else {
        ERR_FATAL(kind, 0, 0);
    }
    summary_enter("suspend");
    // The link state is read afresh, because flags left from an earlier call do not prove that the
    // link is in U3 now.
    if (g.l2_seen && g.sw_vote && link_state() == kLinkStateU3) {
        if (!g.first_writes_done) {
            out_dword(kPhyPowerA, 0);
            wait_us(20);
            out_dword(kPhyPowerA, 0x01010101u);
            wait_us(20);
            out_dword(kPhyPowerB, 0x02020202u);
            wait_us(20);
            g.first_writes_done = true;
        }
        st.lpm_active = 1;
        hsu_clkmgr_clk_off(0);
        hsu_clkmgr_npa_off(0);
        xo_vote(false);
    }
    // Undoes the lines(false) of hsu_lpm_udc_enter() on each path that returns, powered down or
    // not, since the PHY and power-event interrupts are needed to leave suspend.
    lines(true);
}

// With the cable out no PHY event is awaited: both flags are set here and the power-down follows
// in the same call. Kinds other than software are fatal.
void enter_disconnected(hsu_os_bus_lpm_state &st, uint32_t kind) {
    if (kind != kKindSoftware) ERR_FATAL(kind, 0, 0);
    set_l2_transition(true);
    g.sw_vote = true;
    wait_us(200);
    // Writes the register's own value back, while the controller's clocks have not yet been
    // switched off below.
    out_dword(kWrapperPowerEvent, in_dword(kWrapperPowerEvent));
    g.l2_seen = true;
    summary_enter("disconnected");
    out_byte(kPhyPowerDown, 0);
    hsu_clkmgr_clk_off(0);
    hsu_clkmgr_npa_off(0);
    hsu_vregmgr_turn_off(0);
    st.lpm_active = 1;
    // hsu_lpm_udc_exit() sets the interrupt up again when connected_at_lpm is 0.
    hsu_os_bus_interrupt_uninit(0);
    xo_vote(false);
}

}  // namespace

extern "C" {

void hsu_lpm_udc_init(void) {
    g.feature_active = hsu_conf_sel_lpm_enabled() != 0;
    // Forces xo_vote() past its no-change test, so a repeated init places the request again if the
    // client exists.
    g.xo_voted = false;
    xo_vote(true);
    if (g.xo == nullptr) npa_resource_available_cb("/xo/cxo", xo_ready, nullptr);
    if (g.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS)
        ERR_FATAL(0, 0, 0);
}

void hsu_lpm_udc_enter(uint32_t core, uint32_t kind) {
    if (core != 0) ERR_FATAL(core, 0, 0);
    HsuBusLock lock(core);
    hsu_os_bus_lpm_state &st = *hsu_os_bus_lpm(core);
    if (!g.feature_active || !st.lpm_enabled || st.lpm_active) {
        HSU_ULOG(HSU_LOG_BUS, "filtered, lpm_feature_active %u, lpm_active %u, in_low_power_mode %u",
                 g.feature_active, st.lpm_enabled, st.lpm_active);
        return;
    }
    lines(false);
    g.p3_seen = true;
    // Remembered for the exit, which must undo the path taken here even if the cable has been
    // plugged in or pulled out meanwhile.
    st.connected_at_lpm = hsu_platform::vbus_high() ? 1 : 0;
    st.lpm_entry_pending = 0;
    if (st.connected_at_lpm) enter_suspended(st, kind);
    else enter_disconnected(st, kind);
}

// Restores power first, then the PHY, then the flags. The wake-up pin is raised ahead of the
// filters, so a remote wake-up reaches the board even where low-power mode is disabled.
void hsu_lpm_udc_exit(uint32_t core, uint32_t kind) {
    if (core != 0) ERR_FATAL(core, 0, 0);
    HsuBusLock lock(core);
    hsu_os_bus_lpm_state &st = *hsu_os_bus_lpm(core);
    // A remote wake-up: the board's wake-up pin tells the host too.
    if (st.lpm_exit_by_wakeup) hsu_lpm_gpio_remote_wakeup_gpio_high();
    if (!g.feature_active || !st.lpm_enabled) {
        HSU_ULOG(HSU_LOG_BUS, "filtered, lpm_feature_active %u, lpm_is_active %u", g.feature_active, st.lpm_active);
        return;
    }
    // With VBUS gone, a power event is no reason to wake a core that is already down; a software
    // exit still goes through.
    if (kind != kKindSoftware && !hsu_platform::vbus_high() && st.lpm_active) {
        HSU_ULOG(HSU_LOG_BUS, "discard_pwr_evt");
        return;
    }
    hsu_vregmgr_turn_on(0);
    hsu_clkmgr_npa_on(0);
    hsu_clkmgr_clk_on(0);
    // Undoes the PHY writes of the suspend entry, after the clocks are back on. Clearing the flag
    // makes the next entry write them again.
    if (g.first_writes_done) {
        out_dword(kPhyPowerB, 0);
        wait_us(20);
        out_dword(kPhyPowerSave, in_dword(kPhyPowerState));
        wait_us(20);
        out_dword(kPhyPowerA, 0);
        wait_us(20);
        out_dword(kPhyPowerA, 0x01010101u);
        wait_us(20);
        g.first_writes_done = false;
    }
    if (!st.connected_at_lpm) {
        if (st.lpm_active) {
            HSU_ULOG(HSU_LOG_BUS, "disconnected, lpm_exit_due_remote_wakeup %u", st.lpm_exit_by_wakeup);
            g.l2_seen = false;
            g.sw_vote = false;
            summary_exit("disconnected");
        } else {
            HSU_ULOG(HSU_LOG_BUS, "disconnected, filtered, lpm_exit_due_remote_wakeup %u", st.lpm_exit_by_wakeup);
        }
        hsu_os_bus_interrupt_init(core);
    } else if (hsu_conf_sel_nv_value(HSU_NV_DISABLE_A2_PC_FOR_SUSPEND) != 0) {
        HSU_ULOG(HSU_LOG_BUS, "suspend, filtered");
    } else {
        // Each side withdraws its own consent: software its vote and the L2 permission, the PHY
        // events their seen flags.
        if (kind == kKindSoftware) {
            g.sw_vote = false;
            set_l2_transition(false);   // high speed at most: no super-speed PHY to keep in L2
        } else if (kind == kKindPhyL2 || kind == 4) {
            g.l2_seen = false;
            g.p3_seen = false;
        } else {
            ERR_FATAL(kind, 0, 0);
        }
        summary_exit("suspend");
    }
    xo_vote(true);
    st.lpm_active = 0;
    st.lpm_exit_by_wakeup = 0;
}

// A plain store without the bus lock, since it runs in interrupt context. While l2_seen is still
// set, a further L2 event does not renew the vote; a software entry does.
void hsu_lpm_clear_sw_vote(uint32_t) { g.sw_vote = false; }

void hsu_lpm_udc_set_ss_phy_mode(uint32_t, int) {}

int hsu_lpm_udc_is_ss_phy_mode(uint32_t) { return 0; }

// The path is just logged; the L2 event itself is handled as a PHY entry and passes the same
// filters.
void hsu_lpm_udc_handle_l2(uint32_t core, uint32_t path) {
    HSU_ULOG(HSU_LOG_BUS, "handle_l2, path %u", path);
    hsu_lpm_udc_enter(core, kKindPhyL2);
}

// Pin 0 in the platform record means the board has no such pin; ready then stays false and the
// high and low calls do nothing. Pin 5 gives the words 0x20404050 and 0x20004050.
void hsu_lpm_gpio_remote_wakeup_gpio_init(void) {
    const uint32_t pin = hsu_conf_sel_platform()->board[1];
    if (g.gpio.ready || pin == 0) return;
    if (dal_device_attach(DAL_DEVICE_ID_TLMM, &g.gpio.pins) != DAL_SUCCESS) ERR_FATAL(pin, 0, 0);
    g.gpio.config = kWakePinConfig | ((pin << TLMM_GPIO_SHIFT) & TLMM_GPIO_MASK);
    g.gpio.output = kWakePinOutput | ((pin << TLMM_GPIO_SHIFT) & TLMM_GPIO_MASK);
    if (tlmm_configure_gpio(g.gpio.pins, g.gpio.config, 1) != DAL_SUCCESS) ERR_FATAL(pin, 1, 0);
    if (tlmm_set_direction(g.gpio.pins, g.gpio.output) != DAL_SUCCESS) ERR_FATAL(pin, 2, 0);
    g.gpio.timeout_ms = hsu_conf_sel_nv_value(HSU_NV_GPIO_REMOTE_WAKEUP_TIMEOUT);
    // A timeout of 0 creates no timer, and the pin then waits for the host without limit.
    if (g.gpio.timeout_ms != 0)
        g.gpio.timer = hsu_timer_create(HSU_TIMER_KEY_WAKEUP_GPIO, HSU_TIMER_FLAG_AL_TASK, wake_pin_timeout, nullptr);
    g.gpio.ready = true;
}

void hsu_lpm_gpio_remote_wakeup_gpio_high(void) {
    if (!g.gpio.ready) return;
    wake_pin(1);
    g.gpio.high = true;
    HSU_ULOG(HSU_LOG_BUS, "hsu_gpio_high, remote_wakeup_counter %u", ++g.gpio.wakeups);
    if (g.gpio.timer != 0) hsu_timer_start(g.gpio.timer, g.gpio.timeout_ms, HSU_TIMER_UNIT_MS);
}

void hsu_lpm_gpio_remote_wakeup_gpio_low(void) {
    if (!g.gpio.ready || !g.gpio.high) return;
    // Leaves high set: the wake-up stays open until the host clears the feature or the timer
    // expires.
    wake_pin(0);
}

void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void) {
    if (!g.gpio.high) return;
    // Cleared before the timer is cancelled, so an expiry already on its way finds the wake-up
    // closed and returns.
    g.gpio.high = false;
    if (g.gpio.timer != 0) hsu_timer_cancel(g.gpio.timer);
    HSU_ULOG(HSU_LOG_BUS, "clear_feature, clear_feature_counter %u", ++g.gpio.clear_features);
}

// Returns 1 while a wake-up awaits the host's answer, which can outlast the pin's high level. Each
// pointer may be null.
int hsu_lpm_gpio_remote_wakeup_state(uint32_t *wakeups, uint32_t *clear_features, uint32_t *timeouts) {
    if (wakeups != nullptr) *wakeups = g.gpio.wakeups;
    if (clear_features != nullptr) *clear_features = g.gpio.clear_features;
    if (timeouts != nullptr) *timeouts = g.gpio.timeouts;
    return g.gpio.high ? 1 : 0;
}

void hsu_lpm_xo_shutdowns(uint32_t *without_vdd_min, uint32_t *with_vdd_min) {
    if (without_vdd_min != nullptr) *without_vdd_min = g.xo_shutdowns;
    if (with_vdd_min != nullptr) *with_vdd_min = 0;   // no VDD minimisation in this system
}

}  // extern "C"

// The clock manager: the controller's clocks through the clock driver and
// the bus-bandwidth and CPU-voltage votes. The vote clients come once their
// resources exist; a vote asked for before is made then.
#include "clock_driver.h"
#include "dal.h"
#include "err.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_platform.h"
#include "hsu_platform_internal.h"
#include "hw_io.h"
#include "npa.h"

namespace {

// Switches the controller's clocks and places the votes for bus bandwidth and CPU voltage that go
// with them. hsu_clkmgr_init() must run first: it attaches the clock driver, looks up the clock
// ids and asks to be called back when each vote resource exists. Flags in g record what is on, so
// repeated on or off calls do nothing, and the callbacks read them to place a vote asked for
// before their client was made.
enum Clk { kAhb, kSystem, kInactivity, kPcnoc, kPhySleep, kClocks };
constexpr const char *kNames[kClocks] = {"gcc_usb_hs_phy_cfg_ahb_clk", "gcc_usb_hs_system_clk",
                                         "gcc_usb_hs_inactivity_timers_clk", "gcc_pcnoc_usb_clk",
                                         "gcc_usb2a_phy_sleep_clk"};
constexpr uint32_t kSystemMhz = 133;
constexpr uint32_t kResetRegs[2] = {0x01841000u, 0x0184103Cu};

struct Clkmgr {
    dal_device_handle clock;
    ClockIdType ids[kClocks];
    bool clocks_on;
    bool system_on;
    // Stays set across hsu_clkmgr_clk_off(), which leaves the PHY sleep clock running; it keeps a
    // later clk_on from enabling that clock a second time.
    bool phy_sleep_on;
    bool npa_on;
    bool performance;
    npa_client_handle pcnoc, ddrbus, cpu_vdd;
    // Keeps the CPU voltage request single, since both cpu_vdd_ready() and hsu_clkmgr_npa_on() can
    // place it.
    bool cpu_voted;
};
Clkmgr g;

void enable(Clk c) {
    if (Clock_EnableClock(g.clock, g.ids[c]) != DAL_SUCCESS) ERR_FATAL(c, 0, 0);
}

void disable(Clk c) {
    if (Clock_DisableClock(g.clock, g.ids[c]) != DAL_SUCCESS) ERR_FATAL(c, 0, 0);
}

// Gives the bandwidth to vote for on DDR or on the peripheral bus; with performance set these are
// 240000 and 100000, otherwise 19200 and 50000.
npa_resource_state bus_level(bool ddr) {
    if (ddr) return g.performance ? 240000 : 19200;
    return g.performance ? 100000 : 50000;
}

void issue(npa_client_handle c, npa_resource_state level) {
    if (c != nullptr) npa_issue_scalar_request(c, level);
}
void complete(npa_client_handle c) {
    if (c != nullptr) npa_complete_request(c);
}

// Each client is made once its resource is there, and takes up the vote
// in force.
void pcnoc_ready(void *, unsigned int, void *, unsigned int) {
    if (g.pcnoc != nullptr) return;
    g.pcnoc = npa_create_sync_client("/clk/pcnoc", "hsusb_pcnoc_bus_client", NPA_CLIENT_REQUIRED);
    // Two flags are tested because both clk_on and npa_on vote on this bus; the DDR bus is voted
    // by npa_on alone.
    if (g.npa_on || g.clocks_on) issue(g.pcnoc, bus_level(false));
}
void ddrbus_ready(void *, unsigned int, void *, unsigned int) {
    if (g.ddrbus != nullptr) return;
    g.ddrbus = npa_create_sync_client("/clk/ddrbus", "hsusb_ddrbus_bus_client", NPA_CLIENT_REQUIRED);
    if (g.npa_on) issue(g.ddrbus, bus_level(true));
}
void cpu_vdd_ready(void *, unsigned int, void *, unsigned int) {
    if (g.cpu_vdd != nullptr) return;
    g.cpu_vdd = npa_create_sync_client("/core/cpu/vdd", "hsu_clkmgr_cpu_vdd", NPA_CLIENT_REQUIRED);
    if (g.cpu_vdd != nullptr && g.npa_on && !g.cpu_voted) {
        npa_issue_scalar_request(g.cpu_vdd, 1);
        g.cpu_voted = true;
    }
}

void check_core(uint32_t core) {
    if (core != 0) ERR_FATAL(core, 0, 0);
}

}  // namespace

extern "C" {

void hsu_clkmgr_init(void) {
    if (hsu_platform::no_power_control()) return;
    g.performance = hsu_conf_sel_nv_value(HSU_NV_PERFORMANCE_SETTINGS) != 0;
    if (g.clock == nullptr && dal_device_attach(DAL_DEVICE_ID_CLOCK, &g.clock) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    for (uint32_t c = 0; c < kClocks; ++c)
        if (Clock_GetClockId(g.clock, kNames[c], &g.ids[c]) != DAL_SUCCESS) ERR_FATAL(c, 0, 0);
    // Clients made by an earlier init are kept, so the callback is asked for just while the handle
    // is still null.
    if (g.pcnoc == nullptr) npa_resource_available_cb("/clk/pcnoc", pcnoc_ready, nullptr);
    if (g.ddrbus == nullptr) npa_resource_available_cb("/clk/ddrbus", ddrbus_ready, nullptr);
    // When this setting is 0 the client is not requested, cpu_vdd stays null and the CPU voltage
    // votes are skipped.
    if (g.cpu_vdd == nullptr && hsu_conf_sel_nv_value(HSU_NV_DISABLE_SLEEP_VOTING) != 0)
        npa_resource_available_cb("/core/cpu/vdd", cpu_vdd_ready, nullptr);
}

void hsu_clkmgr_clk_on(uint32_t core) {
    check_core(core);
    if (hsu_platform::no_power_control() || g.clocks_on) return;
    issue(g.pcnoc, bus_level(false));
    enable(kAhb);
    // Starts at 0 so that a call which leaves it untouched also counts as too slow. A result below
    // 133 is logged and the start-up goes on.
    uint32_t result = 0;
    Clock_SetClockFrequency(g.clock, g.ids[kSystem], kSystemMhz, CLOCK_FREQUENCY_AT_LEAST | CLOCK_FREQUENCY_MHZ,
                            &result);
    if (result < kSystemMhz) HSU_ULOG(HSU_LOG_BUS, "error, resultFreq %u", result);
    enable(kSystem);
    g.system_on = true;
    enable(kInactivity);
    enable(kPcnoc);
    if (!g.phy_sleep_on) {
        enable(kPhySleep);
        g.phy_sleep_on = true;
    }
    g.clocks_on = true;
}

void hsu_clkmgr_clk_off(uint32_t core) {
    check_core(core);
    if (hsu_platform::no_power_control() || !g.clocks_on) return;
    if (g.system_on) disable(kSystem);
    g.system_on = false;
    disable(kAhb);
    disable(kInactivity);
    disable(kPcnoc);
    // Clocks off also releases the CPU voltage vote, though npa_on or the ready callback placed
    // it; clearing the flag lets a later npa_on vote again.
    if (g.cpu_vdd != nullptr && g.cpu_voted) {
        npa_complete_request(g.cpu_vdd);
        g.cpu_voted = false;
    }
    g.clocks_on = false;
    HSU_ULOG(HSU_LOG_BUS, "%s is_system_clk_on %u", "clk_off", 0u);
}

void hsu_clkmgr_npa_on(uint32_t core) {
    check_core(core);
    if (hsu_platform::no_power_control() || g.npa_on) return;
    if (g.cpu_vdd != nullptr && !g.cpu_voted) {
        npa_issue_scalar_request(g.cpu_vdd, 1);
        g.cpu_voted = true;
    }
    issue(g.pcnoc, bus_level(false));
    issue(g.ddrbus, bus_level(true));
    g.npa_on = true;
}

void hsu_clkmgr_npa_off(uint32_t core) {
    check_core(core);
    if (hsu_platform::no_power_control() || !g.npa_on) return;
    complete(g.pcnoc);
    complete(g.ddrbus);
    g.npa_on = false;
}

int hsu_clkmgr_is_clk_on(uint32_t core) {
    check_core(core);
    return g.clocks_on ? 1 : 0;
}

// Replaces bit 0 of the chosen reset register and keeps the other bits: index 1 with value 3 sets
// bit 0 of 0x0184103C. An index above 1 is fatal.
void hsu_clkmgr_config_reset(uint32_t value, uint32_t index) {
    if (index > 1) ERR_FATAL(index, value, 0);
    const uint32_t r = kResetRegs[index];
    out_dword(r, (in_dword(r) & ~1u) | (value & 1u));
}

}  // extern "C"

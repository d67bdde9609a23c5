// PENDING: the PMIC drivers not built yet: the clock, the power-on
// triggers, VBUS detection and the PMIC client resources. They reach the
// PMIC's registers over the SPMI bus (SpmiBus_ReadLong / SpmiBus_WriteLong),
// so that the PMIC acts on them as on the real bus. VBUS detection reads the USB block's
// VBUS status and takes its change interrupt, which follow the cable the
// simulated USB host plugs and unplugs. The real-time clock's calendar calls
// read and load the PMIC clock's seconds count (since 1980-01-06 00:00:00);
// its enable answers what a test set (0 by default), and the power-on
// triggers are only recorded for tests. The PMIC client resources are local
// nodes of the graph that keep each vote; the owner turns them into
// regulator settings.
#include "../testing/pmic_pending_testing.h"
#include "dal.h"
#include "spmi_bus.h"
#include "intc.h"
#include "npa_resource.h"
#include "pm.h"
#include "pmic.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kTriggers = 8;
struct PmicState {
    uint32_t rtc_enable_result;
    int trigger_state[kTriggers];   // -1 never asked
    uint32_t trigger_calls;
    bool triggers_known;
};
PmicState g_pmic;

// One byte register of a PMIC over the bus (the core sets itself up on
// first use); a failed read gives 0.
bool bus_up() { return SpmiBus_Open() == SPMI_SUCCESS; }

uint32_t rd(uint32_t slave, uint16_t address) {
    uint8_t b = 0;
    if (SpmiBus_ReadLong(slave, address, &b, 1, nullptr) != SPMI_SUCCESS) return 0;
    return b;
}

void wr(uint32_t slave, uint16_t address, uint32_t value) {
    const uint8_t b = uint8_t(value);
    SpmiBus_WriteLong(slave, address, &b, 1);
}

// The USB block's VBUS status (bit 0 the level) and its latched change
// (bit 0 a change, bit 1 a fall, bit 2 a rise; written ones clear their
// bits; its interrupt line is high while any is set).
constexpr uint16_t kVbusStatus = 0x1308;
constexpr uint16_t kVbusChanged = 0x1310;
constexpr uint32_t kVbusIrq = 190;
constexpr uint32_t kVbusFell = 0x2, kVbusRose = 0x4, kVbusAll = 0x7;

struct Vbus {
    pmic_vbus_cb cb;
    dal_device_handle intc;
};
Vbus g_vbus;

void report_vbus() {
    const uint32_t level = rd(0, kVbusStatus) & 1u;
    if (g_vbus.cb != nullptr) g_vbus.cb(level);
}

// The change register latches the edges since it was cleared: a cable
// pulled and put back before this runs has fallen although its level is
// high again, and is reported low, then high (and a quick plug and pull
// high, then low), so that no edge is lost to the listener.
void vbus_isr(void *) {
    // Only what was read is cleared: an edge after the read keeps the line
    // up and comes through here again.
    const uint32_t changed = rd(0, kVbusChanged) & kVbusAll;
    wr(0, kVbusChanged, changed);
    const uint32_t level = rd(0, kVbusStatus) & 1u;
    if (g_vbus.cb == nullptr) return;
    if (level != 0 && (changed & kVbusFell)) g_vbus.cb(0);
    if (level == 0 && (changed & kVbusRose)) g_vbus.cb(1);
    g_vbus.cb(level);
}

// The real-time clock: control (bit 7 counting), the display mode kept for
// the driver, the load registers (the last one loads) and the count, each
// least significant byte first.
constexpr uint16_t kRtcCtl = 0x6100;
constexpr uint16_t kRtcDisplay = 0x6101;
constexpr uint16_t kRtcLoad0 = 0x6110;
constexpr uint16_t kRtcCount0 = 0x6120;
constexpr uint8_t kRtcEnable = 0x80;
// A count read while it ticks can mix two seconds: read until two agree.
constexpr int kRtcReadTries = 4;

uint32_t rtc_read_count() {
    uint32_t prev = 0;
    for (int i = 0; i < kRtcReadTries; ++i) {
        uint32_t s = 0;
        for (uint32_t b = 0; b < 4; ++b) s |= (rd(0, uint16_t(kRtcCount0 + b)) & 0xFFu) << (8 * b);
        if (i > 0 && s == prev) return s;
        prev = s;
    }
    return prev;
}

constexpr uint16_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The PMIC client resources the drivers built so far vote on (modes: 0
// off, 1 active).
npa_resource_state keep_mode(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_client_resources[] = {
    {"/pmic/client/usb_hs1", "ModeID", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/pmic/client/sd", "ModeID", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_client_node = {"/node/pmic/client", keep_mode, 0, nullptr, 0, nullptr,
                                     sizeof g_client_resources / sizeof g_client_resources[0], g_client_resources};

}  // namespace

extern "C" {

// The client resources, brought up by pm.
void pmic_pending_start(void) {
    bus_up();
    // Once per graph: a rebuilt graph (a test's new chip) needs them again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_client_resources[0].name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_client_node, nullptr, nullptr, nullptr);
}

pm_err_flag_type pm_set_rtc_display_mode(uint32_t mode) {
    if (mode != PM_RTC_12HR_MODE && mode != PM_RTC_24HR_MODE) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    wr(0, kRtcDisplay, mode);
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_get_rtc_display_mode(uint8_t *mode) {
    if (mode == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    *mode = uint8_t(rd(0, kRtcDisplay) & 1u);
    return PM_ERR_FLAG_SUCCESS;
}

uint32_t pm_rtc_julian_check(uint32_t mode, const time_julian *j) {
    if (j == nullptr || (mode != PM_RTC_12HR_MODE && mode != PM_RTC_24HR_MODE)) return 0;
    if (j->year < 1980 || j->year > 2099 || j->month < 1 || j->month > 12 || j->day < 1) return 0;
    const uint16_t days = kDaysInMonth[j->month - 1] + (j->month == 2 && j->year % 4 == 0 ? 1 : 0);
    if (j->day > days || j->minute > 59 || j->second > 59 || j->day_of_week > 6) return 0;
    if (mode == PM_RTC_24HR_MODE ? j->hour > 23 : (j->hour < 1 || j->hour > 12)) return 0;
    // The clock starts at 1980-01-06.
    if (j->year == 1980 && j->month == 1 && j->day < 6) return 0;
    return 1;
}

pm_err_flag_type pm_rtc_rw_cmd(uint32_t cmd, time_julian *julian) {
    if (julian == nullptr || (cmd != PM_RTC_GET_CMD && cmd != PM_RTC_SET_CMD)) return PM_ERR_FLAG_INVALID_PARAMETER;
    const uint32_t mode = rd(0, kRtcDisplay) & 1u;
    if (cmd == PM_RTC_GET_CMD) {
        time_jul_from_secs(rtc_read_count(), julian);
        if (mode == PM_RTC_12HR_MODE) julian->hour = julian->hour % 12 == 0 ? 12 : julian->hour % 12;
        return PM_ERR_FLAG_SUCCESS;
    }
    if (!pm_rtc_julian_check(mode, julian)) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    time_julian j = *julian;
    if (mode == PM_RTC_12HR_MODE && j.hour == 12) j.hour = 0;
    const uint32_t secs = time_jul_to_secs(&j);
    for (uint32_t b = 0; b < 4; ++b) wr(0, uint16_t(kRtcLoad0 + b), (secs >> (8 * b)) & 0xFFu);
    wr(0, kRtcCtl, kRtcEnable);
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_rtc_julian_to_secs(const pm_rtc_time *julian, uint32_t *secs) {
    if (julian == nullptr || secs == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    *secs = time_jul_to_secs(julian);
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_rtc_app_rtc_secs_to_julian(uint32_t secs, pm_rtc_time *julian) {
    if (julian == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    time_jul_from_secs(secs, julian);
    if ((rd(0, kRtcDisplay) & 1u) == PM_RTC_12HR_MODE)
        julian->hour = julian->hour % 12 == 0 ? 12 : julian->hour % 12;
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_rtc_enable(uint32_t enable) {
    uint32_t result;
    {
        zvrt::IntLock lock;
        result = g_pmic.rtc_enable_result;
    }
    if (result != PM_ERR_FLAG_SUCCESS) return result;
    const uint32_t ctl = rd(0, kRtcCtl) & 0xFFu;
    wr(0, kRtcCtl, enable != 0 ? (ctl | kRtcEnable) : (ctl & ~uint32_t(kRtcEnable)));
    return PM_ERR_FLAG_SUCCESS;
}

// The triggers are only recorded: the PMIC model has no power-on logic.
pm_err_flag_type pm_pon_trigger_enable(uint32_t pmic_index, uint32_t trigger, uint32_t enable) {
    if (pmic_index != 0) return PM_ERR_FLAG_INVALID_PARAMETER;
    if (trigger >= kTriggers) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    zvrt::IntLock lock;
    if (!g_pmic.triggers_known) {
        for (int &t : g_pmic.trigger_state) t = -1;
        g_pmic.triggers_known = true;
    }
    g_pmic.trigger_state[trigger] = enable != 0 ? 1 : 0;
    ++g_pmic.trigger_calls;
    return PM_ERR_FLAG_SUCCESS;
}

void pmic_pending_set_rtc_enable_result(uint32_t result) {
    zvrt::IntLock lock;
    g_pmic.rtc_enable_result = result;
}

int pmic_pending_pon_trigger(uint32_t trigger) {
    zvrt::IntLock lock;
    return trigger < kTriggers && g_pmic.triggers_known ? g_pmic.trigger_state[trigger] : -1;
}

uint32_t pmic_pending_pon_trigger_calls(void) {
    zvrt::IntLock lock;
    return g_pmic.trigger_calls;
}

int pmic_vbus_register(pmic_vbus_cb cb) {
    if (cb == nullptr || g_vbus.cb != nullptr || !bus_up()) return -1;
    if (g_vbus.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g_vbus.intc) != DAL_SUCCESS)
        return -1;
    g_vbus.cb = cb;
    // A change latched before now is reported by the level read below.
    wr(0, kVbusChanged, kVbusAll);
    if (intc_register_isr(g_vbus.intc, kVbusIrq, vbus_isr, nullptr, INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS) {
        g_vbus.cb = nullptr;
        return -1;
    }
    if (rd(0, kVbusStatus) & 1u) {
        zvrt::IntLock masked;
        report_vbus();
    }
    return 0;
}

void pmic_vbus_unregister(void) {
    if (g_vbus.cb == nullptr) return;
    intc_unregister_isr(g_vbus.intc, kVbusIrq);
    g_vbus.cb = nullptr;
}

void pmic_pending_reset(void) {
    zvrt::IntLock lock;
    g_pmic = PmicState{};
}

}  // extern "C"
